/* A Windows test host that misbehaves as real hosts do, to show that the DLL
 * survives it. It loads vlxmlrpc.dll by name (LoadLibraryA, every export by
 * its exact name), and its main thread owns a window, as a host's UI thread
 * does. A script drives it over loopback through XML-RPC and over standard
 * input with one command a line, run on the main thread:
 *
 *   create | close | on | off | status | quit
 *   fault none|av|raise|cxx|fpu  what GetCount's callback does: answer,
 *                             write through a null pointer, RaiseException
 *                             with 0xE0424242, or with 0xE06D7363 (the code
 *                             of a Microsoft C++ throw), or change the x87
 *                             control word and MXCSR, then write through a
 *                             null pointer. Its answer carries the control
 *                             word and MXCSR it found on entry.
 *   callback cdecl|stdcall    register the callback in that convention
 *   send                      GetFields's callback SendMessage's the main
 *                             thread's window (its window procedure also
 *                             calls _closeXMLServer and _setXMLServerStatus,
 *                             which must do nothing while the DLL waits)
 *   free | load               FreeLibrary / LoadLibraryA of the DLL
 *
 * Every command answers one line "ok loaded=L server=S status=S port=P
 * sent=N" (only "ok loaded=0" while the DLL is not loaded; the exports are
 * not called then). Lines "event ..." come from the callback's threads.
 *
 *   guard_host DLL PORT KEY */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct NameValueList {
    int32_t count;
    char** names;
    char** values;
} NameValueList;

typedef int32_t(__cdecl* HostCallback)(int32_t command, void** slot);
typedef void(__cdecl* VoidFn)(void);
typedef void(__cdecl* SetCallbackFn)(HostCallback);
typedef uint8_t(__cdecl* GetStatusFn)(void);
typedef void(__cdecl* SetStatusFn)(uint8_t);
typedef int32_t(__cdecl* GetPortFn)(void);
typedef void(__cdecl* SetPortFn)(int32_t);
typedef void(__cdecl* SetKeyFn)(const char*);

static const char* dllPath;
static HMODULE dll;
static int held; /* this host holds a reference from LoadLibraryA */
static VoidFn createXMLServer, closeXMLServer;
static SetCallbackFn setXMLServerCallBack;
static GetStatusFn getXMLServerStatus;
static SetStatusFn setXMLServerStatus;
static GetPortFn getXMLServerPort;
static SetPortFn setXMLServerPort;
static SetKeyFn setXMLAccessKey;
static void** xmlServer;

static HWND window;
static volatile LONG fault;         /* 0 none, 1 av, 2 raise, 3 cxx */
static volatile LONG sendMode;      /* GetFields SendMessage's the window */
static volatile LONG sent;          /* messages the window procedure received */
static volatile LONG nestedChanged; /* a nested export call changed something */

static CRITICAL_SECTION outLock;
static void event(const char* text) {
    EnterCriticalSection(&outLock);
    printf("event %s\n", text);
    fflush(stdout);
    LeaveCriticalSection(&outLock);
}

static char* countNames[] = {"Current", "Selected", "Total", "ControlWord", "MXCSR"};
static char controlWord[16], mxcsr[16];
static char* countValues[] = {"3", "1", "42", controlWord, mxcsr};
static NameValueList countAnswer = {5, countNames, countValues};

static void write_through_null(void) {
    volatile int* volatile nowhere = NULL;
    *nowhere = 1;
}
static char* fieldNames[] = {"Datakey", "Sent"};
static char fieldSent[16];
static char* fieldValues[] = {"D0001", fieldSent};
static NameValueList fieldAnswer = {2, fieldNames, fieldValues};
static uint8_t busyAnswer = 1;

static int32_t answer(int32_t command, void** slot) {
    switch (command) {
        case 1: /* IsBusy */
            *slot = &busyAnswer;
            return 0;
        case 7: /* GetCount */ {
            unsigned short cw;
            unsigned int csr;
            __asm__ volatile("fnstcw %0" : "=m"(cw));
            __asm__ volatile("stmxcsr %0" : "=m"(csr));
            snprintf(controlWord, sizeof controlWord, "%04X", cw);
            snprintf(mxcsr, sizeof mxcsr, "%04X", csr);
            switch (fault) {
                case 1:
                    write_through_null();
                    break;
                case 2:
                    RaiseException(0xE0424242u, 0, 0, NULL);
                    break;
                case 3:
                    RaiseException(0xE06D7363u, EXCEPTION_NONCONTINUABLE, 0, NULL);
                    break;
                case 4: {
                    /* 24-bit precision, rounding down, the invalid-operation
                     * exception unmasked; SSE rounding up, all masked. */
                    const unsigned short changed = 0x047E;
                    const unsigned int changedCsr = 0x5F80;
                    __asm__ volatile("fldcw %0" : : "m"(changed));
                    __asm__ volatile("ldmxcsr %0" : : "m"(changedCsr));
                    write_through_null();
                    break;
                }
            }
            *slot = &countAnswer;
            return 0;
        }
        case 8: /* GetFields */
            if (sendMode) {
                event("sending");
                const LRESULT r = SendMessageA(window, WM_APP, 0, 0);
                snprintf(fieldSent, sizeof fieldSent, "%ld", (long)r);
            } else {
                strcpy(fieldSent, "0");
            }
            *slot = &fieldAnswer;
            return 0;
        default:
            return 43;
    }
}

