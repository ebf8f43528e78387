// The fixture of a table of cases that a Python script makes at test time in
// a work folder, each imported by the built program against a local server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/IngestServer.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace testsupport
{
class ScriptedCases : public ::testing::Test
{
protected:
    explicit ScriptedCases(const char* folderPrefix) : _t(folderPrefix) {}

    void SetUp() override { ASSERT_TRUE(boost::filesystem::exists(ImporterProcess::Binary())); }

    // Writes the script to make.py in the work folder and runs it there,
    // with `arguments` when given; true when it exits with 0.
    bool MakeCases(const char* script, const std::string& arguments = std::string())
    {
        WriteFile(_t.Path() / "make.py", script);
        return Shell(_t.Path(), arguments.empty() ? "python3 make.py" : "python3 make.py " + arguments);
    }

    // The log folder of the run named `name`.
    std::string LogPath(const std::string& name) const { return _t.File("log-" + name); }

    // One run of the program on `source`, its log in LogPath(name), with
    // `extra` arguments; a run that does not end by itself fails the test.
    // The server keeps no event of it afterwards, so a table of runs reads
    // each run's events alone.
    ImporterRun Import(const boost::filesystem::path& source, const std::string& name,
                       const std::vector<std::string>& extra = {})
    {
        ImporterRun run = RunAgainst(_server, source.string(), LogPath(name), extra);
        EXPECT_TRUE(run.ended) << "the run did not end\n" << run.output;
        _server.ForgetEvents();
        return run;
    }

    // What the console says of damage: with `said` empty, nothing (no
    // "Error: " line, no file skipped); else one "Error: " line, which holds
    // `said`, and one file skipped.
    static void ExpectDamageSaidOnce(const std::string& output, const std::string& said)
    {
        const std::vector<std::string> errors = LinesWith(output, "Error: ");
        const std::vector<std::string> skipped = LinesWith(output, "Files skipped");
        if (said.empty())
        {
            EXPECT_TRUE(errors.empty()) << output;
            EXPECT_TRUE(skipped.empty()) << output;
            return;
        }
        ASSERT_EQ(errors.size(), 1u) << output;
        EXPECT_NE(errors[0].find(said), std::string::npos) << said << "\n" << output;
        EXPECT_EQ(skipped, std::vector<std::string>{"Files skipped: 1 (reasons in the log file)"}) << output;
    }

    TempFolder _t;
    IngestServer _server;
};
} // namespace testsupport
