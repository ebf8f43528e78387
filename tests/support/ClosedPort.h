// A loopback TCP port that nothing listens on, held for the object's life.
#pragma once

namespace testsupport
{
// A socket is bound to a free port of 127.0.0.1 but never listens: a connection
// to the port is refused at once, and no other program (another test's server
// started meanwhile) can take the port while the object lives.
class ClosedPort
{
public:
    ClosedPort();
    // Takes this port (a server that listened on it has ended); throws when
    // another socket holds it.
    explicit ClosedPort(int port);
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int Port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};
} // namespace testsupport
