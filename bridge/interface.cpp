#include "bridge/interface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/Base64.h"
#include "platform/Graphics.h"
#include "platform/GuardedCall.h"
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
// It is an immutable string behind an atomic pointer, read without a lock:
// a reader announces the key it reads in a hazard slot it holds for that
// check, and a replacement frees the old key only once no slot announces it.
const std::string kEmptyKey;
std::atomic<const std::string*> gAccessKey{&kEmptyKey};
std::mutex gAccessKeyWriter;  // one replacement at a time

// One reader's announcement. A reader takes a free slot for one check and
// gives it back afterwards; slots are never freed, so there are at most as
// many as checks have run at the same time. (No thread-local slot: on some
// platforms a thread-local object's destructor can run after its storage is
// gone, and connection threads end all the time.)
struct THazardSlot {
    std::atomic<const std::string*> Reading{nullptr};
    std::atomic<bool> Taken{false};
    THazardSlot* Next = nullptr;
};
std::atomic<THazardSlot*> gHazardSlots{nullptr};

THazardSlot& TakeHazardSlot() {
    for (THazardSlot* s = gHazardSlots.load(); s != nullptr; s = s->Next) {
        bool free = false;
        if (!s->Taken.load(std::memory_order_relaxed) &&
            s->Taken.compare_exchange_strong(free, true))
            return *s;
    }
    auto* slot = new THazardSlot;
    slot->Taken.store(true);
    slot->Next = gHazardSlots.load();
    while (!gHazardSlots.compare_exchange_weak(slot->Next, slot)) {
    }
    return *slot;
}

void GiveBackHazardSlot(THazardSlot& slot) noexcept {
    slot.Reading.store(nullptr, std::memory_order_release);
    slot.Taken.store(false, std::memory_order_release);
}

bool SameKey(std::string_view expected, std::string_view given) noexcept {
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

void StoreAccessKey(const std::string* key) noexcept {
    std::lock_guard<std::mutex> lock(gAccessKeyWriter);
    const std::string* old = gAccessKey.exchange(key);
    if (old == &kEmptyKey) return;
    // Readers announce a key and then check that it is still the current
    // one; once the exchange above is done, a reader that has not announced
    // the old key can no longer pick it up.
    for (THazardSlot* s = gHazardSlots.load(); s != nullptr; s = s->Next)
        while (s->Reading.load() == old) std::this_thread::yield();
    delete old;
}

std::atomic<THostCallback> gHostCallback{nullptr};

}  // namespace

const char* ErrorMessage(int64_t code) noexcept {
    if (code < 0 || code > kLastErrorCode) return nullptr;
    return kErrorMessages[code];
}

void SetAccessKey(std::string_view key) {
    StoreAccessKey(key.empty() ? &kEmptyKey : new const std::string(key));
}

void ClearAccessKey() noexcept {
    // The one empty key, so clearing allocates nothing.
    StoreAccessKey(&kEmptyKey);
}

bool KeyCheck(const char* key) noexcept {
    if (key == nullptr) return false;
    THazardSlot* slot;
    try {
        slot = &TakeHazardSlot();
    } catch (...) {
        return false;  // no memory for this thread's slot: refused, never let in
    }
    const std::string* stored = gAccessKey.load();
    for (;;) {
        slot->Reading.store(stored);
        const std::string* now = gAccessKey.load();
        if (now == stored) break;
        stored = now;
    }
    const bool same = SameKey(*stored, key);
    GiveBackHazardSlot(*slot);
    return same;
}

void SetHostCallback(THostCallback callback) noexcept {
    gHostCallback.store(callback);
}

THostCallback HostCallback() noexcept {
    return gHostCallback.load();
}

