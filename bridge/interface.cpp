#include "bridge/interface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "platform/Graphics.h"
#include "platform/SysUtils.h"

namespace vlx {

namespace {

// Indexed by error code. Codes 8 and 28 share their text on purpose.
constexpr const char* kErrorMessages[kLastErrorCode + 1] = {
    "No Error",
    "Server already has a command waiting to execute",
    "Database not open",
    "Record not found",
    "Non-numeric data in a numeric field",
    "No data for execution command",
    "Cannot find database",
    "Too many characters in field data",
    "Invalid template number",
    "No matching record",
    "Invalid data type",
    "No records selected",
    "File not found",
    "Already at first record",
    "Already at last record",
    "Record already exists",
    "Insert failed",
    "Key number outside range",
    "Server mode change failed",
    "Unable to switch focus",
    "Video capture not available",
    "Printing not available",
    "TWAIN not available",
    "Signature not available",
    "ODBC Data Source configuration error",
    "Counter Field Overflowed Fixed Length",
    "Bitmap Capture not available",
    "Index outside valid range",
    "Invalid template number",
    "Fingerprint capture not available",
    "Datakey missing from data",
    "One or more field names not found in database",
    "No pending command error status available",
    "No such error code found",
    "Update failed",
    "Invalid key found in ServerMode command",
    "Invalid data structure for Edit command",
    "Invalid image file type",
    "Double sided badge feature not available",
    "Unable to get photo, unknown type or file does not exist",
    "No signature file found",
    "No fingerprint file found",
    "Invalid access key",
    "Feature not available in this version",
};

// The key is read on connection threads and replaced on the host's thread.
// The lock is held only to copy or swap the counted reference; a reader then
// compares against its own reference to the whole string, so a replacement
// never changes bytes under a comparison.
std::mutex gAccessKeyLock;
std::shared_ptr<const std::string> gAccessKey = std::make_shared<const std::string>();

void StoreAccessKey(std::shared_ptr<const std::string> key) noexcept {
    {
        std::lock_guard<std::mutex> lock(gAccessKeyLock);
        gAccessKey.swap(key);
    }
    // The old key is released here, outside the lock.
}

std::shared_ptr<const std::string> LoadAccessKey() noexcept {
    std::lock_guard<std::mutex> lock(gAccessKeyLock);
    return gAccessKey;
}
std::atomic<THostCallback> gHostCallback{nullptr};

}  // namespace

const char* ErrorMessage(int64_t code) noexcept {
    if (code < 0 || code > kLastErrorCode) return nullptr;
    return kErrorMessages[code];
}

void SetAccessKey(std::string_view key) {
    StoreAccessKey(std::make_shared<const std::string>(key));
}

void ClearAccessKey() noexcept {
    // An empty string shared by all clears, so clearing allocates nothing.
    static const std::shared_ptr<const std::string> empty = std::make_shared<const std::string>();
    StoreAccessKey(empty);
}

bool KeyCheck(const char* key) noexcept {
    if (key == nullptr) return false;
    const std::shared_ptr<const std::string> stored = LoadAccessKey();
    const std::string_view expected = *stored;
    const std::string_view given = key;
    // Walks the whole given text whatever it meets, and reads the stored key
    // cyclically, so neither an early mismatch nor the stored length shows in
    // the time taken.
    unsigned diff = given.size() == expected.size() ? 0u : 1u;
    const size_t n = expected.size();
    for (size_t i = 0; i < given.size(); ++i) {
        const unsigned char e = n == 0 ? 0 : static_cast<unsigned char>(expected[i % n]);
        diff |= static_cast<unsigned char>(given[i]) ^ e;
    }
    return diff == 0;
}

void SetHostCallback(THostCallback callback) noexcept {
    gHostCallback.store(callback);
}

THostCallback HostCallback() noexcept {
    return gHostCallback.load();
}

std::string DeQuote(std::string_view text) {
    constexpr char q = '"';
    if (text.empty() || text.front() != q) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 1;
    while (i < text.size()) {
        if (text[i] != q) {
            out.push_back(text[i++]);
        } else if (i + 1 < text.size() && text[i + 1] == q) {
            out.push_back(q);
            i += 2;
        } else {
            // The closing quote. Nothing between the quotes keeps the text.
            if (i == 1) return std::string(text);
            return out;
        }
    }
    // The opening quote was never closed: the text is not a quoted text.
    return std::string(text);
}

const char* LookUp(const TNameValueList& list, std::string_view name) noexcept {
    if (list.names == nullptr || list.values == nullptr) return nullptr;
    for (int32_t i = 0; i < list.count; ++i) {
        const char* n = list.names[i];
        if (n != nullptr && SameText(n, name)) return list.values[i];
    }
    return nullptr;
}

void ClearList(TNameValueList& list) noexcept {
    if (list.names != nullptr || list.values != nullptr) {
        for (int32_t i = 0; i < list.count; ++i) {
            if (list.names != nullptr) std::free(list.names[i]);
            if (list.values != nullptr) std::free(list.values[i]);
        }
    }
    std::free(list.names);
    std::free(list.values);
    list.names = nullptr;
    list.values = nullptr;
    list.count = 0;
}

int64_t ParseErrorCode(std::string_view text) noexcept {
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr int64_t limit = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return negative ? -value : value;
}

namespace {

char* HeapCopy(std::string_view text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

bool Flatten(TNameValueList& list, IRpcStruct& data, TRpcFunction& Return) {
    ClearList(list);
    const int32_t n = data.Count();
    if (n > 0) {
        // calloc: entries not yet filled stay null, so a failure halfway
        // leaves a list that ClearList releases.
        list.names = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
        list.values = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
        if (list.names == nullptr || list.values == nullptr) {
            ClearList(list);
            throw std::bad_alloc();
        }
        list.count = n;
        const TStringList& keys = data.GetKeyList();
        for (int32_t i = 0; i < n; ++i) {
            list.names[i] = HeapCopy(keys.Strings(i));
            list.values[i] = HeapCopy(DeQuote(data.GetItems(i)->GetAsString()));
        }
    }
    if (!KeyCheck(LookUp(list, "VLXMLRPCKey"))) {
        Return.SetError(kErrorInvalidAccessKey, ErrorMessage(kErrorInvalidAccessKey));
        return false;
    }
    return true;
}

void StructResult(TRpcFunction& Return, const TNameValueList& answer) {
    IRpcStructRef result = new TRpcStruct;
    for (int32_t i = 0; i < answer.count; ++i) {
        const char* name = answer.names != nullptr ? answer.names[i] : nullptr;
        const char* value = answer.values != nullptr ? answer.values[i] : nullptr;
        result->AddItem(name != nullptr ? std::string_view(name) : std::string_view(),
                        value != nullptr ? std::string_view(value) : std::string_view());
    }
    Return.AddItem(result);
}

namespace {
thread_local bool tInHostCallback = false;
}  // namespace

int32_t HostCall(int32_t command, void** slot) {
    const THostCallback callback = HostCallback();
    if (callback == nullptr) throw Exception("No host callback is registered");
    struct TInside {
        TInside() noexcept { tInHostCallback = true; }
        ~TInside() { tInHostCallback = false; }
    } inside;
    return callback(command, slot);
}

bool InHostCallback() noexcept {
    return tInHostCallback;
}

void HostError(TRpcFunction& Return, int32_t code) {
    const char* message = ErrorMessage(code);
    if (message != nullptr)
        Return.SetError(code, message);
    else
        Return.SetError(code, Format("Unknown host error %d", code));
}

bool WantsJpeg(const TNameValueList& request) noexcept {
    const char* type = LookUp(request, "ImageType");
    return type != nullptr && SameText(type, "JPG");
}

void ImageResult(TRpcFunction& Return, uint32_t handle, bool jpeg) {
    TBitmap bitmap;
    bitmap.AssignHandle(handle);
    // The pixels are in memory now: the host's handle goes at once.
    bitmap.DeleteHandle();
    // The base64 text is written straight from the image, as the file would
    // be encoded, and moved into the result: no file buffer and no copy of
    // the text, since every fresh large block costs its page faults.
    std::string text;
    if (jpeg) {
        TJPEGImage image;
        image.Assign(bitmap);
        image.SaveToBase64(text, true);
    } else {
        bitmap.SaveToBase64(text, true);
    }
    Return.AddItemBase64Raw(std::move(text));
}

}  // namespace vlx
