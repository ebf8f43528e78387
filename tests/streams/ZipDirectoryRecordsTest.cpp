// Directory records the zip layer reads past: a record whose name differs
// from its local header's (damage said by the entry, which is read all the
// same; names compare as they are meant, Unicode path fields applied), and
// records the zip library refuses (each spoils its own entry at most, however
// many; the records after them are listed); and whether an entry's directory
// name may be relied on. Every zip is written by hand with Python, each
// record and local header as a case says, and opened by path and on a
// stream.
#include "common/streams/ZipArchiveReader.h"
#include "common/streams/ZipArchiveWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>

#include "common/utils/TextUtils.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

namespace ZipDirectoryRecordsTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// zip_of(entries): each entry a dict of name, data and what its records say
// otherwise than a sound deflated entry: "dname" the directory's name,
// "method" the local header's method, "listed" the directory's, "extra" the
// directory record's extra fields, "lextra" the local header's, "zip64" the
// number of 8-byte values in its zip64 field (the size first, a placeholder
// in the record; "zip64_disk" adds the disk to it), "disk" the disk it
// starts on, "flags" both records' flags, "dflags" the directory's,
// "signature" and "name_length" the local header's, "offset" the local
// header's offset the directory gives (its own plus "shift" by default).
// upath(stored, name, crc_holds=True) is a Unicode path field for a header
// whose stored name is `stored`.
const char* const kZipOf = R"PY(import functools, struct, sys, zlib

def lines(prefix, n):
    return b"".join(b"%s line %02d\n" % (prefix, i) for i in range(n))

def upath(stored, name, crc_holds=True):
    body = struct.pack("<BI", 1, zlib.crc32(stored) ^ (0 if crc_holds else 1)) + name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body

@functools.lru_cache(maxsize=None)
def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()

def zip_of(entries):
    out, records = bytearray(), bytearray()
    for e in entries:
        name, data, method = e["name"], e["data"], e.get("method", 8)
        raw = deflate(data) if method == 8 or e.get("listed") == 8 else data
        crc, flags = zlib.crc32(data), e.get("flags", 0)
        dname, extra, lextra, size = e.get("dname", name), e.get("extra", b""), e.get("lextra", b""), len(data)
        if "zip64" in e:
            disk = bytes(4) if e.get("zip64_disk") else b""
            extra += struct.pack("<HHQ", 1, 8 * e["zip64"] + len(disk), size) + bytes(8 * (e["zip64"] - 1)) + disk
            size = 0xFFFFFFFF
        records += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 20, e.get("dflags", flags), e.get("listed", method),
                               0, 0x58a6, crc, len(raw), size, len(dname), len(extra), 0, e.get("disk", 0), 0, 0,
                               e.get("offset", len(out) + e.get("shift", 0))) + dname + extra
        out += struct.pack("<IHHHHHIIIHH", e.get("signature", 0x04034b50), 20, flags, method, 0, 0x58a6, crc, len(raw),
                           len(data), e.get("name_length", len(name)), len(lextra)) + name + lextra + raw
    return bytes(out + records + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries),
                                             len(records), len(out), 0))

def abc(a={}, b={}, c={}):
    return [dict(dict(name=b"a.log", data=lines(b"a", 30)), **a), dict(dict(name=b"b.log", data=lines(b"b", 40)), **b),
            dict(dict(name=b"c.log", data=lines(b"c", 50)), **c)]

with open(sys.argv[1], "wb") as f:
    f.write(zip_of(eval(sys.argv[2])))
)PY";

std::string Lines(const std::string& prefix, int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += prefix + " line " + (i < 10 ? "0" : "") + std::to_string(i) + "\n";
    return text;
}

// What became of one entry.
struct Fate
{
    Fate(const wchar_t* name, std::string error = "", bool damage = false, std::string mismatch = "",
         bool confirmed = true, const wchar_t* localName = L"")
        : name(name), error(std::move(error)), damage(damage), mismatch(std::move(mismatch)), confirmed(confirmed),
          localName(localName)
    {
    }
    std::wstring name;
    std::string error;      // "": read whole
    bool damage;            // of the error
    std::string mismatch;   // ZipEntryInfo::NameMismatch
    bool confirmed;         // NameConfirmed, of the entry or its error
    std::wstring localName; // LocalName where the names differ
};

