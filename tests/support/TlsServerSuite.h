// A test suite sharing one TLS ingestion server that presents leaf A of a
// set of run-time test certificates; events are not stored.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/IngestServer.h"
#include "tests/support/TestCerts.h"

class TlsServerSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static TestCerts* sCerts;
    static IngestServer* sServer;
};
