// The message box of a failed creation, under a real window system: the
// platform function shows a box captioned "Error" with the message and one
// OK button, and returns once OK is pressed. A second thread finds the box,
// checks it and presses OK.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Dialogs.h"

namespace {

struct TFound {
    std::string Text;
    int Buttons = 0;
    int OkButtons = 0;
    bool Pressed = false;
};

BOOL CALLBACK CountButton(HWND child, LPARAM param) {
    auto* found = reinterpret_cast<TFound*>(param);
    char cls[32] = {};
    GetClassNameA(child, cls, sizeof cls);
    if (_stricmp(cls, "Button") == 0 && IsWindowVisible(child)) {
        ++found->Buttons;
        if (GetDlgCtrlID(child) == IDOK) ++found->OkButtons;
    }
    return TRUE;
}

// Waits up to 20 s for the box, reads it and presses OK.
void Answer(TFound& found) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HWND box = nullptr;
    while (box == nullptr && std::chrono::steady_clock::now() < deadline) {
        box = FindWindowA("#32770", "Error");
        if (box == nullptr) Sleep(50);
    }
    if (box == nullptr) return;
    Sleep(100);  // let the box finish laying out its controls
    char text[512] = {};
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    found.Text = text;
    EnumChildWindows(box, CountButton, reinterpret_cast<LPARAM>(&found));
    found.Pressed = PostMessageA(box, WM_COMMAND, IDOK, 0) != 0;
}

}  // namespace

int main() {
    const char* const message = "Cannot create the server: port table full";
    TFound found;
    std::thread answerer([&] { Answer(found); });
    const auto start = std::chrono::steady_clock::now();
    vlx::ShowErrorMessage(message);
    const auto shown = std::chrono::steady_clock::now() - start;
    answerer.join();

    int failures = 0;
    const auto check = [&](bool ok, const char* what) {
        std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
        if (!ok) ++failures;
    };
    check(found.Pressed, "a window of class #32770 captioned \"Error\" appeared and took OK");
    check(found.Text == message, "the box shows the message");
    std::printf("      text: \"%s\"\n", found.Text.c_str());
    check(found.Buttons == 1 && found.OkButtons == 1, "the box has one button, OK");
    std::printf("      buttons: %d, OK buttons: %d\n", found.Buttons, found.OkButtons);
    // Returning only once OK was pressed: the box is modal, not fire-and-forget.
    check(shown >= std::chrono::milliseconds(100), "the call returned after the box was closed");
    check(FindWindowA("#32770", "Error") == nullptr, "the box is gone afterwards");
    return failures == 0 ? 0 : 1;
}