// An entry whose record the zip library refuses: read, but its directory's
// name is not relied on.
Fate Refused(const wchar_t* name, std::string error = "")
{
    return {name, std::move(error), false, "", false};
}

// An entry whose local header names it `localName`: the damage said, read
// under its directory's name, which is not relied on.
Fate Differ(const wchar_t* name, const wchar_t* localName, const std::string& names)
{
    return {name, "", false, "File name in zip differs from its local header's. " + names, false, localName};
}

const std::string kMethod99 = "Cannot open file in zip. (compression method 99 is not supported)";
// A zip64 field holding both sizes, while only one is a placeholder.
const char* const kZip64TooLong = "dict(zip64=2)";
// The disk it starts on as a placeholder, its zip64 data without it.
const char* const kDiskPlaceholder = "dict(zip64=1, disk=0xFFFF)";
} // namespace

class ZipDirectoryRecordsTest : public ::testing::Test
{
protected:
    // The zip of the Python expression `entries` (a list of zip_of's dicts).
    fs::path MakeZip(const std::string& entries)
    {
        const fs::path path = _dir.Path() / "records.zip";
        RunPython(kZipOf, {path.string(), entries});
        return path;
    }

    // Lists the zip both ways: each entry's fate, its data where it was read.
    void ExpectFates(const fs::path& zip, const std::vector<Fate>& fates, const std::string& listingError = "")
    {
        for (Open how : kBothWays)
        {
            SCOPED_TRACE(how == Open::ByPath ? "by path" : "on a stream");
            Opened opened(zip, how);
            std::string error;
            const std::vector<Listed> listed = ListAll(*opened.archive, &error);
            EXPECT_EQ(listingError, error);
            EXPECT_EQ(listingError, opened.archive->GetDirectoryDamage());
            ASSERT_EQ(fates.size(), listed.size());
            for (size_t i = 0; i < fates.size(); ++i)
            {
                SCOPED_TRACE(i);
                EXPECT_EQ(fates[i].name, listed[i].name);
                EXPECT_EQ(fates[i].error, listed[i].error);
                EXPECT_EQ(fates[i].damage, listed[i].damage);
                EXPECT_EQ(fates[i].mismatch, listed[i].nameMismatch);
                EXPECT_EQ(fates[i].confirmed, listed[i].nameConfirmed);
                if (!fates[i].error.empty())
                    continue;
                EXPECT_EQ(fates[i].localName.empty() ? fates[i].name : fates[i].localName, listed[i].localName);
                // Read whole, under the directory's name.
                EXPECT_EQ(Lines(std::string(1, static_cast<char>('a' + i)), 30 + 10 * static_cast<int>(i)),
                          listed[i].data);
                EXPECT_EQ("", listed[i].closed);
            }
        }
    }

    TempFolder _dir{"tw-ziprecords"};
};

