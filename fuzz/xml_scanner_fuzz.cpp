// Scans arbitrary bytes with and without normalisation, and checks that
// every part lies inside the text, in order, and that the scan ends.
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
        }
    }
    return 0;
}
