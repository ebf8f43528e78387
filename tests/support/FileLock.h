// An exclusive lock shared by every process of the machine, for tests that
// use something of the user's that no temporary folder can stand in for.
#pragma once

#include <string>

namespace testsupport
{
// Locks "$TMPDIR/<name>.lock" (else /tmp) with flock; waits at most timeoutMs,
// then throws std::runtime_error. Released with the object. The default bound
// is a safety net for a holder that is stuck: on a busy machine several tests
// may be queued for the lock, each for a minute or more.
class FileLock
{
public:
    explicit FileLock(const std::string& name, int timeoutMs = 480000);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int _fd = -1;
};

// The importer keeps accepted and seen server certificates in the real user's
// home folder, one file per host name; every test whose importer speaks TLS to
// 127.0.0.1 holds this lock for the whole run.
inline const char* const kCertificatePinLock = "tidewarden-importer-test-pins";

// The home folder the importer takes: the password database, else HOME.
std::string ImporterHome();
// Removes the pin the importer writes for the local server (127.0.0.1).
void RemoveLocalServerPin();
} // namespace testsupport
