/*
 * Builds and inspects zip fixtures: child-process runners for external programs and inline Python,
 * byte-level record lookups and little-endian field patchers, and a lister that drains every entry
 * of a ZipArchiveReader into plain structs. Record lookups scan the raw bytes for a signature and
 * check the name field, without parsing the directory first. Opened owns the allowances, the
 * optional in-memory stream and the reader; members are destroyed in reverse order, so the reader
 * goes before the stream it reads.
 */
#include "tests/support/ZipFixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "common/streams/ZipArchiveReader.h"
#include "tests/support/LayerBudgetsForTests.h"
#include "tests/support/TempFolder.h"

namespace testsupport
{
int RunProgram(const std::vector<std::string>& argv, const std::string& cwd)
{
    // execvp takes non-const char*; the pointers stay valid because argv outlives the exec in the
    // child.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the argument array terminated by a null pointer.
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
    {
        // Between fork and exec the child only calls chdir and exec; _exit(127) skips the parent's
        // atexit handlers and stream flushes, and 127 is the usual status for a program that could
        // not run.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // Retries until the child is reaped, for example when a signal interrupts waitpid.
    while (waitpid(pid, &status, 0) < 0)
    {
    }
    // A child ended by a signal also yields -1, the same as a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunPython(const std::string& script, const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> argv = {"python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = RunProgram(argv, cwd);
    if (status != 0)
        throw std::runtime_error("python3 failed with status " + std::to_string(status) + ":\n" + script);
}

namespace
{
// Tries every occurrence of the signature, because the same four bytes can also occur inside entry
// data; nameAt is the offset of the name-length field within the record, and fixed is the size of
// the fixed part, after which the name starts.
size_t FindRecord(const std::string& zip, const std::string& signature, size_t nameAt, size_t fixed,
                  const std::string& name)
{
    for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1))
    {
        // A match too close to the end has no room for its fixed part, and every later match is
        // closer still, so the scan stops.
        if (at + fixed > zip.size())
            break;
        uint16_t length = Get16(zip, nameAt + at);
        // compare clamps the substring at the end of the bytes, so a name field claiming more
        // bytes than remain could still compare equal; the length check rejects that case.
        if (zip.compare(at + fixed, length, name) == 0 && length == name.size())
            return at;
    }
    throw std::runtime_error("no zip record for " + name);
}
} // namespace

size_t LocalHeaderOffset(const std::string& zip, const std::string& name)
{
    // Local file header: the name length is at offset 26 and the name starts at 30.
    return FindRecord(zip, std::string("PK\x03\x04", 4), 26, 30, name);
}

size_t DirectoryRecordOffset(const std::string& zip, const std::string& name)
{
    // Central directory record: the name length is at offset 28 and the name starts at 46.
    return FindRecord(zip, std::string("PK\x01\x02", 4), 28, 46, name);
}

size_t EndRecordOffset(const std::string& zip)
{
    // rfind picks the last end record, since the signature may also appear earlier, for example
    // inside entry data.
    size_t at = zip.rfind(std::string("PK\x05\x06", 4));
    if (at == std::string::npos)
        throw std::runtime_error("no end record");
    return at;
}

// Zip fields are little-endian; at() throws std::out_of_range for an offset past the end.
void Put16(std::string& bytes, size_t offset, uint16_t value)
{
    bytes.at(offset) = static_cast<char>(value & 0xFF);
    bytes.at(offset + 1) = static_cast<char>(value >> 8);
}

void Put32(std::string& bytes, size_t offset, uint32_t value)
{
    // Low half first: Put32(b, 0, 0x06054b50) writes the bytes 50 4b 05 06.
    Put16(bytes, offset, static_cast<uint16_t>(value & 0xFFFF));
    Put16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

uint16_t Get16(const std::string& bytes, size_t offset)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes.at(offset)) |
                                 (static_cast<unsigned char>(bytes.at(offset + 1)) << 8));
}

