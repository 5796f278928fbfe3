/* A minimal badge-station host: it links libvlxmlrpc.so, answers GetCount,
 * GetCurrent, IsBusy and Exit from static data, and refuses every other
 * command with error 43 ("Feature not available in this version").
 *
 *   minimal_host [PORT [KEY]]      (defaults: 8080 and "ChangeMe")
 *   vlrpc --url http://127.0.0.1:8080/ --key ChangeMe GetCount
 *
 * It stops on Ctrl-C, SIGTERM (on Windows: Ctrl-C, Ctrl-Break, closing the
 * console) or the Exit method. The same source builds against vlxmlrpc.dll. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <unistd.h>
#endif

#include "bridge/server.h"

/* Answers stay valid after the callback returns: they are static. */
static char* countNames[] = {"Current", "Selected", "Total"};
static char* countValues[] = {"1", "1", "1"};
static TNameValueList countAnswer = {3, countNames, countValues};

static char* recordNames[] = {"Datakey", "FirstName", "LastName"};
static char* recordValues[] = {"D0001", "Ada", "Example"};
static TNameValueList recordAnswer = {3, recordNames, recordValues};

static vlx_bool8 busyAnswer = 0;

#ifdef _WIN32
/* Set to end the program: by Exit and by the console's control handler. */
static HANDLE wakeUp;

static void stopServing(void) {
    SetEvent(wakeUp);
}

static BOOL WINAPI onControl(DWORD type) {
    (void)type;
    stopServing();
    return TRUE;
}
#else
/* Written to end the program: by Exit and by the signal handler. */
static int wakeUp[2];

static void stopServing(void) {
    char byte = 0;
    if (write(wakeUp[1], &byte, 1) < 0) { /* the pipe is full: a stop is already on its way */
    }
}

static void onSignal(int signo) {
    (void)signo;
    stopServing();
}
#endif

/* Called on the server's threads with the command code (1 to 53) and the
 * data slot; returns 0 for success or an error code 1 to 43. */
static int32_t onCommand(int32_t command, void** slot) {
    switch (command) {
        case 1: /* IsBusy: an 8-bit boolean */
            *slot = &busyAnswer;
            return 0;
        case 6: /* GetCurrent: a name/value list */
            *slot = &recordAnswer;
            return 0;
        case 7: /* GetCount */
            *slot = &countAnswer;
            return 0;
        case 30: /* Exit: answers true, then the main thread closes down */
            stopServing();
            return 0;
        default:
            return 43;
    }
}

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 8080;
    const char* key = argc > 2 ? argv[2] : "ChangeMe";

#ifdef _WIN32
    wakeUp = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (wakeUp == NULL) return 1;
    SetConsoleCtrlHandler(onControl, TRUE);
#else
    if (pipe(wakeUp) != 0) return 1;
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
#endif

    _createXMLServer();
    if (_XMLServer == NULL) return 1;
    _setXMLServerCallBack(onCommand);
    _setXMLAccessKey(key);
    _setXMLServerPort(port);
    _setXMLServerStatus(1);
    if (!_getXMLServerStatus()) {
        fprintf(stderr, "minimal_host: cannot listen on port %d\n", port);
        _closeXMLServer();
        return 1;
    }
    printf("minimal_host: listening on port %d\n", _getXMLServerPort());
    fflush(stdout);

#ifdef _WIN32
    WaitForSingleObject(wakeUp, INFINITE);
#else
    char byte;
    while (read(wakeUp[0], &byte, 1) < 0 && errno == EINTR) {
    }
#endif

    _closeXMLServer(); /* waits for the calls in progress, Exit's answer too */
    printf("minimal_host: stopped\n");
    return 0;
}
