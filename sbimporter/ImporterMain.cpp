/*
 * Drives one importer run from the command line in three stages. First the options are parsed and
 * checked, with nothing logged yet. Then SIGINT handling, logging, the manifest, tags and FIPS
 * mode are set up, and finally a SupportBundleImporter is started, waited on and stopped. The exit
 * code is 0 for success or help, 1 for bad parameters, 2 for an unusable environment, a failed
 * setup or undelivered events, and 3 for an interrupt. The hidden password prompt and the
 * certificate question also serve the transport, and the certificate question may end the process
 * with _exit.
 */
#include "sbimporter/ImporterMain.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "common/core/Config.h"
#include "common/transport/CertTrust.h"
#include "common/transport/CertX509.h"
#include "common/utils/CommandLineOptions.h"
#include "common/utils/Console.h"
#include "common/utils/HostInfo.h"
#include "common/utils/Logger.h"
#include "common/utils/PosixUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ConfigHelper.h"
#include "sbimporter/FipsMode.h"
#include "sbimporter/SourceReaderManager.h"
#include "sbimporter/SupportBundleCollector.h"
#include "sbimporter/SupportBundleImporter.h"

namespace fs = boost::filesystem;

namespace
{
// Set only by OnInterruptSignal; read after setup, by the run-stage wait predicate and for the
// exit code.
volatile std::sig_atomic_t sInterrupted = 0;

const char* const kWorkFolderName = ".tidewarden-importer";
const char* const kSampleManifestFolder = "/usr/lib/tidewarden-importer/manifests";

// Every option ValidateOptionNames accepts; any other name on the command line ends the run with
// code 1.
const char* const kOptionNames[] = {"source",   "server",      "port",     "logdir",   "manifest",
                                    "no_ssl",   "ssl_ca_path", "tags",     "username", "password",
                                    "honor_timestamp", "debug_level", "help"};
// The options that take no value; every other one takes one.
const char* const kFlagNames[] = {"no_ssl", "honor_timestamp", "help"};

std::wstring Widen(const std::string& utf8)
{
    return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Replace);
}

std::wstring Quoted(const std::string& path)
{
    return L"\"" + Widen(path) + L"\"";
}

void PrintLine(const std::wstring& text)
{
    ConsoleWriteLine(text);
}

std::string FirstValue(const char* name)
{
    return CommandLineOptions::GetValue(name, 0);
}

// Home folder of the real user: the password database, else HOME; empty
// when neither has one (error: why the lookup failed, 0 when it did not).
std::string FindHomeFolder(int& error)
{
    // The real user's password entry is asked first, so HOME only fills in when there is no entry
    // or it has no home folder.
    const UserEntry user = LookUpUser(getuid());
    error = user.error;
    if (user.found && !user.home.empty())
        return user.home;
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    return std::string();
}

