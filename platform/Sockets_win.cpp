// The listening socket over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h must come before windows.h.
#include <windows.h>

#include <mutex>

#include "platform/Sockets.h"
#include "platform/SystemError_win.h"

namespace vlx {
namespace {

std::string ReasonText(int code) {
    return SystemErrorText(static_cast<unsigned long>(code), "socket error");
}

// Winsock is started once for the process and left running: the HTTP layer
// and the client use it too, each with its own count of starts.
bool StartWinsock(std::string& reason) {
    static int result = -1;
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) reason = ReasonText(result);
    return result == 0;
}

}  // namespace

bool OpenListenSocket(int32_t port, TListenSocket& socket, std::string& reason) {
    if (!StartWinsock(reason)) return false;
    bool v6 = true;
    // Not inherited by processes the host starts.
    SOCKET s =
        WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        v6 = false;
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    }
    if (s == INVALID_SOCKET) {
        reason = ReasonText(WSAGetLastError());
        return false;
    }
    const auto fail = [&] {
        const int error = WSAGetLastError();
        closesocket(s);
        reason = ReasonText(error);
        return false;
    };
    // Neither SO_REUSEADDR nor SO_EXCLUSIVEADDRUSE. The first would let
    // another program bind the port while this one listens. The second also
    // refuses the bind while connections of an earlier listener on the port
    // linger in TIME_WAIT, so switching off and on again (how a host applies
    // a new port or recovers) would fail for minutes. Without either, Windows
    // (since Server 2003) refuses another account's bind to a port in use,
    // and rebinds at once after a close.
    const BOOL zero = FALSE;
    sockaddr_storage address{};
    int length;
    if (v6) {
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<u_short>(port));
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<u_short>(port));
        length = sizeof(sockaddr_in);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail();
    if (listen(s, SOMAXCONN) != 0) return fail();
    length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail();
    socket.Port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    socket.Handle = static_cast<TSocketHandle>(s);
    socket.DualStack = v6;
    return true;
}

void CloseSocketHandle(TSocketHandle handle) noexcept {
    if (handle != InvalidSocketHandle) closesocket(static_cast<SOCKET>(handle));
}

TSocketHandle DuplicateSocketHandle(TSocketHandle handle) noexcept {
    // A socket is duplicated for this very process through its protocol
    // information: the new SOCKET refers to the same connection.
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(static_cast<SOCKET>(handle), GetCurrentProcessId(), &info) != 0)
        return InvalidSocketHandle;
    const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &info, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return copy == INVALID_SOCKET ? InvalidSocketHandle : static_cast<TSocketHandle>(copy);
}

void ShutdownSocketHandle(TSocketHandle handle) noexcept {
    shutdown(static_cast<SOCKET>(handle), SD_BOTH);
}

}  // namespace vlx