uint32_t Get32(const std::string& bytes, size_t offset)
{
    return Get16(bytes, offset) | (static_cast<uint32_t>(Get16(bytes, offset + 2)) << 16);
}

uint16_t DosDate(unsigned year, unsigned month, unsigned day)
{
    // Years since 1980 in bits 9 to 15, month in 5 to 8, day in 0 to 4: DosDate(2024, 5, 6) = (44
    // << 9) | (5 << 5) | 6 = 22528 + 160 + 6 = 22694.
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

boost::filesystem::path PlacedZip(const boost::filesystem::path& root, const std::string& name,
                                  const std::string& placement)
{
    // Any placement other than "source" or "gz" maps to the nested outer zip's name, matching the
    // three folders kPythonPlaceZip writes.
    const std::string file = placement == "source" ? name + ".zip"
                             : placement == "gz"   ? name + ".zip.gz"
                                                   : name + "-outer.zip";
    return root / name / placement / file;
}

// The first call moves to the first entry and every later one to the next; an entry error is
// recorded and the listing continues past it, while an archive-level ZipError ends the listing.
std::vector<Listed> ListAll(ZipArchiveReader& archive, std::string* listingError)
{
    std::vector<Listed> out;
    bool first = true;
    for (;;)
    {
        ZipEntryInfo entry;
        try
        {
            entry = first ? archive.GoToFirstFile() : archive.GoToNextFile();
        }
        catch (const ZipEntryError& e)
        {
            // Cleared here too, so after a failing first entry the next call is GoToNextFile
            // rather than starting over at the first entry.
            first = false;
            Listed failed;
            failed.name = e.Name();
            // The reason is appended in parentheses only when the error carries one.
            failed.error = e.what() + (e.Reason().empty() ? "" : " (" + e.Reason() + ")");
            failed.damage = e.Damage();
            failed.nameConfirmed = e.NameConfirmed();
            out.push_back(failed);
            continue;
        }
        catch (const ZipError& e)
        {
            // Without a slot for the message the error reaches the test as an exception.
            if (!listingError)
                throw;
            *listingError = e.what();
            break;
        }
        first = false;
        // An empty entry marks the end of the archive.
        if (entry.Empty())
            break;
        Listed listed;
        listed.name = entry.Name();
        listed.size = entry.Size();
        listed.time = entry.ModificationTime();
        listed.nameMismatch = entry.NameMismatch();
        listed.localName = entry.LocalName();
        listed.nameConfirmed = entry.NameConfirmed();
        unsigned char buffer[4096];
        // Reads until Read returns 0, collecting the entry's whole data.
        while (int n = entry.Read(buffer, sizeof buffer))
            listed.data.append(reinterpret_cast<char*>(buffer), n);
        // Finish runs only after all data is read; closed keeps the outcome text only when it
        // failed, so it stays empty for a sound entry.
        const ZipEntryOutcome outcome = entry.Finish();
        listed.closed = outcome.Failed() ? outcome.text : "";
        out.push_back(listed);
    }
    return out;
}

std::vector<std::wstring> Names(const std::vector<Listed>& listed)
{
    std::vector<std::wstring> names;
    for (const Listed& l : listed)
        names.push_back(l.name);
    return names;
}

Opened::Opened(const boost::filesystem::path& path, Open how)
{
    if (how == Open::ByPath)
        archive.reset(new ZipArchiveReader(path, allowances));
    else
    {
        // The whole file is read into memory; the stream is set to throw whenever its badbit is
        // set.
        stream.reset(new std::istringstream(ReadFile(path)));
        stream->exceptions(std::ios::badbit);
        // The stream form names the entry order and layer budget explicitly, both taken from the
        // same allowances member.
        archive.reset(new ZipArchiveReader(*stream, allowances, ZipEntryOrder::Directory, OutermostLayer(allowances)));
    }
}

// Defined here, where ZipArchiveReader is a complete type, because unique_ptr's deleter needs the
// full type.
Opened::~Opened() = default;
} // namespace testsupport
