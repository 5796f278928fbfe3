// The sockets that the HTTP listener handles itself: the listening socket,
// made by the library so that a failure to bind reports its real reason and
// port 0 can be resolved, and second handles of connections, which can be
// shut down from another thread.
#pragma once

#include <cstdint>
#include <string>

namespace vlx {

// A socket as the operating system numbers it (a descriptor on POSIX, a
// SOCKET on Windows), wide enough for either.
using TSocketHandle = intptr_t;
inline constexpr TSocketHandle InvalidSocketHandle = -1;

// A socket bound to every address on port (0: any free port) and listening.
// It is dual-stack where the system offers IPv6, else IPv4 only.
struct TListenSocket {
    TSocketHandle Handle = InvalidSocketHandle;
    bool DualStack = false;
    int32_t Port = 0;  // the port actually bound
};

// Opens the socket; on failure returns false and sets reason to the system's
// text for the error, closing whatever was opened.
bool OpenListenSocket(int32_t port, TListenSocket& socket, std::string& reason);

// Closes a socket; InvalidSocketHandle is ignored.
void CloseSocketHandle(TSocketHandle handle) noexcept;

// A second handle of the same socket, not inherited by programs the process
// starts, or InvalidSocketHandle when the system refuses one. Each handle is
// closed on its own; the connection lives while either is open.
TSocketHandle DuplicateSocketHandle(TSocketHandle handle) noexcept;

// Shuts the connection down in both directions: the peer sees its end, and
// reads and writes waiting on any handle of the socket return.
void ShutdownSocketHandle(TSocketHandle handle) noexcept;

}  // namespace vlx
