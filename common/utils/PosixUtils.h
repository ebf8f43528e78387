// Small wrappers over POSIX facilities: an exclusive lock file, a read-only
// file mapping, the SMBIOS system UUID, user lookup and privilege switch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

// An exclusive flock on a file, created when missing (links are not followed).
class LockFile
{
public:
    explicit LockFile(const std::string& path);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Throws std::runtime_error on failure; does nothing when already locked.
    void Lock(bool wait);
    bool TryLock(bool wait);
    void Unlock();
    bool IsLocked() const { return _fd >= 0; }
    // For a process that inherited the object over fork: closes the descriptor
    // without unlocking, so the lock stays with the other process's descriptor
    // of the same open file, and the file stays.
    void Abandon();

private:
    std::string _path;
    int _fd = -1;
};

// A read-only mapping of a range of a file.
class MappedFile
{
public:
    explicit MappedFile(const char* path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Replaces the current mapping; returns the address of the byte at offset.
    const uint8_t* Map(int64_t offset, uint64_t length);
    // Bytes mapped from the returned address on.
    uint64_t MappedLength() const { return _requested; }

private:
    void Unmap();

    int _fd = -1;
    void* _address = nullptr;
    size_t _length = 0;
    uint64_t _requested = 0;
};

// Reads the system UUID from the SMBIOS tables of physical memory.
class SmbiosReader
{
public:
    // The memory device; tests pass an image file.
    explicit SmbiosReader(const std::string& device = "/dev/mem");
    ~SmbiosReader();

    void FindEntryPoint();
    const uint8_t* FindStructure(uint8_t type);
    std::wstring GetSystemUuid();

private:
    std::string _device;
    std::unique_ptr<MappedFile> _mem;
    const uint8_t* _table = nullptr;
    uint16_t _tableLength = 0;
};

// A user's entry in the password database, looked up by id.
struct UserEntry
{
    int error = 0;      // getpwuid_r's error; 0 when the lookup itself worked
    bool found = false; // false with error 0: the database has no such user
    std::string name;
    std::string home; // the entry's home folder, may be empty
    gid_t gid = 0;    // the user's group
};
UserEntry LookUpUser(uid_t uid);

// User id of a user name; throws std::runtime_error.
uid_t GetUserIdByName(const char* name);
// Sets the group, the user's supplementary groups, then the user id.
void SwitchUserAndGroup(uid_t uid, gid_t gid);
// Changes the owner and group of the file (links are followed); throws
// std::runtime_error.
void SetFileOwner(const std::string& path, uid_t uid, gid_t gid);
