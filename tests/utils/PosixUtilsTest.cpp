/*
 * Tests the POSIX helpers against real files. It covers LockFile exclusion, descriptor cleanup and
 * refusal of symbolic links, and MappedFile reads at offsets off a page boundary. It also covers
 * SmbiosReader on synthetic memory images, plus user lookup and dropping root. SmbiosImage lays
 * out a 1 MiB image with entry point anchors above 0xF0000 and a structure table at kTable, and
 * TypeZeroAndSystemInfo builds the table bytes. Each case writes an image to a file and reads back
 * either the UUID or the error text.
 */
#include "common/utils/PosixUtils.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/TempFolder.h"

namespace PosixUtilsTestFile
{

using testsupport::TempFolder;

namespace fs = boost::filesystem;

namespace
{
// Counts entries in /proc/self/fd. The total includes '.', '..' and the directory's own
// descriptor, so only differences between two calls mean anything.
int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr)
        closedir(d);
    return n;
}

// Returns the runtime_error message, or a marker when the call does not throw; other exception
// types propagate.
std::string ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(LockFile, SecondLockFailsAndNothingLeaks)
{
    TempFolder dir("posixutils-test");
    const std::string path = dir.File("app.lock");
    LockFile first(path);
    first.Lock(false);
    first.Lock(true); // already held: returns at once instead of blocking on itself
    EXPECT_TRUE(first.IsLocked());

    LockFile second(path);
    // Measured while first holds its descriptor, so before - 1 below means Unlock closed first's
    // descriptor.
    const int before = OpenDescriptors();
    // While first holds the lock, Lock(false) throws at once with the EAGAIN message instead of
    // waiting.
    EXPECT_EQ(ErrorOf([&] { second.Lock(false); }),
              "Cannot acquire a lock on file " + path + ": Resource temporarily unavailable");
    EXPECT_FALSE(second.TryLock(false));
    EXPECT_EQ(OpenDescriptors(), before); // the failed attempts closed their descriptors
    second.Unlock();                      // holds nothing: no-op
    {
        LockFile third(path);
        EXPECT_FALSE(third.TryLock(false));
    } // a destructor without the lock leaves the file alone
    EXPECT_TRUE(fs::exists(path));

    first.Unlock();
    EXPECT_FALSE(first.IsLocked());
    EXPECT_EQ(OpenDescriptors(), before - 1);
    // Once first has unlocked, second succeeds and opens one descriptor, which its Unlock closes
    // again.
    EXPECT_TRUE(second.TryLock(false));
    EXPECT_EQ(OpenDescriptors(), before);
    second.Unlock();
    EXPECT_EQ(OpenDescriptors(), before - 1);
    {
        LockFile holder(path);
        holder.Lock(true);
    }
    EXPECT_FALSE(fs::exists(path)); // removed by the holder's destructor
}