// SIGINT during a hidden read before the program's own handler exists:
// give the terminal its echo back, then take the default action.
void RestoreEchoAndRaise(int signalNumber)
{
    ConsoleRestoreEcho();
    // The default action is restored before raising, so the process ends as an unhandled SIGINT
    // would, with the echo already back.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

std::wstring Prompt(const std::wstring& text)
{
    ConsoleWrite(text);
    std::wstring line = ReadHiddenLine();
    ConsoleWriteLine(std::wstring());
    return line;
}

// The option's value without its quotes; when not given, the hidden answer to the prompt.
std::wstring ValueOrPrompt(const char* name, const std::wstring& prompt)
{
    if (!CommandLineOptions::IsSet(name))
        return Prompt(prompt);
    std::wstring value = Widen(FirstValue(name));
    StripQuotes(value);
    return value;
}

// The Boost.Filesystem path made absolute against the current folder.
fs::path MakeAbsolute(const std::string& path)
{
    // An empty path stands for the current folder.
    if (path.empty())
        return fs::current_path();
    return fs::absolute(fs::path(path));
}

// The absolute source path without "." components, and without a ".." whose
// parent is a real folder (after a symbolic link ".." is left to the system):
// "--source ." and "--source ./b/" name the folder by its own name.
fs::path NormalizeSourcePath(const fs::path& absolute)
{
    fs::path result;
    for (const fs::path& part : absolute) {
        // Trace for "/a/./b/../c" with b a real folder: "." is dropped and ".." pops b, giving
        // "/a/c". "/.." stays "/" because the root is its own parent. After a symbolic link, or
        // after a ".." that was kept, the ".." is appended as is.
        if (part == "." || (part == ".." && !result.empty() && !result.has_relative_path()))
            continue; // the root folder is its own parent
        boost::system::error_code ec;
        if (part == ".." && result.has_relative_path() && result.filename() != ".." &&
            !fs::is_symlink(result, ec)) {
            result = result.parent_path();
            continue;
        }
        result /= part;
    }
    return result.empty() ? absolute : result;
}

// A whole decimal number within [low, high]; false for anything else.
bool ParseNumber(const std::string& text, long low, long high, long& value)
{
    // At most nine digits keeps value * 10 from overflowing even a 32-bit long. Signs, blanks and
    // other characters fail, while leading zeros pass ("080" is 80).
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= low && value <= high;
}

// Longest "--tags" value an error shows whole.
const size_t kShownTagsCharacters = 60;

std::string InvalidValueText(const char* option, const std::string& value, const char* expected)
{
    return std::string("Invalid value \"") + value + "\" of --" + option + ": " + expected;
}

// A word after an option's value (or after an option without one) belongs
// to no option: an unquoted path with a blank, say. Throws naming the word.
void CheckValueCounts()
{
    static const std::set<std::string> flags(std::begin(kFlagNames), std::end(kFlagNames));
    for (const std::string& name : CommandLineOptions::GetNames()) {
        const bool flag = flags.count(name) != 0;
        // Flags take no value and valued options take one, so any count above that means a stray
        // word: "--source /a b" fails on "b" and "--no_ssl yes" on "yes".
        const size_t taken = flag ? 0 : 1;
        if (CommandLineOptions::ValueCount(name) <= taken)
            continue;
        // A word after the password may be a part of it: never shown.
        const std::string word =
            name == "password" ? std::string() : "\"" + CommandLineOptions::GetValue(name, taken) + "\" ";
        throw std::runtime_error("Unexpected word " + word + "after --" + name +
                                 (flag ? std::string(", which takes no value.")
                                       : std::string(" and its value: quote a value that holds blanks.")));
    }
}

// Why the source cannot be read, or empty when it can: a folder must list,
// a file must open, anything else (FIFO, socket, device) is refused unopened.
std::wstring SourceProblem(const fs::path& path, fs::file_type type)
{
    switch (type) {
    case fs::directory_file: {
        // A folder counts as readable when it can be opened for listing.
        DIR* folder = opendir(path.c_str());
        if (!folder)
            return Widen(strerror(errno));
        closedir(folder);
        return std::wstring();
    }
    case fs::regular_file: {
        // The file is opened and closed at once only to learn whether open succeeds; errno then
        // gives the reason.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return Widen(strerror(errno));
        close(fd);
        return std::wstring();
    }
    case fs::fifo_file:
        return L"it is a named pipe (FIFO), not a file or a folder";
    case fs::socket_file:
        return L"it is a socket, not a file or a folder";
    case fs::block_file:
    case fs::character_file:
        return L"it is a device, not a file or a folder";
    default:
        return L"it is not a file or a folder";
    }
}

// Creates the log folder when missing and checks that a log file can be made
// in it: 0, or exit code 2 after one error line.
int PrepareLogFolder(const std::string& logFolder)
{
    boost::system::error_code error;
    fs::file_status status = fs::status(logFolder, error);
    // A missing folder is created with its parents and then queried again, so the checks below see
    // the new folder.
    if (status.type() == fs::file_not_found) {
        const bool created = fs::create_directories(logFolder, error);
        if (error) {
            PrintLine(L"Error: Failed to create " + Quoted(logFolder) + L" log directory: " +
                      Widen(error.message()) + L".");
            return 2;
        }
        if (!created) {
            PrintLine(L"Error: Failed to create " + Quoted(logFolder) + L" log directory.");
            return 2;
        }
        status = fs::status(logFolder, error);
    }
    if (status.type() == fs::status_error) {
        PrintLine(L"Error: Cannot use " + Quoted(logFolder) + L" log directory: " + Widen(error.message()) + L".");
        return 2;
    }
    if (status.type() != fs::directory_file) {
        PrintLine(L"Error: " + Quoted(logFolder) + L" is not a log directory.");
        return 2;
    }
    // Making a file in a folder needs write and search permission on it, hence W_OK | X_OK,
    // checked for the real user.
    if (access(logFolder.c_str(), W_OK | X_OK) != 0) {
        PrintLine(L"Error: Cannot write to " + Quoted(logFolder) + L" log directory: " + Widen(strerror(errno)) +
                  L".");
        return 2;
    }
    return 0;
}
} // namespace

