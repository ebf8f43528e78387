/*
 * Runs the importer binary as a child through pipes or a pseudo-terminal. It also builds the
 * argument lists, environment and expected help text that tests compare against, and reads the
 * JSON events a test server received. An ImporterProgram writes its scripted input at start and
 * collects output only when Pump is called. WaitForOutput and Wait alternate Pump, which polls the
 * descriptors and appends what arrives, with Reap, which checks for an exit without blocking.
 * Output is drained after the exit too, so Wait returns true only once the child has ended and
 * nothing is left to read.
 */
#include "tests/support/ImporterProgram.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>

#include "tests/support/TempFolder.h"

namespace testsupport
{
namespace
{
// Two levels make TW_BUILD_NUMBER expand before it is turned into a string.
#define TW_STR2(x) #x
#define TW_STR(x) TW_STR2(x)
using Clock = std::chrono::steady_clock;
} // namespace

// Takes the events from index from onward (a from past the end yields none) and returns sorted
// (filepath, text) pairs, so arrival order does not matter. An event without a filepath gets an
// empty path.
std::vector<std::pair<std::string, std::string>> FileEvents(const std::vector<std::string>& events, size_t from)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (auto& fields : EventFields({events.begin() + std::min(from, events.size()), events.end()}))
        result.emplace_back(fields["filepath"], fields.at("text"));
    std::sort(result.begin(), result.end());
    return result;
}

// Groups event texts by the last component of their file path and keeps arrival order within each
// file.
std::map<std::string, std::vector<std::string>> EventsByFileName(const std::vector<std::string>& events, size_t from)
{
    std::map<std::string, std::vector<std::string>> files;
    for (auto& fields : EventFields({events.begin() + std::min(from, events.size()), events.end()}))
        files[boost::filesystem::path(fields["filepath"]).filename().string()].push_back(fields.at("text"));
    return files;
}

// Arguments for a run against the given port on loopback, without TLS.
std::vector<std::string> LoopbackRunArgs(const std::string& source, int port, const std::string& logdir)
{
    return {"--source", source, "--server", "127.0.0.1", "--port", std::to_string(port), "--no_ssl",
            "--logdir", logdir};
}

// Parses each line as JSON and flattens its "fields" array into name to content, adding the
// event's "text" under "text". It yields one map per line, in order, and the map is empty when the
// line is not an object with "fields". Fields whose content is not a string are skipped.
std::vector<std::map<std::string, std::string>> EventFields(const std::vector<std::string>& events)
{
    std::vector<std::map<std::string, std::string>> result;
    for (const std::string& line : events) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        std::map<std::string, std::string> fields;
        if (doc.IsObject() && doc.HasMember("fields")) {
            for (const auto& f : doc["fields"].GetArray())
                if (f.HasMember("content") && f["content"].IsString())
                    fields[f["name"].GetString()] = f["content"].GetString();
            fields["text"] = doc["text"].GetString();
        }
        result.push_back(fields);
    }
    return result;
}

// Creates, inside folder, the empty modules folder and the provider-free config that NoFipsOptions
// points OpenSSL at; call it before starting a program with those options.
void ImporterProgram::PrepareNoFips(const std::string& folder)
{
    boost::filesystem::create_directories(boost::filesystem::path(folder) / "no-modules");
    WriteFile(boost::filesystem::path(folder) / "no-providers.cnf", "# no providers\n");
}

ImporterProgram::Options ImporterProgram::NoFipsOptions(const std::string& folder, std::vector<std::string> args)
{
    const boost::filesystem::path base(folder);
    Options options;
    options.args = std::move(args);
    // TZ=UTC keeps printed times independent of the machine's time zone.
    options.env = {{"OPENSSL_MODULES", (base / "no-modules").string()},
                   {"OPENSSL_CONF", (base / "no-providers.cnf").string()},
                   {"TZ", "UTC"}};
    return options;
}

const char* const kImporterBinary = TW_BINARY_DIR "/tidewarden-importer";
const uid_t kStrangerUid = 54321;
const gid_t kStrangerGid = 54321;

// Builds the help text the program should print, with the version as major.minor.patch.build and
// the default log folder under the given home.
std::string ImporterUsage(const std::string& home)
{
    const std::string version = std::to_string(TW_VERSION_MAJOR) + "." + std::to_string(TW_VERSION_MINOR) + "." +
                                std::to_string(TW_VERSION_PATCH) + "." + TW_STR(TW_BUILD_NUMBER);
    std::string text = R"(Orvane Tova Ledgerwatch Importer. Build @VERSION@.

Usage: tidewarden-importer --source <path> --server <hostname> [options]
Send logs from support bundle to Ledgerwatch server.

    --source <path>          specifies path to support bundle directory, zip/gzip/tar archive or log/txt file.
    --server <hostname>      destination server hostname or IP address.
  options:
    --port <port>            port for connection. If not set then 9000 will be used for non SSL connection and 9543 for SSL connection.
    --logdir <path>          specifies path to logs directory. If not set will log to "@LOGDIR@".
    --manifest <file-path>   specifies path to manifest file (.ini format). If not set importer.ini in source directory will be used.
                             If there is no importer.ini file in source directory, Importer will apply the default (hardcoded) manifest and
                             collect all .txt and .log files, and apply auto parser. Sample manifest files for some Orvane products can be
                             found in "/usr/lib/tidewarden-importer/manifests".
    --no_ssl                 don't use ssl for the connection. Should not be set for authenticated connections.
    --ssl_ca_path <path>     path to the trusted root certificates bundle file.
    --tags <tags>            set tags for all sent events. Define tags using JSON notation, e.g. "{\"tag1\":\"value1\"}"
    --username <username>    username for authentication. Required for --honor_timestamp and if not set user will be prompted for username.
    --password <password>    password for authentication. Required for --honor_timestamp and if not set user will be prompted for password.
    --honor_timestamp        apply parser extracted timestamp as log entry timestamp. Use file MTIME if there was no parser extracted timestamp.
    --debug_level <1|2>      increases the verbosity level of the log file.
    --help                   display help and exit.
)";
    auto replace = [&](const std::string& key, const std::string& value) {
        // Only the first occurrence of each key is replaced.
        text.replace(text.find(key), key.size(), value);
    };
    replace("@VERSION@", version);
    replace("@LOGDIR@", home + "/.tidewarden-importer/log");
    return text;
}

