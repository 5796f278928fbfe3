// Parses arbitrary bytes as a response, with and without FixEmptyStrings, with
// a parser reused across inputs and with a fresh one: both must reach the same
// outcome (nothing of an earlier parse carries over), any failure must be one
// of ours, and only a whole document (no zero byte, its root element closed)
// may give a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcClientParser.h"

namespace {

std::string Describe(const vlx::TRpcCustomItem& item);

std::string Describe(const vlx::TRpcCustomItem& item) {
    using namespace vlx;
    switch (item.GetDataType()) {
        case dtStruct: {
            const IRpcStructRef s = item.GetAsStruct();
            std::string out = "{";
            for (int32_t i = 0; i < s->Count(); ++i)
                out += s->GetKeyList().Strings(i) + "=" + Describe(*s->GetItems(i)) + ",";
            // The writer must cope with whatever the parser built.
            out += std::to_string(s->GetAsXML().size());
            return out + "}";
        }
        case dtArray: {
            const IRpcArrayRef a = item.GetAsArray();
            std::string out = "[";
            for (int32_t i = 0; i < a->Count(); ++i) out += Describe(*a->GetItems(i)) + ",";
            out += std::to_string(a->GetAsXML().size());
            return out + "]";
        }
        case dtString:
            return "s" + item.GetAsRawString();
        case dtBase64:
            return "b" + item.GetAsBase64Raw();
        case dtInteger:
            return "i" + std::to_string(item.GetAsInteger());
        case dtFloat:
            return "f" + vlx::FloatToStr(item.GetAsFloat());
        case dtBoolean:
            return item.GetAsBoolean() ? "T" : "F";
        case dtDateTime:
            return "d" + vlx::FloatToStr(item.GetAsDateTime());
        case dtError: {
            const auto& r = dynamic_cast<const vlx::TRpcResult&>(item);
            return "e" + std::to_string(r.GetErrorCode()) + r.GetErrorMsg();
        }
        default:
            return "n";
    }
}

std::string Outcome(vlx::TRpcClientParser& parser, std::string_view text, bool fix) {
    parser.FixEmptyStrings = fix;
    try {
        parser.Parse(text);
    } catch (const vlx::Exception& e) {
        return std::string("raise:") + e.what();
    }
    return Describe(*dynamic_cast<vlx::TRpcResult*>(parser.GetResult().get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static vlx::TRpcClientParser reused;
    vlx::TRpcClientParser fresh;
    for (const bool fix : {false, true}) {
        const std::string outcome = Outcome(reused, text, fix);
        if (outcome != Outcome(fresh, text, fix)) std::abort();
        // A text that holds a zero byte is no answer (600 when it is blank).
        if (text.find('\0') != std::string_view::npos && outcome.rfind("e601", 0) != 0 &&
            outcome.rfind("e600", 0) != 0)
            std::abort();
        // A whole document is the only way to a value.
        if (!fresh.WholeDocument() && outcome.rfind("raise:", 0) != 0 &&
            outcome.rfind("e600", 0) != 0 && outcome.rfind("e601", 0) != 0)
            std::abort();
    }
    return 0;
}