// A record the zip library refuses costs its own entry at most, wherever it
// lies: the entry is read by its local header's method where that one is
// read here, else refused alone as the method says; the records after it
// are listed, and the end record's count agrees. Its directory's name is not
// relied on.
TEST_F(ZipDirectoryRecordsTest, ARefusedRecordSpoilsOnlyItsOwnEntry)
{
    struct Case
    {
        const char* name;
        std::string entries;
        std::vector<Fate> fates;
    };
    const Fate a{L"a.log"}, b{L"b.log"}, c{L"c.log"};
    const Case cases[] = {
        // Method 99 without its AES field, in both records.
        {"99 in both, first", "abc(a=dict(method=99, listed=99))", {Refused(L"a.log", kMethod99), b, c}},
        {"99 in both, middle", "abc(b=dict(method=99, listed=99))", {a, Refused(L"b.log", kMethod99), c}},
        {"99 in both, last", "abc(c=dict(method=99, listed=99))", {a, b, Refused(L"c.log", kMethod99)}},
        // In the directory only: read by its local header's deflate.
        {"99 over 8, first", "abc(a=dict(listed=99))", {Refused(L"a.log"), b, c}},
        {"99 over 8, middle", "abc(b=dict(listed=99))", {a, Refused(L"b.log"), c}},
        {"99 over 8, last", "abc(c=dict(listed=99))", {a, b, Refused(L"c.log")}},
        {"99 with an AES field of an unknown strength", "abc(b=dict(listed=99, extra=struct.pack('<HHHBBBH', 0x9901, 7, 2, 65, 69, 4, 8)))",
         {a, Refused(L"b.log"), c}},
        // Extra fields the library cannot parse.
        {"an extra field running past the others", "abc(b=dict(extra=struct.pack('<HH', 0x1234, 20) + b'x'))",
         {a, Refused(L"b.log"), c}},
        {"bytes left over after the extra fields", "abc(b=dict(extra=b'ab'))", {a, Refused(L"b.log"), c}},
        // Zip64 data the library reads to another length than it holds.
        {"a zip64 field longer than its placeholders need", std::string("abc(b=") + kZip64TooLong + ")",
         {a, Refused(L"b.log"), c}},
        {"the disk a placeholder without zip64 data, first and last",
         std::string("abc(a=") + kDiskPlaceholder + ", c=" + kDiskPlaceholder + ")",
         {Refused(L"a.log"), b, Refused(L"c.log")}},
        {"every kind at once",
         std::string("abc(a=dict(method=99, listed=99), b=") + kZip64TooLong + ", c=dict(extra=b'ab'))",
         {Refused(L"a.log", kMethod99), Refused(L"b.log"), Refused(L"c.log")}},
        // Only the record the library reads is refused: a disk number of
        // 0xFFFF with zip64 data that holds it, or without a placeholder
        // that sends the library to the zip64 data, is taken.
        {"the disk a placeholder held by the zip64 data",
         "abc(b=dict(zip64=1, disk=0xFFFF, zip64_disk=True))", {a, b, c}},
        {"the disk a placeholder, no field a placeholder", "abc(b=dict(disk=0xFFFF))", {a, b, c}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ExpectFates(MakeZip(c.entries), c.fates);
    }
}

// However many records the library refuses, each costs its own entry at
// most: every entry of a zip whose every record is refused is listed under
// its name and read whole, in a zip of 40 entries as in one of 60,000.
TEST_F(ZipDirectoryRecordsTest, EveryRefusedRecordCostsItsOwnEntryAtMost)
{
    struct Case
    {
        const char* name;
        const char* spoil;
        int entries;
        int lines; // of each entry
    };
    const Case cases[] = {
        {"method 99 over 8 on every record", "dict(listed=99)", 40, 40},
        {"the disk a placeholder on every record", kDiskPlaceholder, 40, 40},
        {"the disk a placeholder on 60,000 records", kDiskPlaceholder, 60000, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path zip =
            MakeZip(std::string("[dict(dict(name=b'e%05d.log' % i, data=lines(b'e', ") + std::to_string(c.lines) +
                    ")), **" + c.spoil + ") for i in range(" + std::to_string(c.entries) + ")]");
        for (Open how : kBothWays)
        {
            SCOPED_TRACE(how == Open::ByPath ? "by path" : "on a stream");
            Opened opened(zip, how);
            std::string error;
            const std::vector<Listed> listed = ListAll(*opened.archive, &error);
            EXPECT_EQ("", error);
            ASSERT_EQ(static_cast<size_t>(c.entries), listed.size());
            for (int i = 0; i < c.entries; ++i)
            {
                const Listed& entry = listed[static_cast<size_t>(i)];
                char name[16];
                std::snprintf(name, sizeof name, "e%05d.log", i);
                ASSERT_EQ(misc::Utf8ToWide(name), entry.name);
                ASSERT_EQ("", entry.error) << name;
                ASSERT_EQ(Lines("e", c.lines), entry.data) << name;
                ASSERT_EQ("", entry.closed) << name;
            }
        }
    }
}

// An entry whose directory record and local header give different names is
// damage, said by the entry (NameMismatch, both names shown, control
// characters blanked), and read all the same under its directory's name,
// which is not relied on; an entry refused on purpose whose names differ is
// refused as damage.
TEST_F(ZipDirectoryRecordsTest, NamesThatDifferAreDamageOfTheirEntry)
{
    struct Case
    {
        const char* name;
        std::string entries;
        std::vector<Fate> fates;
    };
    const Fate a{L"a.log"}, b{L"b.log"};
    const Case cases[] = {
        {"another name", "abc(c=dict(dname=b'x.log'))",
         {a, b, Differ(L"x.log", L"c.log", "(directory: \"x.log\", local header: \"c.log\")")}},
        // The library makes each NUL of a name a space.
        {"control characters and NULs", "abc(c=dict(dname=b'c\\t\\0\\0\\x05', method=0, listed=0))",
         {a, b, Differ(L"c\t  \x05", L"c.log", "(directory: \"c    \", local header: \"c.log\")")}},
        {"an empty name", "abc(a=dict(dname=b''))",
         {Differ(L"", L"a.log", "(directory: \"\", local header: \"a.log\")"), b, {L"c.log"}}},
        {"a longer name", "abc(b=dict(dname=b'b.log.1'))",
         {a, Differ(L"b.log.1", L"b.log", "(directory: \"b.log.1\", local header: \"b.log\")"), {L"c.log"}}},
        {"one byte apart, of the same length", "abc(b=dict(dname=b'b.loh'))",
         {a, Differ(L"b.loh", L"b.log", "(directory: \"b.loh\", local header: \"b.log\")"), {L"c.log"}}},
        {"and a method not read", "abc(b=dict(dname=b'x.log', method=99, listed=99))",
         {a,
          {L"x.log",
           "Cannot open file in zip. (compression method 99 is not supported; its file name differs from its local "
           "header's: directory: \"x.log\", local header: \"b.log\")",
           true, "", false},
          {L"c.log"}}},
        // A flag that one of them alone has changes no byte.
        {"the directory alone flagged UTF-8", "abc(b=dict(name='b\\u00e9.log'.encode(), dflags=0x800))",
         {a, {L"b\u00e9.log"}, {L"c.log"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ExpectFates(MakeZip(c.entries), c.fates);
    }
}

// Names compare as they are meant: each side's Unicode path field (0x7075)
// applied where its CRC of that side's stored name holds, else the stored
// name decoded (UTF-8, or code page 437). Names the same either way, or
// stored alike, are the same: a legacy code page in the directory and the
// Unicode name in the local header is no damage. The entry keeps the name
// the directory gives it.
TEST_F(ZipDirectoryRecordsTest, NamesCompareWithTheirUnicodePathFieldsApplied)
{
    struct Case
    {
        const char* name;
        std::string b; // what the middle entry's records say
        Fate fate;
    };
    // b\x82.log is "b\u00e9.log" in code pages 437 and 850 alike.
    const Case cases[] = {
        {"the local header's field, the directory in code page 850",
         "dict(dname=b'b\\x82.log', name=b'b_.log', lextra=upath(b'b_.log', 'b\\u00e9.log'))", {L"b\u00e9.log"}},
        {"the directory's field, the local header's name in UTF-8",
         "dict(dname=b'b_.log', extra=upath(b'b_.log', 'b\\u00e9.log'), name='b\\u00e9.log'.encode())",
         {L"b\u00e9.log"}},
        {"a field on each side, stored names that differ",
         "dict(dname=b'b\\x82.log', extra=upath(b'b\\x82.log', 'b\\u00e9.log'), name=b'b?.log', "
         "lextra=upath(b'b?.log', 'b\\u00e9.log'))",
         {L"b\u00e9.log"}},
        // Code page 850's \x9b is not 437's: its field says what it means.
        {"the same bytes stored on both sides, a field on one",
         "dict(name=b'b\\x9b.log', lextra=upath(b'b\\x9b.log', 'b\\u00f8.log'))", {L"b\u00a2.log"}},
        {"a field whose CRC fails is not applied",
         "dict(dname=b'b\\x82.log', name=b'b_.log', lextra=upath(b'b_.log', 'b\\u00e9.log', False))",
         Differ(L"b\u00e9.log", L"b_.log", "(directory: \"b\u00e9.log\", local header: \"b_.log\")")},
        {"a field that gives another name",
         "dict(dname=b'b\\x82.log', name=b'b_.log', lextra=upath(b'b_.log', 'other.log'))",
         Differ(L"b\u00e9.log", L"other.log", "(directory: \"b\u00e9.log\", local header: \"other.log\")")},
        {"the directory's field gives another name",
         "dict(dname=b'b_.log', extra=upath(b'b_.log', 'other.log'), name=b'b_.log.1')",
         Differ(L"other.log", L"b_.log.1", "(directory: \"other.log\", local header: \"b_.log.1\")")},
    };
    const Fate a{L"a.log"}, c{L"c.log"};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        ExpectFates(MakeZip("abc(b=" + k.b + ")"), {a, k.fate, c});
    }
}

// The directory's name is relied on where the local header its record
// points at names the entry too, even where that header is otherwise
// damaged but its name stands where it would; not where nothing there names
// it (an offset garbled, past the archive or unknown).
TEST_F(ZipDirectoryRecordsTest, TheDirectorysNameIsReliedOnWhereItsLocalHeaderNamesIt)
{
    struct Case
    {
        const char* name;
        std::string b; // what the middle entry's records say
        Fate fate;
    };
    const std::string damaged = "Cannot open file in zip. (the local header is damaged)";
    const Case cases[] = {
        {"a sound local header", "dict()", {L"b.log"}},
        {"a damaged signature", "dict(signature=0x04034b51)", {L"b.log", damaged, true, "", true}},
        {"a damaged signature and name length", "dict(signature=0x14034b50, name_length=3)",
         {L"b.log", damaged, true, "", true}},
        {"a damaged signature and a name length past the archive", "dict(signature=0, name_length=0xFFFF)",
         {L"b.log", damaged, true, "", true}},
        {"a damaged signature, another name", "dict(signature=0, dname=b'x.log')",
         {L"x.log", damaged, true, "", false}},
        {"an offset into the entry's data", "dict(shift=40)", {L"b.log", damaged, true, "", false}},
        {"an offset past the archive", "dict(offset=1 << 20)", {L"b.log", damaged, true, "", false}},
        {"an offset of 0xFFFFFFFF without zip64 data", "dict(offset=0xFFFFFFFF)",
         {L"b.log",
          "Cannot open file in zip. (its directory record holds a size or offset of 0xFFFFFFFF without zip64 data)",
          true, "", false}},
        {"a record the library refuses", "dict(extra=b'ab')", Refused(L"b.log")},
    };
    const Fate a{L"a.log"}, c{L"c.log"};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        ExpectFates(MakeZip("abc(b=" + k.b + ")"), {a, k.fate, c});
    }
}

// What common zippers write (Info-ZIP zip, Python's zipfile, libzip) never
// differs: names with spaces, non-ASCII letters, folders, as each stores
// them.
TEST_F(ZipDirectoryRecordsTest, CommonZippersNamesNeverDiffer)
{
    const fs::path src = _dir.Path() / "src";
    fs::create_directories(src / "d\u00e9j\u00e0 vu");
    WriteFile(src / "d\u00e9j\u00e0 vu" / "caf\u00e9 log.txt", "x\n");
    WriteFile(src / "plain.log", "y\n");
    ASSERT_EQ(0, RunProgram({"zip", "-q", "-r", (_dir.Path() / "info-zip.zip").string(), "."}, src.string()));
    RunPython("import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
              "    z.writestr('d\\u00e9j\\u00e0 vu/caf\\u00e9 log.txt', 'x')\n"
              "    z.writestr(zipfile.ZipInfo('folder/'), '')\n"
              "    z.writestr('plain.log', 'y', zipfile.ZIP_DEFLATED)\n",
              {(_dir.Path() / "python.zip").string()});
    {
        ZipArchiveWriter writer(_dir.Path() / "libzip.zip");
        for (const wchar_t* name : {L"d\u00e9j\u00e0 vu/caf\u00e9 log.txt", L"plain.log", L"\u00fcber.log"})
        {
            writer.OpenNewFile(name, boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6)));
            writer.WriteInFile("x\n", 2);
            writer.CloseFile();
        }
        writer.Close();
    }
    for (const char* zip : {"info-zip.zip", "python.zip", "libzip.zip"})
    {
        SCOPED_TRACE(zip);
        Opened opened(_dir.Path() / zip, Open::ByPath);
        const std::vector<Listed> listed = ListAll(*opened.archive);
        ASSERT_GE(listed.size(), 3u);
        for (const Listed& entry : listed)
        {
            EXPECT_EQ("", entry.error) << misc::WideToUtf8(entry.name);
            EXPECT_EQ("", entry.nameMismatch) << misc::WideToUtf8(entry.name);
        }
    }
}
} // namespace ZipDirectoryRecordsTestFile
