// The fixture of the black-box tests of the tidewarden-importer program: a
// work folder with a small folder bundle, runs without a FIPS provider, a port
// nothing listens on and TLS servers with login users.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ClosedPort.h"
#include "tests/support/FileLock.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCerts.h"

namespace testsupport
{
// A run that refused the server's certificate ends of itself, well before the
// first postponed reconnection would end, with exit code 2 and `lastLine` as
// the console's last line. The pin is removed after it.
inline void ExpectEndsUntrusted(ImporterProgram& run, const std::string& lastLine)
{
    const bool ended = run.Wait(40000);
    RemoveLocalServerPin();
    ASSERT_TRUE(ended) << run.Output();
    EXPECT_EQ(run.ExitCode(), 2) << run.Output();
    const std::vector<std::string> lines = SplitLines(run.Output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), lastLine);
}
} // namespace testsupport

class ImporterCliFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(boost::filesystem::exists(testsupport::kImporterBinary)) << testsupport::kImporterBinary;
        testsupport::ImporterProgram::PrepareNoFips(_tmp);
        chmod(_t.c_str(), 0755);
        // A folder bundle.
        Write("b/app.log", "2024-05-06 07:08:09 user=bob status=200\n");
        Write("b/notes.txt", "hello world\n");
        Write("data.bin", std::string("\x00\x01", 2) + "binary");
        boost::filesystem::create_directories(_t / "log");
    }

    std::string Write(const std::string& relative, const std::string& content)
    {
        const boost::filesystem::path path = _t / relative;
        testsupport::WriteFile(path, content);
        return path.string();
    }

    std::string P(const std::string& relative) const { return (_t / relative).string(); }

    // A run of the bundle <folder>/bundle against a server on `port`, logging
    // into <folder>/log, with the manifest text (when not empty) written to
    // <folder>/manifest.ini.
    std::vector<std::string> BundleRunArgs(const std::string& folder, int port, const std::string& manifest)
    {
        std::vector<std::string> args =
            testsupport::LoopbackRunArgs(P(folder + "/bundle"), port, P(folder + "/log"));
        if (!manifest.empty()) {
            args.push_back("--manifest");
            args.push_back(Write(folder + "/manifest.ini", manifest));
        }
        return args;
    }

    // Every run: no FIPS provider to be found, times in UTC.
    testsupport::ImporterProgram::Options Base(std::vector<std::string> args) const
    {
        return testsupport::ImporterProgram::NoFipsOptions(_tmp, std::move(args));
    }

    // A TLS server presenting the given certificate, with login users.
    static IngestServer::Options TlsServer(const TestCerts::Pair& certificate,
                                           std::vector<std::pair<std::string, std::string>> users)
    {
        IngestServer::Options options = IngestServer::Tls(certificate.cert, certificate.key);
        options.users = std::move(users);
        return options;
    }

    testsupport::TempFolder _folder{"cli"};
    const boost::filesystem::path _t = _folder.Path();
    const std::string _tmp = _t.string();
    // Nothing listens here, and no other test's server can take the port.
    testsupport::ClosedPort _closedPort;
};
