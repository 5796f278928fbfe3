// A C++ program that uses the toolkit as the README tells programs to link
// it (i686: the toolkit archive; x86_64: the DLL's import library), and
// catches the errors the toolkit raises inside itself: a lookup of a missing
// struct member and a read of a string as a struct, both EXmlRpcError.
// Prints one line per case and exits 0 when each was caught with the
// toolkit's message.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "xmlrpc/XmlRpcTypes.h"

namespace {

int Failures = 0;

void Expect(const char* what, const char* message, const std::function<void()>& body) {
    try {
        body();
        std::printf("FAIL %s: nothing raised\n", what);
        ++Failures;
    } catch (const vlx::EXmlRpcError& e) {
        const bool ok = std::strcmp(e.what(), message) == 0;
        std::printf("%s %s: caught EXmlRpcError \"%s\"\n", ok ? "PASS" : "FAIL", what, e.what());
        if (!ok) ++Failures;
    } catch (const std::exception& e) {
        std::printf("FAIL %s: caught another exception \"%s\"\n", what, e.what());
        ++Failures;
    }
}

}  // namespace

int main() {
    using namespace vlx;
    IRpcStructRef record = new TRpcStruct;
    record->AddItem("Name", "Ada");
    Expect("missing member", "Key [Badge] not found", [&] { record->GetKeys("Badge"); });
    Expect("string read as a struct", "Item is not a struct type",
           [&] { record->GetKeys("Name")->GetAsStruct(); });
    std::printf("%s\n", Failures == 0 ? "toolkit_error: PASS" : "toolkit_error: FAIL");
    return Failures == 0 ? 0 : 1;
}
