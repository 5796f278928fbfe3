// Scans arbitrary bytes with and without normalisation, and checks that
// every part lies inside the text, in order, that the scan ends, and that
// the end of the root element is found however the scan is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/XmlScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static vlx::TXmlScanner reused;
    vlx::TXmlScanner fresh;
    for (vlx::TXmlScanner* scanner : {&reused, &fresh}) {
        for (const bool normalize : {false, true}) {
            scanner->LoadFromBuffer(text);
            scanner->Normalize = normalize;
            scanner->StartScan();
            const size_t length = scanner->Text().size();
            size_t parts = 0, last = 0;
            while (scanner->Scan()) {
                if (++parts > length) std::abort();
                if (scanner->CurStart() < last || scanner->CurFinal() > length ||
                    scanner->CurStart() > scanner->CurFinal())
                    std::abort();
                if (scanner->CurContent().size() > scanner->CurFinal() - scanner->CurStart())
                    std::abort();
                last = scanner->CurFinal();
            }
            // Where the root element closes does not depend on how far a
            // reader went before it scanned the rest.
            const bool closed = scanner->RootClosed();
            if (closed && !scanner->RootSeen()) std::abort();
            scanner->StartScan();
            for (size_t i = 0; i < parts / 2; ++i) scanner->Scan();
            if (scanner->RootClosesInTheRest() != closed) std::abort();
        }
    }
    return 0;
}