void OnInterruptSignal(int)
{
    // Only sets the flag; the run stage polls it.
    sInterrupted = 1;
}

bool ValidateOptionNames(const std::list<std::string>& names, std::wstring& unknownName)
{
    static const std::set<std::string> known(std::begin(kOptionNames), std::end(kOptionNames));
    // Reports the first unknown name in the list's order.
    for (const std::string& name : names) {
        if (!known.count(name)) {
            unknownName = Widen(name);
            return false;
        }
    }
    return true;
}

void StripQuotes(std::wstring& text)
{
    // Strips one matching pair only: "'a'" becomes "a", while "\"a'" and a lone quote stay as they
    // are.
    if (text.size() < 2)
        return;
    const wchar_t first = text.front();
    if ((first == L'"' || first == L'\'') && text.back() == first)
        text = text.substr(1, text.size() - 2);
}

void StripTrailingSlashes(std::string& text)
{
    // Both separators go, so "/" or "///" becomes empty; ReadOptions turns that back into the root
    // folder.
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
}

void HidePasswordArguments(int argc, char** argv)
{
    // Must run after CommandLineOptions::Parse, which reads the real values first. Every word
    // after --password is overwritten with x's in argv's own memory, up to a word that starts with
    // '-' and has more than one character; a lone "-" counts as a value.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--password") != 0)
            continue;
        for (int j = i + 1; j < argc; ++j) {
            char* value = argv[j];
            if (value[0] == '-' && value[1] != '\0')
                break;
            std::memset(value, 'x', std::strlen(value));
        }
    }
}

void PrintUsage(const std::wstring& defaultLogFolder, const std::wstring& sampleManifestFolder)
{
    std::wstring text;
    text += L"Orvane Tova Ledgerwatch Importer. Build " + Widen(GetVersionString()) + L".\n";
    text += L"\n";
    text += L"Usage: tidewarden-importer --source <path> --server <hostname> [options]\n";
    text += L"Send logs from support bundle to Ledgerwatch server.\n";
    text += L"\n";
    text += L"    --source <path>          specifies path to support bundle directory, zip/gzip/tar archive or "
            L"log/txt file.\n";
    text += L"    --server <hostname>      destination server hostname or IP address.\n";
    text += L"  options:\n";
    text += L"    --port <port>            port for connection. If not set then 9000 will be used for non SSL "
            L"connection and 9543 for SSL connection.\n";
    text += L"    --logdir <path>          specifies path to logs directory. If not set will log to \"" +
            defaultLogFolder + L"\".\n";
    text += L"    --manifest <file-path>   specifies path to manifest file (.ini format). If not set importer.ini "
            L"in source directory will be used.\n";
    text += L"                             If there is no importer.ini file in source directory, Importer will "
            L"apply the default (hardcoded) manifest and\n";
    text += L"                             collect all .txt and .log files, and apply auto parser. Sample manifest "
            L"files for some Orvane products can be\n";
    text += L"                             found in \"" + sampleManifestFolder + L"\".\n";
    text += L"    --no_ssl                 don't use ssl for the connection. Should not be set for authenticated "
            L"connections.\n";
    text += L"    --ssl_ca_path <path>     path to the trusted root certificates bundle file.\n";
    text += L"    --tags <tags>            set tags for all sent events. Define tags using JSON notation, e.g. "
            L"\"{\\\"tag1\\\":\\\"value1\\\"}\"\n";
    text += L"    --username <username>    username for authentication. Required for --honor_timestamp and if not "
            L"set user will be prompted for username.\n";
    text += L"    --password <password>    password for authentication. Required for --honor_timestamp and if not "
            L"set user will be prompted for password.\n";
    text += L"    --honor_timestamp        apply parser extracted timestamp as log entry timestamp. Use file MTIME "
            L"if there was no parser extracted timestamp.\n";
    text += L"    --debug_level <1|2>      increases the verbosity level of the log file.\n";
    text += L"    --help                   display help and exit.\n";
    ConsoleWrite(text);
    ConsoleFlush();
}

