// TVariant: the variant form of a byte block, a value that is either empty or
// a one-dimensional array of bytes with its bounds.
//
// It stands in for an automation variant holding a byte array: StreamToVariant
// and VariantToStream (xmlrpc/XmlRpcUtils.h) convert between it and a stream.
// A plain value: copying copies the bytes. Not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Export.h"

namespace vlx {

// A variant operation on a variant of the wrong kind, e.g. reading the array
// of an empty variant: "Variant is not an array".
class VLX_API EVariantError : public Exception {
public:
    using Exception::Exception;
};

enum class TVariantKind : uint8_t { vkEmpty, vkByteArray };

class VLX_API TVariant {
public:
    // An empty variant (no array).
    TVariant() = default;
    // A byte array with the bounds lowBound .. lowBound + bytes.size() - 1.
    static TVariant ByteArray(std::vector<uint8_t> bytes, int32_t lowBound = 0) {
        TVariant v;
        v.FKind = TVariantKind::vkByteArray;
        v.FBytes = std::move(bytes);
        v.FLowBound = lowBound;
        return v;
    }

    TVariantKind Kind() const noexcept { return FKind; }
    bool IsArray() const noexcept { return FKind == TVariantKind::vkByteArray; }
    // The bounds and the elements of the array; each raises EVariantError
    // "Variant is not an array" for an empty variant.
    int32_t LowBound() const {
        CheckArray();
        return FLowBound;
    }
    int32_t HighBound() const {
        CheckArray();
        return FLowBound + static_cast<int32_t>(FBytes.size()) - 1;
    }
    const std::vector<uint8_t>& Bytes() const {
        CheckArray();
        return FBytes;
    }
    std::vector<uint8_t>& Bytes() {
        CheckArray();
        return FBytes;
    }

private:
    void CheckArray() const {
        if (FKind != TVariantKind::vkByteArray) throw EVariantError("Variant is not an array");
    }
    TVariantKind FKind = TVariantKind::vkEmpty;
    int32_t FLowBound = 0;
    std::vector<uint8_t> FBytes;
};

}  // namespace vlx