static int32_t __cdecl on_command_cdecl(int32_t command, void** slot) {
    return answer(command, slot);
}

/* The convention several Windows languages give a callback by default: the
 * callee pops its arguments. */
static int32_t __stdcall on_command_stdcall(int32_t command, void** slot) {
    return answer(command, slot);
}

static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_APP) {
        const LONG n = InterlockedIncrement(&sent);
        /* The DLL is waiting inside _closeXMLServer or _setXMLServerStatus(0)
         * on this thread: calling them again from here must change nothing. */
        void* before = *xmlServer;
        closeXMLServer();
        setXMLServerStatus(1);
        if (*xmlServer != before) InterlockedExchange(&nestedChanged, 1);
        return 100 + n;
    }
    return DefWindowProcA(hwnd, message, w, l);
}

typedef void (*AnyFn)(void);

static AnyFn find(const char* name) {
    FARPROC p = GetProcAddress(dll, name);
    if (p == NULL) {
        fprintf(stderr, "guard_host: export %s not found\n", name);
        exit(3);
    }
    return (AnyFn)p;
}

static void load(void) {
    dll = LoadLibraryA(dllPath);
    if (dll == NULL) {
        fprintf(stderr, "guard_host: cannot load %s (%lu)\n", dllPath, GetLastError());
        exit(3);
    }
    held = 1;
    createXMLServer = (VoidFn)find("_createXMLServer");
    closeXMLServer = (VoidFn)find("_closeXMLServer");
    setXMLServerCallBack = (SetCallbackFn)find("_setXMLServerCallBack");
    getXMLServerStatus = (GetStatusFn)find("_getXMLServerStatus");
    setXMLServerStatus = (SetStatusFn)find("_setXMLServerStatus");
    getXMLServerPort = (GetPortFn)find("_getXMLServerPort");
    setXMLServerPort = (SetPortFn)find("_setXMLServerPort");
    setXMLAccessKey = (SetKeyFn)find("_setXMLAccessKey");
    xmlServer = (void**)(intptr_t)find("_XMLServer");
}

/* Whether the DLL is mapped at all, whoever holds it. */
static int loaded(void) {
    const char* name = strrchr(dllPath, '\\');
    return GetModuleHandleA(name != NULL ? name + 1 : dllPath) != NULL;
}

static void report(void) {
    EnterCriticalSection(&outLock);
    if (loaded())
        printf("ok loaded=1 server=%d status=%d port=%d sent=%ld nested=%ld\n", *xmlServer != NULL,
               getXMLServerStatus(), getXMLServerPort(), (long)sent, (long)nestedChanged);
    else
        printf("ok loaded=0\n");
    fflush(stdout);
    LeaveCriticalSection(&outLock);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: guard_host DLL PORT KEY\n");
        return 2;
    }
    InitializeCriticalSection(&outLock);
    dllPath = argv[1];

    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "vlxGuardHost";
    RegisterClassA(&wc);
    window =
        CreateWindowA("vlxGuardHost", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
    if (window == NULL) {
        fprintf(stderr, "guard_host: no window (%lu)\n", GetLastError());
        return 3;
    }

    load();
    createXMLServer();
    setXMLServerCallBack(on_command_cdecl);
    setXMLAccessKey(argv[3]);
    setXMLServerPort(atoi(argv[2]));
    setXMLServerStatus(1);
    report();

    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strcmp(line, "quit") == 0) break;
        if (strcmp(line, "load") == 0) {
            load();
        } else if (strcmp(line, "free") == 0) {
            if (held) FreeLibrary(dll);
            held = 0;
        } else if (strncmp(line, "fault ", 6) == 0) {
            const char* kind = line + 6;
            fault = strcmp(kind, "av") == 0      ? 1
                    : strcmp(kind, "raise") == 0 ? 2
                    : strcmp(kind, "cxx") == 0   ? 3
                    : strcmp(kind, "fpu") == 0   ? 4
                                                 : 0;
        } else if (strcmp(line, "send") == 0) {
            sendMode = 1;
        } else if (!loaded()) {
            /* Nothing of the DLL may be called now. */
        } else if (strcmp(line, "create") == 0) {
            createXMLServer();
        } else if (strcmp(line, "close") == 0) {
            closeXMLServer();
        } else if (strcmp(line, "on") == 0) {
            setXMLServerStatus(1);
        } else if (strcmp(line, "off") == 0) {
            setXMLServerStatus(0);
        } else if (strcmp(line, "callback cdecl") == 0) {
            setXMLServerCallBack(on_command_cdecl);
        } else if (strcmp(line, "callback stdcall") == 0) {
            /* What a host in another language hands over: the same two
             * arguments, the callee cleaning the stack. */
            setXMLServerCallBack((HostCallback)(AnyFn)on_command_stdcall);
        }
        report();
    }
    if (loaded()) closeXMLServer();
    if (held) FreeLibrary(dll);
    return 0;
}