namespace {

// Writes the de-quoted text to out (room for text.size() bytes) and returns
// its length; the rules are those of DeQuote.
size_t DeQuoteInto(std::string_view text, char* out) noexcept {
    constexpr char q = '"';
    const auto unchanged = [&] {
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        return text.size();
    };
    if (text.empty() || text.front() != q) return unchanged();
    size_t n = 0;
    size_t i = 1;
    while (i < text.size()) {
        if (text[i] != q) {
            out[n++] = text[i++];
        } else if (i + 1 < text.size() && text[i + 1] == q) {
            out[n++] = q;
            i += 2;
        } else {
            // The closing quote. Nothing between the quotes keeps the text.
            if (i == 1) return unchanged();
            return n;
        }
    }
    // The opening quote was never closed: the text is not a quoted text.
    return unchanged();
}

}  // namespace

std::string DeQuote(std::string_view text) {
    std::string out(text.size(), '\0');
    out.resize(DeQuoteInto(text, out.data()));
    return out;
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

bool Flatten(TRequestList& list, IRpcStruct& data, TRpcFunction& Return) {
    const int32_t n = data.Count();
    if (n > 0) {
        // The texts are read first, so that a member that is no string
        // raises before anything is allocated for the host.
        std::vector<std::string> values;
        values.reserve(static_cast<size_t>(n));
        const TStringList& keys = data.GetKeyList();
        const size_t count = static_cast<size_t>(n);
        size_t bytes = 2 * count * sizeof(char*);
        for (int32_t i = 0; i < n; ++i) {
            values.push_back(data.GetItems(i)->GetAsString());
            bytes += keys.Strings(i).size() + 1 + values.back().size() + 1;
        }
        void* block = std::malloc(bytes);
        if (block == nullptr) throw std::bad_alloc();
        std::free(list.FBlock);
        list.FBlock = block;
        char** names = static_cast<char**>(block);
        char** texts = names + count;
        char* at = reinterpret_cast<char*>(texts + count);
        for (size_t i = 0; i < count; ++i) {
            const std::string& name = keys.Strings(static_cast<int32_t>(i));
            names[i] = at;
            if (!name.empty()) std::memcpy(at, name.data(), name.size());
            at += name.size();
            *at++ = '\0';
            texts[i] = at;
            at += DeQuoteInto(values[i], at);
            *at++ = '\0';
        }
        list.List = TNameValueList{n, names, texts};
        values.clear();
    }
    if (!KeyCheck(LookUp(list.List, "VLXMLRPCKey"))) {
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
    const TGuardedCall call = CallGuarded(callback, command, slot);
    if (call.Raised) {
        const char* name = ExceptionCodeName(call.Code);
        throw Exception(
            name != nullptr
                ? Format("The host callback raised exception 0x%08X (%s)", call.Code, name)
                : Format("The host callback raised exception 0x%08X", call.Code));
    }
    return call.Result;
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
    auto bitmap = std::make_shared<TBitmap>();
    bitmap->AssignHandle(handle);
    // The pixels are in memory now: the host's handle goes at once.
    bitmap->DeleteHandle();
    if (jpeg) {
        // Encoded now, so that an encoder error is this call's fault; the
        // file's base64 text is written from the encoder's blocks only as the
        // response is written, straight into its body, as the BMP's is.
        std::shared_ptr<const TJpegFile> file;
        {
            TJPEGImage image;
            image.Assign(*bitmap);
            file = image.Encode();
        }
        // The pixels (and a bitmap read in place) go at once.
        bitmap.reset();
        const size_t size = Base64EncodedSize(file->Size(), true);
        Return.AddItemBase64Source(
            {size, [file = std::move(file)](std::string& out) { file->AppendBase64(out, true); }});
        return;
    }
    // The BMP file's base64 text is written from the image only as the
    // response is written, straight into its body: the megabytes of text are
    // never held, copied or faulted in on their own. The image is kept with
    // the result until then (and with it the host's bitmap, where the image
    // reads a DIB section's bits in place).
    const size_t size = Base64EncodedSize(bitmap->BmpFileSize(), true);
    Return.AddItemBase64Source({size, [bitmap = std::move(bitmap)](std::string& out) {
                                    bitmap->SaveToBase64(out, true);
                                }});
}

}  // namespace vlx
