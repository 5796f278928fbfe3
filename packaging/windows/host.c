/* host.c: a minimal Windows host of vlxmlrpc.dll. It creates the server,
 * answers GetCount from its callback (every other command is refused with
 * error 43, "Feature not available in this version"), and serves until the
 * Exit method, Ctrl-C or Ctrl-Break.
 *
 *   host.exe [PORT [KEY]]     (defaults: port 8080 and a random key it prints)
 *
 * Build it with the files of this kit alone:
 *   mingw-w64: i686-w64-mingw32-gcc -Iinclude examples/host.c -Llib/x86 -lvlxmlrpc -o host.exe
 *   MSVC:      cl /Iinclude examples\host.c lib\x86\vlxmlrpc.lib
 * (x86_64 and lib/x64 for a 64-bit host), then put vlxmlrpc.dll of x86/
 * (or x64/) beside host.exe. */
#define _CRT_RAND_S /* rand_s, from the system's random source */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "vlxmlrpc.h"

/* Answers stay valid after the callback returns: they are static. */
static char* countNames[] = {"Current", "Selected", "Total"};
static char* countValues[] = {"1", "1", "3"};
static TNameValueList countAnswer = {3, countNames, countValues};

/* Set to end the program: by Exit and by the console's control handler. */
static HANDLE stop;

static BOOL WINAPI onControl(DWORD type) {
    (void)type;
    SetEvent(stop);
    return TRUE;
}

/* Called on the server's threads with the command code and the data slot;
 * returns 0 for success or an error code 1 to 43. */
static int32_t VLXMLRPC_CDECL onCommand(int32_t command, void** slot) {
    switch (command) {
        case 7: /* GetCount: a name/value list */
            *slot = &countAnswer;
            return 0;
        case 30: /* Exit: answers true, then the main thread closes down */
            SetEvent(stop);
            return 0;
        default:
            return 43;
    }
}

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 8080;
    char key[33];
    if (argc > 2) {
        snprintf(key, sizeof key, "%s", argv[2]);
    } else {
        /* 128 random bits as 32 hexadecimal digits. */
        for (int i = 0; i < 4; ++i) {
            unsigned int r = 0;
            if (rand_s(&r) != 0) return 1;
            snprintf(key + 8 * i, sizeof key - 8 * i, "%08x", r);
        }
    }

    stop = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (stop == NULL) return 1;
    SetConsoleCtrlHandler(onControl, TRUE);

    _createXMLServer();
    if (_XMLServer == NULL) return 1;
    _setXMLServerCallBack(onCommand);
    _setXMLAccessKey(key);
    _setXMLServerPort(port);
    _setXMLServerStatus(1);
    if (!_getXMLServerStatus()) {
        fprintf(stderr, "host: cannot listen on port %d\n", port);
        _closeXMLServer();
        return 1;
    }
    printf("host: listening on port %d with the key %s\n", (int)_getXMLServerPort(), key);
    fflush(stdout);

    WaitForSingleObject(stop, INFINITE);
    _closeXMLServer(); /* waits for the calls in progress, Exit's answer too */
    printf("host: stopped\n");
    return 0;
}
