// The message box of a failed creation without a visible window station (as
// in a service): the platform function must not show a box that nobody can
// close, but return at once and hand the message to the debugger output.
// The program moves itself into a window station of its own (created here,
// never visible), calls the function, and sees what OutputDebugStringA
// raised for a debugger through a vectored exception handler.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Dialogs.h"

namespace {

// DBG_PRINTEXCEPTION_C and its wide twin, which newer systems raise first.
constexpr DWORD kPrint = 0x40010006;
constexpr DWORD kPrintWide = 0x4001000A;

CRITICAL_SECTION gLock;
std::string gDebugOutput;

LONG CALLBACK SeeDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    const char* text = nullptr;
    if (r->ExceptionCode == kPrint && r->NumberParameters >= 2)
        text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
    else if (r->ExceptionCode == kPrintWide && r->NumberParameters >= 4)
        text = reinterpret_cast<const char*>(r->ExceptionInformation[3]);
    if (text != nullptr) {
        EnterCriticalSection(&gLock);
        gDebugOutput += text;
        LeaveCriticalSection(&gLock);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

bool Visible(HWINSTA station) {
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    return GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
}

// A box that blocked would never return: the program ends with a failure.
DWORD WINAPI Deadline(void*) {
    Sleep(20000);
    std::printf("FAIL: the message function did not return within 20 s\n");
    std::fflush(stdout);
    ExitProcess(1);
}

}  // namespace

int main() {
    InitializeCriticalSection(&gLock);
    int failures = 0;
    const auto check = [&](bool ok, const char* what) {
        std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
        if (!ok) ++failures;
    };
    check(Visible(GetProcessWindowStation()), "the program starts in a visible window station");

    HWINSTA original = GetProcessWindowStation();
    HWINSTA hidden = CreateWindowStationW(L"vlxmlrpc-test-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
    check(hidden != nullptr && !Visible(hidden), "a window station of its own is not visible");
    if (hidden == nullptr || !SetProcessWindowStation(hidden)) {
        std::printf("FAIL: cannot move into the hidden window station (%lu)\n", GetLastError());
        return 1;
    }
    AddVectoredExceptionHandler(1, SeeDebugOutput);
    CloseHandle(CreateThread(nullptr, 0, Deadline, nullptr, 0, nullptr));

    const DWORD start = GetTickCount();
    vlx::ShowErrorMessage("Cannot create the server:\r\nport table full");
    const DWORD took = GetTickCount() - start;
    check(took < 5000, "the function returned at once");
    EnterCriticalSection(&gLock);
    const std::string seen = gDebugOutput;
    LeaveCriticalSection(&gLock);
    check(seen == "vlxmlrpc: Error: Cannot create the server:  port table full\n",
          "the message went to the debugger output, line breaks as blanks");
    if (seen.empty())
        std::printf("  (nothing was written to the debugger output)\n");
    else
        std::printf("  debugger output: %s", seen.c_str());
    // Back home before the process ends: Wine's clean-up of a process that
    // ends in a window station without a desktop crashes.
    SetProcessWindowStation(original);
    CloseWindowStation(hidden);
    std::printf("winsta_test: %s\n", failures == 0 ? "PASS" : "FAIL");
    std::fflush(stdout);
    ExitProcess(failures == 0 ? 0 : 1);
}
