/*
 * Binds a loopback TCP socket and never calls listen, so connections to its port are refused. Port
 * 0 lets the kernel choose, and getsockname reads the chosen port back. The destructor closes the
 * socket.
 */
#include "tests/support/ClosedPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport
{
ClosedPort::ClosedPort() : ClosedPort(0)
{
}

ClosedPort::ClosedPort(int port)
{
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Connections the ended server closed may linger in TIME_WAIT on the port.
    const int on = 1;
    // Reuse is asked for only for an explicit port, so the bind can succeed despite lingering
    // TIME_WAIT connections.
    if (port != 0)
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    // errno is saved before close can change it, and the descriptor is closed here because a
    // throwing constructor never runs the destructor.
    if (bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        const int error = errno;
        close(_fd);
        throw std::runtime_error(std::string("bind: ") + std::strerror(error));
    }
    // No other socket may share the port from now on.
    const int off = 0;
    setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off));
    _port = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort()
{
    close(_fd);
}
} // namespace testsupport
