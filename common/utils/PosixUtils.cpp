/*
 * Implements the POSIX wrappers. A LockFile holds an flock on a descriptor that Lock opens and
 * that Unlock or destruction releases, and a MappedFile keeps at most one read-only mapping of its
 * open file at a time. SmbiosReader builds on MappedFile: FindEntryPoint maps the BIOS area of the
 * device, finds an entry point there and maps the structure table it points to; FindStructure
 * walks that table, and GetSystemUuid formats bytes of a type 1 structure. Each Map replaces the
 * previous mapping and each FindStructure repeats the entry point search, so pointers from earlier
 * calls stop being valid. The user functions wrap getpwuid_r, getpwnam_r, setgid, initgroups,
 * setuid and chown; every one except LookUpUser reports failure by exception.
 */
#include "common/utils/PosixUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace
{
std::string ErrorText(int err)
{
    return std::strerror(err);
}

// Map aligns offsets down to a multiple of this before calling mmap.
constexpr int64_t kPageSize = 4096;
constexpr uint64_t kBiosAreaStart = 0xF0000;
constexpr uint64_t kBiosAreaLength = 0xFFFE;
// Anchors are looked for at 16-byte steps below this offset, which keeps the four-byte comparison
// inside the kBiosAreaLength mapped bytes.
constexpr uint64_t kAnchorScanEnd = 0xFFE0;

// FindStructure passes 0 when fewer than two bytes remain, so no length byte could be read.
std::string InvalidLength(unsigned length)
{
    return "Invalid structure length " + std::to_string(length) + ". SMBIOS table is broken.";
}
} // namespace

// ---------------------------------------------------------------- LockFile

LockFile::LockFile(const std::string& path) : _path(path) {}

// Only a held lock makes the destructor delete the file; after Unlock or Abandon, or if Lock never
// succeeded, the file on disk is left alone.
LockFile::~LockFile()
{
    if (_fd < 0)
        return;
    flock(_fd, LOCK_UN);
    close(_fd);
    _fd = -1;
    if (!_path.empty())
        unlink(_path.c_str());
}

