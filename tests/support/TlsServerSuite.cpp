#include "tests/support/TlsServerSuite.h"

TestCerts* TlsServerSuite::sCerts = nullptr;
IngestServer* TlsServerSuite::sServer = nullptr;

void TlsServerSuite::SetUpTestSuite()
{
    sCerts = new TestCerts();
    IngestServer::Options o;
    o.tls = true;
    o.certFile = sCerts->LeafA().cert;
    o.keyFile = sCerts->LeafA().key;
    o.store = false;
    sServer = new IngestServer(o);
}

void TlsServerSuite::TearDownTestSuite()
{
    delete sServer;
    delete sCerts;
    sServer = nullptr;
    sCerts = nullptr;
}
