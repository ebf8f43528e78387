// Making zip fixtures at test time: running Info-ZIP zip and Python scripts,
// and finding the records of a zip file's bytes to patch them; and listing
// what the zip layer reads of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/streams/RunAllowances.h"

class ZipArchiveReader;

namespace testsupport
{
// Runs a program found on PATH with its arguments, in `cwd` when it is not
// empty; its output goes to this process's. The exit status, or -1 when the
// program could not be started.
int RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "");
// Runs a Python 3 script given as text ("python3 -c") with its arguments
// (sys.argv[1:]); throws std::runtime_error when it fails.
void RunPython(const std::string& script, const std::vector<std::string>& args = {}, const std::string& cwd = "");

// The offset of the local header / central directory record of the first
// entry with this name in the zip's bytes; throws when there is none.
size_t LocalHeaderOffset(const std::string& zip, const std::string& name);
size_t DirectoryRecordOffset(const std::string& zip, const std::string& name);
// Offset of the end-of-central-directory record (the last one).
size_t EndRecordOffset(const std::string& zip);
void Put16(std::string& bytes, size_t offset, uint16_t value);
void Put32(std::string& bytes, size_t offset, uint32_t value);
uint16_t Get16(const std::string& bytes, size_t offset);
uint32_t Get32(const std::string& bytes, size_t offset);
// A DOS date field.
uint16_t DosDate(unsigned year, unsigned month, unsigned day);

// Python: zip_of(entries, comment=b"") gives the bytes of a zip written by
// hand, each entry (name, method, data, compressed data, compressed size the
// directory declares), so that a declared size may disagree with the data.
const char* const kPythonZipOf = R"PY(import binascii, struct

def zip_of(entries, comment=b""):
    out, central = b"", b""
    for name, method, data, raw, declared in entries:
        crc = binascii.crc32(data)
        version = 46 if method == 12 else 20
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, version, version, 0, method, 0, 0x58a6, crc,
                               declared, len(data), len(name), 0, 0, 0, 0, 0, len(out)) + name
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, version, 0, method, 0, 0x58a6, crc, len(raw), len(data),
                           len(name), 0) + name + raw
    return out + central + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central),
                                       len(out), len(comment)) + comment
)PY";

// Python: place(name, data) writes the zip <name> in three placements under
// <name>/: source/<name>.zip, gz/<name>.zip.gz and nested/<name>-outer.zip
// (the zip stored in it); write(path, data) makes the folders it needs.
const char* const kPythonPlaceZip = R"PY(import gzip, io, os, zipfile

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def place(name, data):
    write("%s/source/%s.zip" % (name, name), data)
    write("%s/gz/%s.zip.gz" % (name, name), gzip.compress(data, mtime=0))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr(zipfile.ZipInfo(name + ".zip", (2024, 5, 6, 7, 8, 10)), data)
    write("%s/nested/%s-outer.zip" % (name, name), out.getvalue())
)PY";
// The placements place() makes, and the file of one under `root`.
const char* const kZipPlacements[] = {"source", "gz", "nested"};
boost::filesystem::path PlacedZip(const boost::filesystem::path& root, const std::string& name,
                                  const std::string& placement);

// One entry as the layer described it, its bytes, or the error of the entry.
struct Listed
{
    std::wstring name;
    uint64_t size = 0;
    boost::posix_time::ptime time;
    std::string data;
    std::string error;  // the entry could not be opened
    std::string closed; // closing it found damage
    bool damage = false;        // the error says damage
    std::string nameMismatch;   // ZipEntryInfo::NameMismatch
    std::wstring localName;     // ZipEntryInfo::LocalName
    bool nameConfirmed = false; // ZipEntryInfo::NameConfirmed, or the error's
};

// Every entry of the archive, read to its end and closed, in the order
// listed. An error that ends the listing goes to `listingError` when it is
// given, else it is thrown.
std::vector<Listed> ListAll(ZipArchiveReader& archive, std::string* listingError = nullptr);
std::vector<std::wstring> Names(const std::vector<Listed>& listed);

// An archive opened one of the two ways: by path, or on an in-memory stream
// of its bytes.
enum class Open
{
    ByPath,
    OnStream
};

struct Opened
{
    Opened(const boost::filesystem::path& path, Open how);
    ~Opened();
    RunAllowances allowances;
    std::unique_ptr<std::istringstream> stream;
    std::unique_ptr<ZipArchiveReader> archive;
};

const Open kBothWays[] = {Open::ByPath, Open::OnStream};
} // namespace testsupport