TEST(LockFile, DoesNotFollowLinks)
{
    TempFolder dir("posixutils-test");
    const std::string target = dir.File("target");
    const std::string link = dir.File("planted.lock");
    // The lock path is a dangling link to a file that does not exist.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    LockFile lock(link);
    // Opening refuses the link with the ELOOP message instead of creating the target through it.
    EXPECT_EQ(ErrorOf([&] { lock.Lock(false); }),
              "Cannot open lock file " + link + ": Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(target));
    // A missing parent directory is reported, not created.
    EXPECT_EQ(ErrorOf([&] { LockFile(dir.File("no/such/dir.lock")).Lock(false); }),
              "Cannot open lock file " + dir.File("no/such/dir.lock") + ": No such file or directory");
}

TEST(MappedFile, MapsPageAlignedRanges)
{
    TempFolder dir("posixutils-test");
    const std::string path = dir.File("data");
    {
        std::ofstream out(path, std::ios::binary);
        // Byte i holds i × 7 truncated to 8 bits: byte 5000 is 35000 mod 256 = 184, and byte 2 is
        // 14.
        for (int i = 0; i < 16384; ++i)
            out.put(static_cast<char>(i * 7));
    }
    MappedFile file(path.c_str());
    // 5000 is not page-aligned, yet the returned pointer addresses byte 5000 itself.
    const uint8_t* p = file.Map(5000, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(p[i], static_cast<uint8_t>((5000 + i) * 7));
    p = file.Map(0, 3);
    EXPECT_EQ(p[2], 14);
    // A range ending at 17000, past the 16384-byte file, makes Map throw.
    EXPECT_EQ(ErrorOf([&] { file.Map(16000, 1000); }), "mmap failed. Invalid argument");
    // The constructor opens the file, so a missing file throws there.
    EXPECT_EQ(ErrorOf([&] { MappedFile m(dir.File("none").c_str()); }),
              "Cannot open " + dir.File("none") + ". No such file or directory");
}

// A sparse image of physical memory with an SMBIOS entry point and table.
class SmbiosImage
{
public:
    // Table address written into every anchor, and where Table copies its bytes.
    static constexpr uint32_t kTable = 0x80000;

    // 1 MiB of zeros, so bytes that are never written stay 0 in the image file.
    explicit SmbiosImage(const std::string& path) : _path(path), _mem(0x100000, 0) {}

    // Writes the '_SM_' tag at 0xF0000 + offset, the length at byte 5, the table length at 0x16
    // and kTable at 0x18. It then sets byte 4 so all length bytes sum to 0 mod 256, or to 1 when
    // goodChecksum is false. Example: if the other bytes sum to 0x30, byte 4 becomes 0xD0, or 0xD1
    // for a bad checksum.
    void Anchor(uint32_t offset, uint16_t tableLength, bool goodChecksum, uint8_t length = 0x1F)
    {
        uint8_t* ep = &_mem[0xF0000 + offset];
        std::memcpy(ep, "_SM_", 4);
        ep[5] = length;
        std::memcpy(ep + 0x16, &tableLength, 2);
        const uint32_t address = kTable;
        std::memcpy(ep + 0x18, &address, 4);
        uint8_t sum = 0;
        // The sum stops at the end of the image when the anchor's length would run past it.
        for (unsigned i = 0; i < length && 0xF0000 + offset + i < _mem.size(); ++i)
            if (i != 4)
                sum = static_cast<uint8_t>(sum + ep[i]);
        ep[4] = static_cast<uint8_t>(0x100 - sum + (goodChecksum ? 0 : 1));
    }

    void Table(const std::vector<uint8_t>& bytes) { std::memcpy(&_mem[kTable], bytes.data(), bytes.size()); }

    void Write() const
    {
        std::ofstream out(_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(_mem.data()), static_cast<std::streamsize>(_mem.size()));
    }

private:
    std::string _path;
    std::vector<uint8_t> _mem;
};

std::vector<uint8_t> TypeZeroAndSystemInfo(uint8_t systemLength)
{
    // A 4-byte type 0 structure, then its string 'Vendor' and the double zero ending its strings:
    // 12 bytes.
    std::vector<uint8_t> t = {0, 4, 0, 0, 'V', 'e', 'n', 'd', 'o', 'r', 0, 0};
    // Type 1 with the given length. The 16 bytes pushed next run from 0x00 to 0xFF in steps of
    // 0x11, and the good cases read them back as the UUID.
    std::vector<uint8_t> s = {1, systemLength, 1, 0, 1, 2, 3, 4};
    for (int i = 0; i < 16; ++i)
        s.push_back(static_cast<uint8_t>(i * 0x11));
    // With systemLength 27 the 24 bytes so far get 3 zero pads; with 24 they get none, which the
    // reader reports as an old version.
    while (s.size() < systemLength)
        s.push_back(0);
    // Two zeros: an empty string set ends the structure.
    s.push_back(0);
    s.push_back(0);
    t.insert(t.end(), s.begin(), s.end());
    return t;
}

TEST(SmbiosReader, ReadsSystemUuidFromImage)
{
    TempFolder dir("posixutils-test");
    const std::string path = dir.File("mem");
    struct Case
    {
        const char* what;
        std::function<void(SmbiosImage&)> build;
        std::string expected; // UUID or error text
    };
    // good is 12 + 27 + 2 = 41 bytes.
    const std::vector<uint8_t> good = TypeZeroAndSystemInfo(27);
    const uint16_t goodLen = static_cast<uint16_t>(good.size());
    const Case cases[] = {
        {"good anchor",
         [&](SmbiosImage& m) {
             m.Anchor(0x100, goodLen, true);
             m.Table(good);
         },
         "00112233-4455-6677-8899-aabbccddeeff"},
        {"only a bad checksum anchor is still used",
         [&](SmbiosImage& m) {
             m.Anchor(0x200, goodLen, false);
             m.Table(good);
         },
         "00112233-4455-6677-8899-aabbccddeeff"},
        {"good anchor wins over a bad one",
         [&](SmbiosImage& m) {
             // The anchor at the lower address has a bad checksum and claims a 3-byte table; the
             // reader still reads through the good one.
             m.Anchor(0x200, 3, false);
             m.Anchor(0x300, goodLen, true);
             m.Table(good);
         },
         "00112233-4455-6677-8899-aabbccddeeff"},
        {"old version",
         [&](SmbiosImage& m) {
             const std::vector<uint8_t> old = TypeZeroAndSystemInfo(24);
             m.Anchor(0x100, static_cast<uint16_t>(old.size()), true);
             m.Table(old);
         },
         "Old version SMBIOS, doesn't contain system uuid."},
        {"no anchor", [&](SmbiosImage&) {}, "Cannot find SMBIOS Entry Point Structure."},
        {"anchor whose length runs past the mapped range",
         [&](SmbiosImage& m) { m.Anchor(0xFFD0, goodLen, false, 0xFF); },
         "Cannot find SMBIOS Entry Point Structure."},
        {"empty table",
         [&](SmbiosImage& m) { m.Anchor(0x100, 0, true); },
         "Cannot find structure type = 1 in SMBIOS Structure Table."},
        {"type missing",
         [&](SmbiosImage& m) {
             // A table length of 12 covers only the type 0 structure, so type 1 lies outside it.
             m.Anchor(0x100, 12, true);
             m.Table(good);
         },
         "Cannot find structure type = 1 in SMBIOS Structure Table."},
        {"string set without end",
         [&](SmbiosImage& m) {
             // Length 10 ends right after 'abcdef', before the double zero at bytes 10 and 11.
             m.Anchor(0x100, 10, true);
             m.Table({0, 4, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0});
         },
         "Invalid structure length 4. SMBIOS table is broken."},
        {"structure length 3",
         [&](SmbiosImage& m) {
             m.Anchor(0x100, 8, true);
             m.Table({0, 3, 0, 0, 0, 0, 0, 0});
         },
         "Invalid structure length 3. SMBIOS table is broken."},
        {"structure passing the table end",
         [&](SmbiosImage& m) {
             // The first structure and its empty string set fill bytes 0 to 5. A type 1 header at
             // byte 6 then claims 0x40 = 64 bytes, running past the 20-byte table.
             m.Anchor(0x100, 20, true);
             m.Table({0, 4, 0, 0, 0, 0, 1, 0x40, 0, 0});
         },
         "Invalid structure length 64. SMBIOS table is broken."},
    };
    for (const Case& c : cases) {
        // A fresh image per case, and Write truncates the file, so anchors from earlier cases do
        // not linger.
        SmbiosImage image(path);
        c.build(image);
        image.Write();
        std::string result;
        try {
            SmbiosReader reader(path);
            const std::wstring uuid = reader.GetSystemUuid();
            // The UUID is ASCII hex, so narrowing each wide character keeps it intact.
            result.assign(uuid.begin(), uuid.end());
        } catch (const std::runtime_error& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.expected) << c.what;
    }
    EXPECT_EQ(ErrorOf([&] { SmbiosReader(dir.File("none")).GetSystemUuid(); }),
              "Cannot open " + dir.File("none") + ". No such file or directory");
}

TEST(Users, LookUpUser)
{
    struct Case
    {
        uid_t uid;
        bool found;
        const char* name;
    };
    // 54321 has no entry in the database.
    const Case cases[] = {{0, true, "root"}, {GetUserIdByName("nobody"), true, "nobody"}, {54321, false, ""}};
    for (const Case& c : cases) {
        // A uid with no entry is not an error: error stays 0, found is false and the name is
        // empty.
        const UserEntry user = LookUpUser(c.uid);
        EXPECT_EQ(user.error, 0) << c.uid;
        EXPECT_EQ(user.found, c.found) << c.uid;
        EXPECT_EQ(user.name, c.name) << c.uid;
    }
}

TEST(Users, GetUserIdByName)
{
    EXPECT_EQ(GetUserIdByName("root"), 0u);
    // An unknown name and a null name both throw runtime_error, each with its own message.
    EXPECT_EQ(ErrorOf([] { GetUserIdByName("nosuchuser_x"); }),
              "Unable to retrueve UID for the user nosuchuser_x: getpwname_r function failed");
    EXPECT_EQ(ErrorOf([] { GetUserIdByName(nullptr); }), "Unable to retrueve UID for the user: name == nullptr");
}

// Runs in the death-test child: drops root and checks what is left.
void SwitchToNobodyAndCheck()
{
    // Sets supplementary groups 0, 4 and 27 so the check below can see whether any of them survive
    // the switch.
    const gid_t extra[] = {0, 4, 27};
    setgroups(3, extra);
    const uid_t nobody = GetUserIdByName("nobody");
    SwitchUserAndGroup(nobody, 65534);
    gid_t groups[64];
    const int n = getgroups(64, groups);
    bool kept = false;
    for (int i = 0; i < n; ++i)
        kept = kept || groups[i] == 0 || groups[i] == 4 || groups[i] == 27;
    // Passes only if the real and effective uid are nobody, the gid is 65534, none of the three
    // groups survive, and setuid(0) fails, so root cannot be regained.
    const bool ok = getuid() == nobody && geteuid() == nobody && getgid() == 65534 && !kept && setuid(0) != 0;
    // _exit ends the child without running exit handlers; the parent checks only the exit code.
    _exit(ok ? 0 : 1);
}

TEST(UsersDeathTest, SwitchUserAndGroupDropsSupplementaryGroups)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    // The threadsafe style runs the child by re-executing the test binary rather than forking the
    // current process state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SwitchToNobodyAndCheck(), testing::ExitedWithCode(0), "");
}
} // namespace
} // namespace PosixUtilsTestFile