bool ReadYesNo()
{
    return ConsoleReadYesNo();
}

std::wstring ReadHiddenLine()
{
    struct sigaction previous;
    bool replaced = false;
    // The echo-restoring handler goes in only while SIGINT still has its default action, that is,
    // before RunImporter installs OnInterruptSignal. The previous action is put back after the
    // read.
    if (sigaction(SIGINT, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
        struct sigaction restore;
        std::memset(&restore, 0, sizeof(restore));
        restore.sa_handler = RestoreEchoAndRaise;
        sigemptyset(&restore.sa_mask);
        replaced = sigaction(SIGINT, &restore, nullptr) == 0;
    }
    std::wstring line;
    ConsoleReadHiddenLine(line);
    // A trailing carriage return from a CRLF line is dropped.
    if (!line.empty() && line.back() == L'\r')
        line.pop_back();
    if (replaced)
        sigaction(SIGINT, &previous, nullptr);
    return line;
}

std::string PromptPasswordAgain()
{
    // Asked after the server refuses the credentials, and only when no --password was given.
    const std::wstring line = Prompt(L"Re-enter password for the connection:");
    ConsoleFlush();
    return misc::WideToUtf8(line);
}

namespace
{
// A certificate that can never become trusted in this run ends it.
[[noreturn]] void EndRunUntrusted(const std::wstring& text)
{
    // _exit runs no destructors or atexit handlers and flushes no stdio buffers, so the log is
    // shut down and the console flushed first.
    LOG_ERROR << text;
    ConsoleWriteLine(text);
    ConsoleFlush();
    Logger::Shutdown();
    _exit(2);
}

// A certificate that failed verification is refused without a question: with
// nobody at a terminal to see why, every reconnection would only fail alike.
void EndRunIfNobodyCanAnswer(const char* reason, bool unknownIssuer)
{
    try {
        // A terminal whose input is still open can answer the certificate prompt, so the run goes
        // on; otherwise it ends with code 2.
        if (isatty(STDIN_FILENO) && !ConsoleInputEnded())
            return;
        // Only a certificate of an unknown CA can be made trusted with a CA file.
        EndRunUntrusted(L"Error: The server's certificate was not trusted (" +
                        misc::BlankControlCharacters(Widen(reason ? reason : "")) + L")." +
                        (unknownIssuer ? L" Give the file of the CA certificate that signed it with --ssl_ca_path."
                                       : L""));
    } catch (...) {
    }
}
} // namespace

bool AcceptCertificatePrompt(const CertX509& certificate, const char* warning)
{
    // Runs inside the TLS library's verify callback: nothing may escape.
    try {
        ConsoleWriteLine(std::wstring());
        ConsoleWriteLine(L"Warning: " + Widen(warning ? warning : ""));
        ConsoleWrite(L"The following certificate was received:\n\n");
        ConsoleWrite(Widen(certificate.ToString(false)));
        // The outcomes, in order: an accepted certificate returns true, ended input exits with
        // code 2, a yes to terminating exits with code 0, and anything else refuses this
        // certificate by returning false.
        if (ConsoleAskYesNo(L"Accept the certificate ? [Y/N]:"))
            return true;
        if (ConsoleInputEnded()) {
            // No answer can ever come: every reconnection would be refused the same way.
            ConsoleWriteLine(std::wstring());
            EndRunUntrusted(L"Error: The server's certificate was not trusted. Give the file of the CA "
                            L"certificate that signed it with --ssl_ca_path, or run the importer with "
                            L"standard input open to accept the certificate.");
        }
        if (ConsoleAskYesNo(L"Terminate program ? [Y/N]:")) {
            ConsoleWriteLine(std::wstring());
            ConsoleFlush();
            Logger::Shutdown();
            // Terminating at the user's word is a normal end, code 0, reached with _exit from
            // inside the callback.
            _exit(0);
        }
        return false;
    } catch (...) {
        return false;
    }
}

int ReadOptions(std::string& sourcePath, std::string& manifestPath, std::string& logFolder, Config& options,
                int& debugLevel, bool& honorTimestamp, std::wstring& tags)
{
    // Source.
    // The path's own bytes: a folder or file name need not be UTF-8.
    const std::string sourceValue = FirstValue("source");
    std::string source = sourceValue;
    // Trailing separators are cut so the last component is the source's own name; a value made
    // only of separators, like "//", becomes "/".
    StripTrailingSlashes(source);
    if (source.empty() && !sourceValue.empty() && (sourceValue[0] == '/' || sourceValue[0] == '\\'))
        source = "/"; // only separators: the root folder
    const fs::path sourceAbsolute = NormalizeSourcePath(MakeAbsolute(source));
    sourcePath = sourceAbsolute.string();
    boost::system::error_code statusError;
    const fs::file_status sourceStatus = fs::status(sourceAbsolute, statusError);
    if (sourceStatus.type() == fs::file_not_found) {
        PrintLine(L"Error: Source " + Quoted(sourcePath) + L" does not exist.");
        return 2;
    }
    // A folder on the way the user cannot search, a loop of links...
    const std::wstring problem = sourceStatus.type() == fs::status_error
                                     ? Widen(strerror(statusError.value()))
                                     : SourceProblem(sourceAbsolute, sourceStatus.type());
    if (!problem.empty()) {
        PrintLine(L"Error: Cannot read source " + Quoted(sourcePath) + L": " + problem + L".");
        return 2;
    }
    const bool sourceIsFolder = sourceStatus.type() == fs::directory_file;
    // A file must be an archive or a log/txt file as SourceReaderManager judges it; a folder
    // passes without that check.
    if (!sourceIsFolder && !SourceReaderManager::IsArchiveFile(sourceAbsolute) &&
        !SourceReaderManager::IsLogFile(sourceAbsolute)) {
        PrintLine(L"Error: " + Quoted(sourcePath) + L" is not a directory, a zip/gzip/tar archive or a log/txt file.");
        return 2;
    }

    // Manifest.
    manifestPath.clear();
    // An explicit --manifest wins; otherwise importer.ini is looked for only when the source is a
    // folder.
    if (CommandLineOptions::IsSet("manifest")) {
        manifestPath = FirstValue("manifest");
    } else if (sourceIsFolder && fs::exists(sourceAbsolute / "importer.ini")) {
        PrintLine(L"Path to manifest file is not provided. importer.ini file in source directory will be used "
                  L"instead.");
        manifestPath = (sourceAbsolute / "importer.ini").string();
    }
    if (!manifestPath.empty()) {
        // A relative manifest path is made absolute against the current folder before it is
        // checked and stored.
        manifestPath = MakeAbsolute(manifestPath).string();
        const fs::file_status status = fs::status(manifestPath);
        if (status.type() == fs::file_not_found) {
            PrintLine(L"Error: Manifest file " + Quoted(manifestPath) + L" does not exist.");
            return 2;
        }
        if (status.type() != fs::regular_file) {
            PrintLine(L"Error: " + Quoted(manifestPath) + L" is not a manifest file.");
            return 2;
        }
        // Stored only when a manifest file was chosen; on an empty path ReadManifest falls back to
        // the built-in manifest.
        options.put(L"manifest.path", Widen(manifestPath));
    }

    // Log folder.
    if (CommandLineOptions::IsSet("logdir"))
        logFolder = FirstValue("logdir");
    // The default log folder stands unless --logdir is given; a failed preparation returns 2.
    const int logFolderResult = PrepareLogFolder(logFolder);
    if (logFolderResult != 0)
        return logFolderResult;

    // Server.
    options.put(L"server.hostname", Widen(FirstValue("server")));
    if (CommandLineOptions::IsSet("port")) {
        const std::string value = FirstValue("port");
        long port = 0;
        // The port must be 1 to 65535 in plain digits; anything else throws, which RunImporter
        // turns into exit code 1 with the usage text.
        if (!ParseNumber(value, 1, 65535, port))
            throw std::runtime_error(InvalidValueText("port", value, "a port number from 1 to 65535 is expected."));
        options.put(L"server.port", std::to_wstring(port));
    }

    const bool honor = CommandLineOptions::IsSet("honor_timestamp");
    // Any of --honor_timestamp, --username or --password turns on authentication, which needs SSL:
    // with --no_ssl as well the run ends with code 1.
    const bool authenticate = honor || CommandLineOptions::IsSet("username") || CommandLineOptions::IsSet("password");
    const bool noSsl = CommandLineOptions::IsSet("no_ssl");
    if (authenticate && noSsl) {
        if (honor)
            PrintLine(L"Error: --honor_timestamp option requires authentication which is supported for SSL "
                      L"connections only.");
        else
            PrintLine(L"Error: Authentication is supported for SSL connections only.");
        return 1;
    }
    options.put(L"server.ssl", noSsl ? L"no" : L"yes");
    if (CommandLineOptions::IsSet("ssl_ca_path"))
        options.put(L"server.ssl_ca_path", Widen(FirstValue("ssl_ca_path")));

    if (authenticate) {
        options.put(L"server.authenticate", L"yes");
        // Missing credentials are asked for with hidden input here, before any SIGINT handler of
        // the program exists.
        options.put(L"server.username", ValueOrPrompt("username", L"Enter username for the connection:"));
        options.put(L"server.password", ValueOrPrompt("password", L"Enter password for the connection:"));
        if (honor) {
            // --honor_timestamp only takes effect through this branch, and it always switches
            // authentication on.
            honorTimestamp = true;
            options.put(L"server.honor_timestamp", L"yes");
        }
    }

    if (CommandLineOptions::IsSet("debug_level")) {
        const std::string value = FirstValue("debug_level");
        long level = 0;
        // 0, 1 and 2 all pass, but only a non-zero level changes the logger.
        if (!ParseNumber(value, 0, 2, level))
            throw std::runtime_error(InvalidValueText("debug_level", value, "0, 1 or 2 is expected."));
        debugLevel = static_cast<int>(level);
    }

    if (CommandLineOptions::IsSet("tags")) {
        tags = Widen(FirstValue("tags"));
        try {
            ConfigHelper::ValidateTags(tags);
        } catch (const ConfigHelper::TagsError& e) {
            // A long value is shown by its start: where the fault is comes after.
            const std::wstring shown = tags.size() <= kShownTagsCharacters
                                           ? tags
                                           : tags.substr(0, kShownTagsCharacters) + L"...";
            // The validator's message gets a separating ". " unless it already ends with a period,
            // then the place of the fault: e.g. "bad value" becomes "bad value. " followed by
            // Where().
            std::string reason = e.what();
            reason += reason.back() == '.' ? " " : ". ";
            throw std::runtime_error(InvalidValueText("tags", misc::WideToUtf8(shown),
                                                      (reason + misc::WideToUtf8(e.Where())).c_str()));
        }
    }
    return 0;
}

namespace
{
// Reads the manifest file or takes the built-in one; 0 or exit code 2.
int ReadManifest(const std::string& manifestPath, Config& manifest)
{
    if (manifestPath.empty()) {
        const std::wstring text = L"Path to manifest file is not provided. Default manifest will be used.";
        LOG_TRACE << text;
        PrintLine(text);
        manifest = Config(kDefaultManifestText);
    } else {
        // errno is cleared so that a stale value is never printed when fopen fails without setting
        // it.
        errno = 0;
        FILE* file = std::fopen(manifestPath.c_str(), "rb");
        if (!file) {
            std::wstring text = L"Cannot open manifest file: " + Quoted(manifestPath) + L".";
            if (errno != 0)
                text += L" " + Widen(strerror(errno));
            LOG_ERROR << text;
            PrintLine(text);
            return 2;
        }
        LOG_TRACE << L"Reading configuration from: " << Utf8Text{manifestPath};
        std::string content;
        char buffer[65536];
        size_t n;
        // The whole file is read in 64 KiB chunks before it is parsed.
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            content.append(buffer, n);
        std::fclose(file);
        // Every line or section the text loses is said, so that nothing is
        // left out without a word.
        for (const std::wstring& warning : ParseManifestText(content, manifest, Widen(manifestPath))) {
            LOG_WARNING << warning;
            PrintLine(L"Warning: " + warning);
        }
    }
    // Applies to the built-in manifest as well as to a manifest read from a file.
    StripCommentedKeys(manifest);
    return 0;
}

// Said before the stop prints the totals, so that they read as those of a
// run cut short.
void EndInterruptedRun()
{
    ConsoleCancelInput(); // a prompt on the transport thread must not hold up the stop
    const std::wstring text = L"Interrupted.";
    LOG_WARNING << text;
    PrintLine(text);
}

// FIPS mode: 0 to go on, else exit code 2 after the messages.
int SwitchToFipsMode()
{
    FipsProviderState state = FipsProviderState::Installed;
    // Three outcomes: FIPS on returns 0; no provider installed warns and also returns 0, so the
    // run goes on without FIPS; any other failure logs the first queued OpenSSL error and returns
    // 2.
    if (FipsModeSet(1, &state) == 1) {
        LOG_TRACE << L"FIPS mode is ON";
        return 0;
    }
    if (state == FipsProviderState::NotInstalled) {
        const std::wstring text = L"OpenSSL FIPS provider is not available, FIPS mode is off.";
        LOG_WARNING << text;
        PrintLine(L"Warning: " + text);
        return 0;
    }
    char reason[128] = {0};
    // The reason is the oldest error on the queue, which FipsModeSet leaves first; the queue is
    // cleared afterwards.
    ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
    ERR_clear_error();
    LOG_ERROR << L"Cannot enable openssl FIPS mode. FIPS_mode_set(1) failed, " << Utf8Text{std::string(reason)};
    const std::wstring text = L"Failed to enable openssl FIPS mode, libeay32.dll and/or ssleay32.dll were altered "
                              L"or missed. Please reinstall application.";
    LOG_ERROR << text;
    PrintLine(text);
    return 2;
}
} // namespace

int RunImporter(int argc, char** argv)
{
    // The C locale is forced for the whole process before anything else runs.
    setenv("LC_ALL", "C", 1);

    int homeError = 0;
    const std::string home = FindHomeFolder(homeError);
    if (home.empty()) {
        std::wstring text = L"Error: Failed to determine user home directory";
        if (homeError != 0)
            text += L": " + Widen(strerror(homeError));
        PrintLine(text);
        return 2;
    }
    // The work folder sits in the home folder, and the default log folder is its log subfolder.
    const std::string workFolder = home + "/" + kWorkFolderName;
    const std::string defaultLogFolder = workFolder + "/log";
    const std::wstring usageLogFolder = Widen(defaultLogFolder);
    const std::wstring usageManifestFolder = Widen(kSampleManifestFolder);

    // Option stage: nothing is logged yet.
    std::string sourcePath;
    std::string manifestPath;
    std::string logFolder = defaultLogFolder;
    Config options;
    int debugLevel = 0;
    bool honorTimestamp = false;
    bool passwordGiven = false;
    std::wstring tags;
    try {
        CommandLineOptions::Parse(argc, argv);
        // Done right after parsing, before any later step can fail and leave the password readable
        // in argv.
        HidePasswordArguments(argc, argv);
        // No arguments at all, like --help, prints the usage and exits with 0.
        if (argc == 1 || CommandLineOptions::IsSet("help")) {
            PrintUsage(usageLogFolder, usageManifestFolder);
            return 0;
        }
        std::wstring unknown;
        if (!ValidateOptionNames(CommandLineOptions::GetNames(), unknown)) {
            PrintLine(L"Error: Unknown option --" + unknown);
            PrintLine(std::wstring());
            PrintUsage(usageLogFolder, usageManifestFolder);
            return 1;
        }
        // Throws on a stray word; the catch below turns that into exit code 1 with the usage text.
        CheckValueCounts();
        // The work folder lives there; a home folder is never made here.
        boost::system::error_code homeError;
        if (fs::status(home, homeError).type() == fs::file_not_found) {
            PrintLine(L"Error: User home directory " + Quoted(home) + L" does not exist.");
            return 2;
        }
        const int result =
            ReadOptions(sourcePath, manifestPath, logFolder, options, debugLevel, honorTimestamp, tags);
        if (result != 0)
            return result;
        // Remembered so that the re-prompt callback is set only when the password did not come
        // from the command line.
        passwordGiven = CommandLineOptions::IsSet("password");
    } catch (const std::exception& e) {
        PrintLine(L"Error: Invalid parameters: " + Widen(e.what()));
        PrintLine(std::wstring());
        PrintUsage(usageLogFolder, usageManifestFolder);
        return 1;
    }

    Config manifest;
    try {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = OnInterruptSignal;
        sigemptyset(&action.sa_mask);
        // From here SIGINT only sets sInterrupted, and ReadHiddenLine no longer installs its
        // echo-restoring handler, because the action is no longer the default.
        sigaction(SIGINT, &action, nullptr);

        Logger::Init(logFolder, L"tidewarden-importer");
        if (debugLevel != 0)
            Logger::SetDebugLevel(debugLevel);

        if (ReadManifest(manifestPath, manifest) != 0)
            return 2;

        if (honorTimestamp) {
            // Set in the manifest too, alongside the server option set in ReadOptions.
            manifest.put(L"server.honor_timestamp", L"yes");
            options.put(L"server.honor_timestamp", L"yes");
        }

        const std::wstring bundle = Widen(fs::path(sourcePath).filename().string());
        // The bundle tag, named after the source's last component, is applied before the --tags
        // value.
        ConfigHelper::ApplyTags(L"{ \"bundle\" : \"" + ConfigHelper::EscapeTagValue(bundle) + L"\" }", manifest);
        ConfigHelper::ApplyTags(tags, manifest);

        // An interrupt during setup ends with code 3 before FIPS mode and the run stage.
        if (sInterrupted) {
            Logger::Shutdown();
            return 3;
        }

        LOG_TRACE << L"OpenSSL version: " << Utf8Text{std::string(OpenSSL_version(OPENSSL_VERSION))};
        if (SwitchToFipsMode() != 0) {
            Logger::Shutdown();
            return 2;
        }
    } catch (const std::exception& e) {
        PrintLine(L"Error: " + Widen(e.what()));
        return 2;
    }

    // Run stage.
    uint64_t undelivered = 0;
    try {
        SupportBundleImporter importer(workFolder, sourcePath, manifest, options);
        importer.SetCertificateCallback(&AcceptCertificatePrompt);
        SSLVerifyContext::sUntrustedHandler = &EndRunIfNobodyCanAnswer;
        if (!passwordGiven)
            importer.SetPasswordCallback(&PromptPasswordAgain);
        importer.Start();
        // Ends as soon as the run is done; SIGINT is looked at every 100 ms.
        // A cancelled wait leaves sInterrupted set: the stop below says so.
        importer.WaitAndStop([] { return sInterrupted != 0; });
        if (sInterrupted)
            EndInterruptedRun();
        importer.Stop();
        // Read after Stop, so it counts what was still undelivered when the run ended.
        undelivered = importer.UndeliveredEvents();
    } catch (const std::exception& e) {
        const std::wstring text = L"Error: " + Widen(e.what());
        LOG_ERROR << text;
        PrintLine(text);
        Logger::Shutdown();
        return 2;
    }

    // An interrupt takes precedence, so an interrupted run with events left over still exits with
    // 3; otherwise any undelivered event gives 2.
    const int code = sInterrupted ? 3 : (undelivered > 0 ? 2 : 0);
    Logger::Shutdown();
    return code;
}
