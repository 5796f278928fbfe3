/* Loads vlxmlrpc.dll as a host does and reports what loading it did:
 *
 *   dll_load_probe DLLPATH PORT
 *
 * Prints "winsock-after-load <0|1>" (whether Winsock was started in the
 * process: loading must not start it, since that would run WSAStartup inside
 * DllMain), then creates the server, switches it on at PORT and prints
 * "serving <status>", and "winsock-after-start <0|1>"; closes the server and
 * frees the DLL. The exit status is 0 when every step could be made. */
#include <winsock2.h>
/* After winsock2.h. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

typedef void(__cdecl* PFvoid)(void);
typedef void(__cdecl* PFsetStatus)(uint8_t on);
typedef uint8_t(__cdecl* PFgetStatus)(void);
typedef void(__cdecl* PFsetPort)(int32_t port);

#define VLX_PROC(type, name) ((type)(void (*)(void))GetProcAddress(dll, name))

/* Whether the process has started Winsock: without WSAStartup a socket
 * cannot be made and the error says so. */
static int WinsockStarted(void) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return WSAGetLastError() == WSANOTINITIALISED ? 0 : -1;
    closesocket(s);
    return 1;
}

int main(int argc, char** argv) {
    HMODULE dll;
    PFvoid create, closeServer;
    PFsetStatus setStatus;
    PFgetStatus getStatus;
    PFsetPort setPort;
    if (argc != 3) {
        fprintf(stderr, "usage: dll_load_probe DLLPATH PORT\n");
        return 2;
    }
    if (WinsockStarted() != 0) {
        printf("winsock started before the DLL was loaded\n");
        return 1;
    }
    dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        printf("cannot load %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    printf("winsock-after-load %d\n", WinsockStarted());
    create = VLX_PROC(PFvoid, "_createXMLServer");
    closeServer = VLX_PROC(PFvoid, "_closeXMLServer");
    setStatus = VLX_PROC(PFsetStatus, "_setXMLServerStatus");
    getStatus = VLX_PROC(PFgetStatus, "_getXMLServerStatus");
    setPort = VLX_PROC(PFsetPort, "_setXMLServerPort");
    if (!create || !closeServer || !setStatus || !getStatus || !setPort) {
        printf("missing exports\n");
        return 1;
    }
    create();
    setPort(atoi(argv[2]));
    setStatus(1);
    printf("serving %d\n", getStatus());
    printf("winsock-after-start %d\n", WinsockStarted());
    fflush(stdout);
    closeServer();
    FreeLibrary(dll);
    return 0;
}