// Counts occurrences that do not overlap, because each search resumes after the previous match:
// "aaaa" holds "aa" twice.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

ImporterProgram::ImporterProgram(const Options& options)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int slave = -1;
    // With pty, input, output and errors share one terminal, so the program sees a terminal;
    // otherwise three separate pipes keep errors apart from output.
    if (options.pty) {
        if (openpty(&_master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
    } else if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args = {kImporterBinary};
    args.insert(args.end(), options.args.begin(), options.args.end());
    _pid = fork();
    if (_pid == 0) {
        if (options.pty) {
            // A new session lets the slave become the child's controlling terminal.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
        } else {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
        }
        // Closes every inherited descriptor above 2, including the parent's pipe ends, so each
        // side sees end of file when the other closes.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        signal(SIGINT, SIG_DFL);
        for (const auto& kv : options.env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        for (const auto& name : options.unsetEnv)
            unsetenv(name.c_str());
        // Drops supplementary groups and takes kStrangerGid before the uid, because after setuid
        // the process could no longer change its group; a failure exits with 120.
        if (options.uid != static_cast<uid_t>(-1)) {
            setgroups(0, nullptr);
            if (setgid(kStrangerGid) != 0 || setuid(options.uid) != 0)
                _exit(120);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kImporterBinary, argv.data());
        _exit(121);
    }
    if (options.pty) {
        _slave = slave; // kept open so the terminal's settings can be read to the end
        WriteInput(options.input);
    } else {
        // The parent drops the child's pipe ends so its reads reach end of file once the child's
        // copies close.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        _in = in[1];
        _out = out[0];
        _err = err[0];
        WriteInput(options.input);
        // Closing standard input lets a program that reads input see its end; keepInputOpen leaves
        // it for later WriteInput calls.
        if (!options.keepInputOpen)
            CloseInput();
    }
}

ImporterProgram::~ImporterProgram()
{
    // Kills and reaps a child not yet seen to exit, then closes every descriptor still open.
    if (_pid > 0 && !_exited) {
        kill(_pid, SIGKILL);
        int status;
        waitpid(_pid, &status, 0);
    }
    for (int fd : {_in, _out, _err, _master, _slave})
        if (fd >= 0)
            close(fd);
}

void ImporterProgram::WriteInput(const std::string& text)
{
    // With a pty, input goes to the master, and the program reads it as typed text.
    const int fd = _master >= 0 ? _master : _in;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // Stops at the first failed or zero-length write, and the rest of the text is not sent.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void ImporterProgram::CloseInput()
{
    if (_in >= 0)
        close(_in);
    _in = -1;
}

bool ImporterProgram::WaitForOutput(const std::string& text, int timeoutMs)
{
    // The wait is never shorter than kWaitBoundMs, whatever timeoutMs asks for.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, testsupport::kWaitBoundMs));
    while (Output().find(text) == std::string::npos) {
        // After the exit it gives up only once a Pump(0) finds nothing more to read, so output
        // written before the exit is still searched.
        if (Clock::now() >= deadline || (_exited && !Pump(0)))
            return Output().find(text) != std::string::npos;
        Pump(50);
        Reap();
    }
    return true;
}

bool ImporterProgram::Wait(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, testsupport::kWaitBoundMs));
    // Loops until the child was reaped and a Pump(0) finds no more data; the Pump(0) in the
    // condition also stores what it reads.
    while (!_exited || Pump(0)) {
        if (Clock::now() >= deadline)
            return false;
        Pump(50);
        Reap();
    }
    return true;
}

void ImporterProgram::Signal(int number)
{
    kill(_pid, number);
}

int ImporterProgram::ExitCode() const
{
    return WIFEXITED(_status) ? WEXITSTATUS(_status) : 128 + WTERMSIG(_status);
}

// Waits up to timeoutMs for any open descriptor to become readable, then reads at most 64 KiB from
// each ready one. Errors go to _stderr, while standard output and the pty go to _stdout. It
// returns true when some bytes arrived.
bool ImporterProgram::Pump(int timeoutMs)
{
    std::vector<pollfd> fds;
    for (int fd : {_out, _err, _master})
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    if (fds.empty())
        return false;
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0)
        return false;
    bool any = false;
    for (const pollfd& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[65536];
        const ssize_t n = read(p.fd, buffer, sizeof(buffer));
        if (n > 0) {
            (p.fd == _err ? _stderr : _stdout).append(buffer, static_cast<size_t>(n));
            any = true;
        } else if (p.fd != _master) {
            close(p.fd);
            (p.fd == _out ? _out : _err) = -1;
        }
    }
    return any;
}

void ImporterProgram::Reap()
{
    // Returns at once; _status is filled only when the child has actually been reaped.
    if (!_exited && waitpid(_pid, &_status, WNOHANG) == _pid)
        _exited = true;
}
} // namespace testsupport
