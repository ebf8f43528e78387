/*
 * Starts the importer binary with fork and execv. Its input comes from /dev/null, and its output
 * and errors go to files in a temporary folder, which Output and Errors read again on every call.
 * HasExited reaps the child with wait4 without blocking and keeps its status and resource usage,
 * so ExitCode and PeakRssKb mean something only after it has returned true. Wait and WaitForOutput
 * poll it, and RunAgainst chains these for one whole run, collecting the events the server
 * received during it.
 */
#include "tests/support/ImporterProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/WaitUntil.h"

namespace testsupport
{
std::string ImporterProcess::Binary()
{
    return std::string(TW_BINARY_DIR) + "/tidewarden-importer";
}

ImporterProcess::ImporterProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                 const std::string& cwd)
{
    const std::string out = _folder.File("stdout.txt");
    const std::string err = _folder.File("stderr.txt");
    const std::string modules = _folder.File("no-modules");
    const std::string conf = _folder.File("no-providers.cnf");
    // Writing a file inside creates the empty modules folder; together with a config that lists no
    // providers, OpenSSL finds no FIPS provider.
    WriteFile(modules + "/.keep", "");
    WriteFile(conf, "# no providers\n");
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Pointers into argv's strings are built before fork, so argv must not change after this.
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);

    // After fork the child only rearranges descriptors and environment, then calls execv. Its exit
    // codes tell setup failures apart: 122 when a file did not open, 123 when chdir failed, 121
    // when execv failed.
    _pid = fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0)
    {
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0)
            _exit(122);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Closes inherited descriptors above 2 so the child keeps none of the test process's files
        // or sockets open.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(123);
        // An ignored SIGINT would survive execv; setting it back to the default lets
        // Signal(SIGINT) reach the program.
        signal(SIGINT, SIG_DFL);
        setenv("TZ", "UTC", 1);
        setenv("OPENSSL_MODULES", modules.c_str(), 1);
        setenv("OPENSSL_CONF", conf.c_str(), 1);
        // These are applied after the defaults, so the caller's env can override TZ and the
        // OpenSSL variables.
        for (const auto& kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        execv(pointers[0], pointers.data());
        _exit(121);
    }
}

ImporterProcess::~ImporterProcess()
{
    // A child that is still running is killed and reaped so it cannot outlive the test.
    if (_pid > 0 && !HasExited())
    {
        kill(_pid, SIGKILL);
        waitpid(_pid, &_status, 0);
    }
}

bool ImporterProcess::HasExited()
{
    // _exited latches once the child is reaped, so the pid is never waited on twice.
    if (!_exited && wait4(_pid, &_status, WNOHANG, &_usage) == _pid)
        _exited = true;
    return _exited;
}

bool ImporterProcess::WaitForOutput(const std::string& text, int timeoutMs)
{
    const auto shown = [&] { return Output().find(text) != std::string::npos; };
    // Stops early when the child exits, since no more output can come; the check after it still
    // counts text written just before the exit.
    WaitUntil([&] { return shown() || HasExited(); }, SafetyBoundMs(timeoutMs));
    return shown();
}

bool ImporterProcess::Wait(int timeoutMs)
{
    return WaitUntil([this] { return HasExited(); }, SafetyBoundMs(timeoutMs));
}

void ImporterProcess::Signal(int number)
{
    if (!HasExited())
        kill(_pid, number);
}

int ImporterProcess::ExitCode() const
{
    // For example, a child killed by SIGKILL (9) gives 137.
    return WIFEXITED(_status) ? WEXITSTATUS(_status) : 128 + WTERMSIG(_status);
}

std::string ImporterProcess::Output() const
{
    return ReadFile(_folder.File("stdout.txt"));
}

std::string ImporterProcess::Errors() const
{
    return ReadFile(_folder.File("stderr.txt"));
}
ImporterRun RunAgainst(const IngestServer& server, const std::string& source, const std::string& logdir,
                       const std::vector<std::string>& extra)
{
    // Events the server already held are skipped, so only this run's events are returned.
    const size_t before = server.Events().size();
    std::vector<std::string> args = LoopbackRunArgs(source, server.Port(), logdir);
    args.insert(args.end(), extra.begin(), extra.end());
    ImporterProcess process(args);
    ImporterRun run;
    // A child that does not end within the bound is killed when process leaves scope, and ended
    // stays false.
    run.ended = process.Wait();
    run.exitCode = process.ExitCode();
    run.output = process.Output();
    run.arrived = EventsByFileName(server.Events(), before);
    return run;
}
} // namespace testsupport
