/*
 * Tests the feature switches: IsFeatureEnabled and IsEnvTrue read COBBLE_AGENT_ environment
 * variables, and FeatureSwitches holds the flags of the built program. An Environment guard sets
 * one case's variables and restores the process environment afterwards, so cases do not leak into
 * each other. Two tests start programs of their own. One re-runs this test binary with a chosen
 * environment to check the held flags. The other runs the importer with a preloaded getenv tracer
 * to check which variables are read, in what order, and that every read comes before main.
 */
#include "common/utils/FeatureSwitch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ImporterProgram.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace FeatureSwitchTestFile
{

namespace
{
// Every variable the guard clears and restores, lower-case spellings included, since one case
// checks that those are ignored.
const char* const kVariables[] = {"COBBLE_AGENT_GLOBBING", "COBBLE_AGENT_SCRIPTEDINPUT",
                                  "COBBLE_AGENT_ALL_FEATURES_ENABLED", "cobble_agent_globbing",
                                  "cobble_agent_scriptedinput"};

// Sets the variables (nullptr: unset) for its life; the others of the family
// are unset; everything is put back at the end.
class Environment
{
public:
    explicit Environment(const std::map<std::string, const char*>& values)
    {
        // Clearing the whole family first keeps variables inherited from the calling shell out of
        // each case.
        for (const char* name : kVariables)
        {
            const char* old = std::getenv(name);
            _saved[name] = old ? std::string(old) : std::string();
            // Kept apart from the saved text, so a variable that was set to an empty value is
            // restored as set, not unset.
            _wasSet[name] = old != nullptr;
            unsetenv(name);
        }
        // A null value leaves the variable unset, since it was cleared above.
        for (const auto& kv : values)
            if (kv.second)
                setenv(kv.first.c_str(), kv.second, 1);
    }
    ~Environment()
    {
        for (const char* name : kVariables)
        {
            if (_wasSet[name])
                setenv(name, _saved[name].c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    std::map<std::string, std::string> _saved;
    std::map<std::string, bool> _wasSet;
};
} // namespace

TEST(FeatureSwitch, FeaturesFromTheEnvironment)
{
    struct Case
    {
        const char* name;
        std::map<std::string, const char*> env;
        bool globbing;      // "Globbing", on by default
        bool scriptedInput; // "ScriptedInput", off by default
    };
    // Values are trimmed of blanks, tabs and line ends and compared without case. Only 0 or off
    // turns off a default-on feature, and only 1 or on turns on a default-off one; any other text,
    // empty included, keeps the default. The master switch turns ScriptedInput on even when its
    // own variable says 0, but it does not override Globbing set to off.
    const Case cases[] = {
        {"nothing set", {}, true, false},
        {"off with blanks", {{"COBBLE_AGENT_GLOBBING", " Off "}}, false, false},
        {"0", {{"COBBLE_AGENT_GLOBBING", "0"}}, false, false},
        {"OFF", {{"COBBLE_AGENT_GLOBBING", "OFF"}}, false, false},
        {"tab and line end", {{"COBBLE_AGENT_GLOBBING", "\toff\n"}}, false, false},
        {"no is not off", {{"COBBLE_AGENT_GLOBBING", "no"}}, true, false},
        {"false is not off", {{"COBBLE_AGENT_GLOBBING", "false"}}, true, false},
        {"00 is not 0", {{"COBBLE_AGENT_GLOBBING", "00"}}, true, false},
        {"empty keeps on", {{"COBBLE_AGENT_GLOBBING", ""}}, true, false},
        {"o f f", {{"COBBLE_AGENT_GLOBBING", "o ff"}}, true, false},
        {"ON", {{"COBBLE_AGENT_SCRIPTEDINPUT", "ON"}}, true, true},
        {"1", {{"COBBLE_AGENT_SCRIPTEDINPUT", "1"}}, true, true},
        {"on with blanks", {{"COBBLE_AGENT_SCRIPTEDINPUT", "  oN "}}, true, true},
        {"yes is not on", {{"COBBLE_AGENT_SCRIPTEDINPUT", "yes"}}, true, false},
        {"true is not on", {{"COBBLE_AGENT_SCRIPTEDINPUT", "true"}}, true, false},
        {"2 is not on", {{"COBBLE_AGENT_SCRIPTEDINPUT", "2"}}, true, false},
        {"01 is not on", {{"COBBLE_AGENT_SCRIPTEDINPUT", "01"}}, true, false},
        {"all features", {{"COBBLE_AGENT_ALL_FEATURES_ENABLED", "1"}}, true, true},
        {"all features on", {{"COBBLE_AGENT_ALL_FEATURES_ENABLED", " on"}}, true, true},
        {"all features yes", {{"COBBLE_AGENT_ALL_FEATURES_ENABLED", "yes"}}, true, false},
        {"all features leave Globbing off",
         {{"COBBLE_AGENT_ALL_FEATURES_ENABLED", "1"}, {"COBBLE_AGENT_GLOBBING", "off"}},
         false,
         true},
        {"own variable off, all on",
         {{"COBBLE_AGENT_ALL_FEATURES_ENABLED", "1"}, {"COBBLE_AGENT_SCRIPTEDINPUT", "0"}},
         true,
         true},
        {"lower-case names are not read",
         {{"cobble_agent_globbing", "0"}, {"cobble_agent_scriptedinput", "1"}},
         true,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Environment env(c.env);
        EXPECT_EQ(IsFeatureEnabled("Globbing", true), c.globbing);
        EXPECT_EQ(IsFeatureEnabled("ScriptedInput", false), c.scriptedInput);
        // The name is upper-cased whatever case it is given in.
        EXPECT_EQ(IsFeatureEnabled("gLoBbInG", true), c.globbing);
        EXPECT_EQ(IsFeatureEnabled("scriptedinput", false), c.scriptedInput);
    }
}

TEST(FeatureSwitch, IsEnvTrue)
{
    struct Case
    {
        const char* value; // nullptr: unset
        bool expected;
    };
    // Only 1 or on, in any case and with surrounding whitespace trimmed, count as true. An unset
    // or empty variable, other words, numbers such as 10 and values with inner blanks do not.
    const Case cases[] = {{nullptr, false}, {"", false},    {"1", true},    {" 1\t", true}, {"on", true},
                          {"On", true},     {"0", false},   {"off", false}, {"yes", false}, {"10", false},
                          {"o n", false},   {"1 1", false}, {"\xC3\xB6n", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The value goes through the guard, so the nullptr case tests an unset variable.
        Environment env(std::map<std::string, const char*>{{"COBBLE_AGENT_SCRIPTEDINPUT", c.value}});
        EXPECT_EQ(IsEnvTrue("COBBLE_AGENT_SCRIPTEDINPUT"), c.expected);
    }
}

// Run by the next test in a program of its own: the flags as the environment
// set them at the start, whatever it says later.
TEST(FeatureSwitch, FlagsAsStarted)
{
    // Set only by FlagsAreReadOnceBeforeMain for the child it starts; in a plain run of the suite
    // this test is skipped.
    const char* expected = std::getenv("TW_EXPECTED_FEATURES");
    if (!expected)
        GTEST_SKIP() << "runs in a program started by FeatureSwitch.FlagsAreReadOnceBeforeMain";
    const std::string flags = std::string(FeatureSwitches::Globbing() ? "G" : "g") +
                              (FeatureSwitches::ScriptedInput() ? "S" : "s");
    EXPECT_EQ(flags, expected);
    // For the Gs, GS and second Gs children these values would give other letters, so the second
    // check catches a switch that reads the environment again.
    Environment changed(std::map<std::string, const char*>{{"COBBLE_AGENT_GLOBBING", "off"}, {"COBBLE_AGENT_SCRIPTEDINPUT", "on"}});
    EXPECT_EQ(std::string(FeatureSwitches::Globbing() ? "G" : "g") + (FeatureSwitches::ScriptedInput() ? "S" : "s"),
              expected);
}

TEST(FeatureSwitch, FlagsAreReadOnceBeforeMain)
{
    struct Case
    {
        std::map<std::string, std::string> env;
        const char* expected; // G/g: Globbing on/off, S/s: ScriptedInput on/off
    };
    // Letters as in FlagsAsStarted; the last case shows that no and yes leave both defaults in
    // place.
    const Case cases[] = {
        {{}, "Gs"},
        {{{"COBBLE_AGENT_GLOBBING", " OFF "}, {"COBBLE_AGENT_SCRIPTEDINPUT", "1"}}, "gS"},
        {{{"COBBLE_AGENT_ALL_FEATURES_ENABLED", "on"}}, "GS"},
        {{{"COBBLE_AGENT_SCRIPTEDINPUT", "yes"}, {"COBBLE_AGENT_GLOBBING", "no"}}, "Gs"},
    };
    testsupport::TempFolder temp("tw-features");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> variables;
        // Copies the parent's environment without the switch family, in either spelling, so only
        // the case's own variables reach the child.
        for (char** e = environ; *e; ++e)
        {
            const std::string variable(*e);
            if (variable.rfind("COBBLE_AGENT_", 0) != 0 && variable.rfind("cobble_agent_", 0) != 0)
                variables.push_back(variable);
        }
        for (const auto& kv : c.env)
            variables.push_back(kv.first + "=" + kv.second);
        variables.push_back(std::string("TW_EXPECTED_FEATURES=") + c.expected);
        std::vector<char*> envp;
        // envp holds pointers into the strings of variables, so that vector must stay unchanged
        // until the spawn below.
        for (std::string& v : variables)
            envp.push_back(&v[0]);
        envp.push_back(nullptr);
        // On Linux, /proc/self/exe names this very test binary, so the child is this suite,
        // filtered to the one test.
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=FeatureSwitch.FlagsAsStarted";
        std::string output = "--gtest_output=xml:" + temp.File("result.xml");
        char* argv[] = {&self[0], &filter[0], &output[0], nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output goes to /dev/null; its result is read from the XML file
        // instead.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0);
        int status = -1;
        // Polls with WNOHANG until the child is reaped or kStartBoundMs passes; status is filled
        // only once waitpid returns the pid.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                           testsupport::kStartBoundMs));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The test ran and was not skipped.
        const std::string xml = testsupport::ReadFile(temp.File("result.xml"));
        // A skipped test also exits with 0, so only the XML tells a real pass from a skip.
        EXPECT_NE(xml.find("name=\"FlagsAsStarted\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("result=\"completed\""), std::string::npos) << xml;
        EXPECT_EQ(xml.find("result=\"skipped\""), std::string::npos) << xml;
    }
}

// The built program carries the switches and evaluates them before main: the
// variables it looks up, traced by a preloaded getenv, all come before main
// starts, in the order of evaluation, and none after.
TEST(FeatureSwitch, TheProgramEvaluatesThemBeforeMain)
{
    // First checks with nm that the program contains the switch code, so an empty trace cannot
    // come from a binary that lacks it.
    const std::string program = testsupport::kImporterBinary;
    testsupport::TempFolder temp("tw-startup");
    ASSERT_TRUE(testsupport::Shell(temp.Path(), "nm -C \"" + program + "\" > symbols.txt"));
    const std::string symbols = testsupport::ReadFile(temp.Path() / "symbols.txt");
    EXPECT_NE(symbols.find("IsFeatureEnabled(char const*, bool)"), std::string::npos);
    EXPECT_NE(symbols.find("FeatureSwitches::Globbing()"), std::string::npos);

    struct Case
    {
        std::map<std::string, std::string> env;
        std::vector<std::string> trace;
    };
    // Each trace lists the family lookups in order, then main. ScriptedInput is read first; the
    // master switch is read only while ScriptedInput is not turned on by its own variable;
    // Globbing comes last. Nothing is read after main.
    const Case cases[] = {
        {{},
         {"COBBLE_AGENT_SCRIPTEDINPUT=<unset>", "COBBLE_AGENT_ALL_FEATURES_ENABLED=<unset>",
          "COBBLE_AGENT_GLOBBING=<unset>", "main"}},
        // On by its own variable: the master switch is not read.
        {{{"COBBLE_AGENT_SCRIPTEDINPUT", "1"}, {"COBBLE_AGENT_GLOBBING", " off "}},
         {"COBBLE_AGENT_SCRIPTEDINPUT=1", "COBBLE_AGENT_GLOBBING= off ", "main"}},
        {{{"COBBLE_AGENT_ALL_FEATURES_ENABLED", "on"}},
         {"COBBLE_AGENT_SCRIPTEDINPUT=<unset>", "COBBLE_AGENT_ALL_FEATURES_ENABLED=on",
          "COBBLE_AGENT_GLOBBING=<unset>", "main"}},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        // A separate trace file for each case, numbered from 1, so one case's trace is never read
        // for another.
        const std::string trace = temp.File("trace" + std::to_string(++n) + ".txt");
        SCOPED_TRACE(trace);
        testsupport::ImporterProgram::Options options;
        options.args = {"--help"};
        options.env = c.env;
        // The preloaded probe library records each getenv of the family, and the entry to main, in
        // the file named by TW_STARTUP_TRACE.
        options.env["LD_PRELOAD"] = TW_BINARY_DIR "/tests/libstartup_probe.so";
        options.env["TW_STARTUP_TRACE"] = trace;
        // AddressSanitizer checks that its runtime comes first among the loaded libraries; the
        // preload breaks that order, so the check is turned off.
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        // Family variables the case does not set are removed from the child's environment; the
        // erase-remove loop drops from this list the ones the case does set.
        options.unsetEnv = {"COBBLE_AGENT_GLOBBING", "COBBLE_AGENT_SCRIPTEDINPUT", "COBBLE_AGENT_ALL_FEATURES_ENABLED"};
        for (const auto& kv : c.env)
            options.unsetEnv.erase(std::remove(options.unsetEnv.begin(), options.unsetEnv.end(), kv.first),
                                   options.unsetEnv.end());
        testsupport::ImporterProgram run(options);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        EXPECT_EQ(testsupport::SplitLines(testsupport::ReadFile(trace)), c.trace);
    }
}
} // namespace FeatureSwitchTestFile