void LockFile::Lock(bool wait)
{
    // A second Lock on the same object neither reopens the file nor stacks a second lock.
    if (_fd >= 0)
        return; // already held by this object
    // O_NOFOLLOW makes the open fail when the path is a symbolic link; a new file gets mode 0644
    // less the umask.
    const int fd = open(_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0)
        throw std::runtime_error("Cannot open lock file " + _path + ": " + ErrorText(errno));
    int rc;
    // Interrupted waits are retried; without wait, a lock held elsewhere fails at once instead of
    // blocking.
    do {
        rc = flock(fd, wait ? LOCK_EX : (LOCK_EX | LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        close(fd);
        throw std::runtime_error("Cannot acquire a lock on file " + _path + ": " + ErrorText(err));
    }
    _fd = fd;
}

// Every std::exception becomes false, so a failed open and a lock held elsewhere look the same to
// the caller.
bool LockFile::TryLock(bool wait)
{
    try {
        Lock(wait);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void LockFile::Unlock()
{
    if (_fd < 0)
        return;
    // _fd is cleared before anything can throw, so the object counts as unlocked even when an
    // exception follows; unlike the destructor, the file is not deleted.
    const int fd = _fd;
    _fd = -1;
    int err = 0;
    if (flock(fd, LOCK_UN) != 0)
        err = errno;
    // The descriptor is released whatever the unlock gave.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        throw std::runtime_error("Cannot unlock file " + _path + ": " + ErrorText(err));
}

void LockFile::Abandon()
{
    if (_fd >= 0)
        close(_fd);
    _fd = -1;
}

// ---------------------------------------------------------------- MappedFile

MappedFile::MappedFile(const char* path)
{
    // O_CLOEXEC keeps the descriptor out of programs exec'd by children.
    _fd = open(path, O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
        throw std::runtime_error(std::string("Cannot open ") + path + ". " + ErrorText(errno));
}

MappedFile::~MappedFile()
{
    if (_address != nullptr)
        munmap(_address, _length);
    if (_fd >= 0)
        close(_fd);
}

void MappedFile::Unmap()
{
    if (_address == nullptr)
        return;
    // The fields are cleared before munmap, so a failing munmap still leaves no mapping recorded
    // and the destructor does not unmap it again.
    void* address = _address;
    const size_t length = _length;
    _address = nullptr;
    _length = 0;
    _requested = 0;
    if (munmap(address, length) != 0)
        throw std::runtime_error("munmap failed. " + ErrorText(errno));
}

const uint8_t* MappedFile::Map(int64_t offset, uint64_t length)
{
    Unmap();
    if (offset < 0)
        throw std::runtime_error("mmap failed. " + ErrorText(EINVAL));
    // For offset 0x12345 this gives rounded 0x12000 and extra 0x345, so the mapping is length +
    // 0x345 bytes and the returned pointer is extra bytes into it.
    const int64_t rounded = offset & ~(kPageSize - 1);
    const uint64_t extra = static_cast<uint64_t>(offset - rounded);
    const uint64_t mapLength = length + extra;
    // A range past the end of a regular file would fault on access.
    struct stat st;
    // The size check applies only to regular files, since a device reports no usable size;
    // comparing length with st_size - offset cannot overflow. Example: st_size 100, offset 90,
    // length 20 gives 20 > 10 and throws.
    if (fstat(_fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (static_cast<uint64_t>(offset) > static_cast<uint64_t>(st.st_size) ||
         length > static_cast<uint64_t>(st.st_size) - static_cast<uint64_t>(offset)))
        throw std::runtime_error("mmap failed. " + ErrorText(EINVAL));
    void* address = mmap(nullptr, mapLength, PROT_READ, MAP_SHARED, _fd, rounded);
    if (address == MAP_FAILED)
        throw std::runtime_error("mmap failed. " + ErrorText(errno));
    _address = address;
    _length = mapLength;
    _requested = length;
    return static_cast<const uint8_t*>(address) + extra;
}

// ---------------------------------------------------------------- SmbiosReader

SmbiosReader::SmbiosReader(const std::string& device) : _device(device) {}

SmbiosReader::~SmbiosReader() = default;

void SmbiosReader::FindEntryPoint()
{
    // The device is opened on the first call only; later calls reuse the descriptor and only
    // remap.
    if (!_mem)
        _mem.reset(new MappedFile(_device.c_str()));
    _table = nullptr;
    _tableLength = 0;
    const uint8_t* area = _mem->Map(static_cast<int64_t>(kBiosAreaStart), kBiosAreaLength);
    const uint8_t* found = nullptr;
    const uint8_t* lastBad = nullptr;
    for (uint64_t off = 0; off < kAnchorScanEnd; off += 16) {
        const uint8_t* p = area + off;
        if (std::memcmp(p, "_SM_", 4) != 0)
            continue;
        // Byte 5 of a candidate gives how many bytes the checksum covers.
        const unsigned length = p[5];
        if (off + length > kBiosAreaLength)
            continue; // would run past the mapped range
        // A valid entry point's bytes add up to zero modulo 256.
        uint8_t sum = 0;
        for (unsigned i = 0; i < length; ++i)
            sum = static_cast<uint8_t>(sum + p[i]);
        if (sum == 0) {
            found = p;
            break;
        }
        lastBad = p;
    }
    // When no candidate has a good checksum, the last anchor seen is used anyway.
    if (found == nullptr)
        found = lastBad;
    if (found == nullptr)
        throw std::runtime_error("Cannot find SMBIOS Entry Point Structure.");
    uint16_t length;
    uint32_t address;
    // memcpy reads the unaligned 16-bit table length at 0x16 and 32-bit table address at 0x18 in
    // host byte order.
    std::memcpy(&length, found + 0x16, sizeof(length));
    std::memcpy(&address, found + 0x18, sizeof(address));
    // The table stays null with length 0, so FindStructure reports the type as not found.
    if (length == 0)
        return; // an empty table holds no structure
    _table = _mem->Map(static_cast<int64_t>(address), length);
    _tableLength = length;
}

const uint8_t* SmbiosReader::FindStructure(uint8_t type)
{
    FindEntryPoint();
    // Each structure is a formatted part whose length is its byte 1, then strings ended by two
    // zero bytes; pos jumps from one structure's start to the next.
    const size_t len = _tableLength;
    size_t pos = 0;
    while (pos < len) {
        if (pos + 1 >= len)
            throw std::runtime_error(InvalidLength(0));
        const unsigned length = _table[pos + 1];
        if (pos + length > len)
            throw std::runtime_error(InvalidLength(length));
        // The type is checked before the length <= 3 rule, so a short matching structure is still
        // returned and callers must check s[1] themselves.
        if (_table[pos] == type)
            return _table + pos;
        if (length <= 3)
            throw std::runtime_error(InvalidLength(length));
        size_t p = pos + length;
        // Example: pos 0 with length 0x18 scans from 0x18; if bytes 0x30 and 0x31 are both zero,
        // the next structure starts at pos 0x32.
        while (p + 1 < len && !(_table[p] == 0 && _table[p + 1] == 0))
            ++p;
        if (p + 1 >= len)
            throw std::runtime_error(InvalidLength(length));
        pos = p + 2;
    }
    throw std::runtime_error("Cannot find structure type = " + std::to_string(unsigned(type)) +
                             " in SMBIOS Structure Table.");
}

std::wstring SmbiosReader::GetSystemUuid()
{
    const uint8_t* s = FindStructure(1);
    // A length of at least 25 keeps bytes 8 through 23, read below, inside the structure.
    if (s[1] < 25)
        throw std::runtime_error("Old version SMBIOS, doesn't contain system uuid.");
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    // The 16 bytes print in stored order as 32 lower-case hex digits, a dash after bytes 3, 5, 7
    // and 9 giving groups of 8-4-4-4-12 digits.
    for (int i = 0; i < 16; ++i) {
        const uint8_t b = s[8 + i];
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            text.push_back(L'-');
    }
    return text;
}

// ---------------------------------------------------------------- users

UserEntry LookUpUser(uid_t uid)
{
    // 16384 bytes is used when sysconf gives no limit.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry;
    passwd* result = nullptr;
    int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    // The buffer doubles on ERANGE, 16384, 32768 and so on, until it reaches 1 << 20 bytes; the
    // last return code ends up in error.
    while (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    }
    UserEntry user;
    user.error = rc;
    // rc 0 with a null result means the database has no entry for uid.
    user.found = rc == 0 && result != nullptr;
    if (user.found) {
        user.name = result->pw_name;
        user.gid = result->pw_gid;
        if (result->pw_dir)
            user.home = result->pw_dir;
    }
    return user;
}

uid_t GetUserIdByName(const char* name)
{
    std::string failure;
    uid_t uid = 0;
    if (name == nullptr) {
        failure = "name == nullptr";
    } else {
        // One attempt with the sysconf size; an error and a missing user give the same message.
        const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        if (size == -1) {
            failure = "Cannot get _SC_GETPW_R_SIZE_MAX";
        } else {
            std::vector<char> buffer(static_cast<size_t>(size));
            passwd entry;
            passwd* result = nullptr;
            if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
                failure = "getpwname_r function failed";
            else
                uid = result->pw_uid;
        }
    }
    if (!failure.empty()) {
        std::string text = "Unable to retrueve UID for the user";
        if (name != nullptr)
            text += std::string(" ") + name;
        throw std::runtime_error(text + ": " + failure);
    }
    return uid;
}

void SwitchUserAndGroup(uid_t uid, gid_t gid)
{
    // The group is set before the user because once setuid drops root the process can no longer
    // change its groups.
    if (setgid(gid) != 0)
        throw std::runtime_error("Cannot switch group to " + std::to_string(gid) + ": " + ErrorText(errno));
    // The user's supplementary groups replace those of the caller.
    const UserEntry user = LookUpUser(uid);
    // initgroups needs a user name; without a password entry only gid is kept as the supplementary
    // group.
    const int groupsRc = user.found ? initgroups(user.name.c_str(), gid) : setgroups(1, &gid);
    if (groupsRc != 0)
        throw std::runtime_error("Cannot switch group to " + std::to_string(gid) + ": " + ErrorText(errno));
    if (setuid(uid) != 0)
        throw std::runtime_error("Cannot switch user to " + std::to_string(uid) + ": " + ErrorText(errno));
}

void SetFileOwner(const std::string& path, uid_t uid, gid_t gid)
{
    // chown follows symbolic links, so a link's target changes owner.
    if (chown(path.c_str(), uid, gid) != 0)
        throw std::runtime_error("Cannot set user (id " + std::to_string(uid) + " " + std::to_string(gid) +
                                 ") as owner of file " + path + ": " + ErrorText(errno));
}
