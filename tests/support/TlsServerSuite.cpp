/*
 * Creates the suite's certificates and one TLS server presenting leaf A with storing off, once per
 * suite; teardown deletes the server before the certificates.
 */
#include "tests/support/TlsServerSuite.h"

TestCerts* TlsServerSuite::sCerts = nullptr;
IngestServer* TlsServerSuite::sServer = nullptr;

void TlsServerSuite::SetUpTestSuite()
{
    sCerts = new TestCerts();
    IngestServer::Options o = IngestServer::Tls(sCerts->LeafA().cert, sCerts->LeafA().key);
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
