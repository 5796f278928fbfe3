// The listening socket over POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Sockets.h"

namespace vlx {

// Fills in socket only after every step has succeeded, so a failed call leaves the caller's
// structure as it was.
bool OpenListenSocket(int32_t port, TListenSocket& socket, std::string& reason) {
    bool v6 = true;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        v6 = false;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    // The error number arrives by value, read before close, which may change errno.
    const auto fail = [&](int error) {
        ::close(fd);
        reason = std::strerror(error);
        return false;
    };
    // SO_REUSEADDR lets a new listener bind while connections of an earlier one linger in
    // TIME_WAIT; clearing IPV6_V6ONLY lets the IPv6 socket take IPv4 connections too.
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail(errno);
    if (::listen(fd, SOMAXCONN) != 0) return fail(errno);
    // getsockname reads length as the buffer's capacity and overwrites it, so it is reset from the
    // family's size to the whole storage.
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(errno);
    socket.Port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    socket.Handle = fd;
    socket.DualStack = v6;
    return true;
}

void CloseSocketHandle(TSocketHandle handle) noexcept {
    if (handle != InvalidSocketHandle) ::close(static_cast<int>(handle));
}

// The close-on-exec flag is set in the same call, leaving no moment in which a program started by
// another thread could inherit the copy.
TSocketHandle DuplicateSocketHandle(TSocketHandle handle) noexcept {
    const int fd = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? InvalidSocketHandle : fd;
}

// Acts on the connection, not the descriptor: each handle still has to be closed afterwards.
void ShutdownSocketHandle(TSocketHandle handle) noexcept {
    ::shutdown(static_cast<int>(handle), SHUT_RDWR);
}

}  // namespace vlx
