#include "bridge/dllmain.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/interface.h"
#include "platform/Exceptions.h"

namespace vlx {

namespace {

// Takes lock, first trying for a few microseconds without sleeping: the lock
// is held only for a host call and a copy of its answer, usually far shorter
// than putting a thread to sleep and waking it again (which, with many calls
// of one command, left connections waiting for their wake-up). The spin is
// bounded by time, not by a count: a pause instruction costs from a few to
// over a hundred cycles depending on the processor.
void TakeLock(std::unique_lock<std::mutex>& lock) {
    constexpr auto kSpin = std::chrono::microseconds(5);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int i = 0; i < 16; ++i) {
            if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
    lock.lock();
}

// A host's struct answer copied out of the host's storage: names and values
// one after the other, with the end of each.
struct TAnswerCopy {
    std::string Text;
    std::vector<size_t> Ends;

    void Take(const TNameValueList& answer) {
        Text.clear();
        Ends.clear();
        for (int32_t i = 0; i < answer.count; ++i) {
            const char* name = answer.names != nullptr ? answer.names[i] : nullptr;
            const char* value = answer.values != nullptr ? answer.values[i] : nullptr;
            if (name != nullptr) Text += name;
            Ends.push_back(Text.size());
            if (value != nullptr) Text += value;
            Ends.push_back(Text.size());
        }
    }

    // Adds the struct of string members, one per entry in order.
    void AddTo(TRpcFunction& Return) const {
        IRpcStructRef result = new TRpcStruct;
        size_t begin = 0;
        const std::string_view text = Text;
        for (size_t i = 0; i + 1 < Ends.size(); i += 2) {
            const std::string_view name = text.substr(begin, Ends[i] - begin);
            const std::string_view value = text.substr(Ends[i], Ends[i + 1] - Ends[i]);
            result->AddItem(name, value);
            begin = Ends[i + 1];
        }
        Return.AddItem(result);
    }
};

}  // namespace

bool RPCMethodBase::ReadRequest(TRpcResultList& List, TRequestList& request, TRpcFunction& Return) {
    const IRpcStructRef data = List.Items(0)->GetAsStruct();
    return Flatten(request, *data, Return);
}

void RPCMethodBase::RunHostCall(TRpcResultList& List, TRpcFunction& Return, int32_t command,
                                TSlotMode mode, TResultKind kind) {
    TRequestList request;
    if (!ReadRequest(List, request, Return)) return;
    const bool jpeg = kind == TResultKind::rkImage && WantsJpeg(request.List);

    void* slot = mode == TSlotMode::smRequestList ? &request.List : nullptr;
    // The host is entered with one command at a time; its answer stays valid
    // until that command's next call, so it is read before the lock goes
    // (an image's bitmap included: the result keeps its own reference to the
    // pixels, which later calls of the host do not change).
    std::unique_lock<std::mutex> lock(FLock, std::defer_lock);
    TakeLock(lock);
    const int32_t result = HostCall(command, &slot);
    if (result >= 1) {
        lock.unlock();
        HostError(Return, result);
        return;
    }
    if (kind == TResultKind::rkCommand) {
        lock.unlock();
        Return.AddItem(result == 0);
        return;
    }
    // A success without an answer: nothing to read. For an image the request
    // list left in the slot is no bitmap handle either.
    if (slot == nullptr || (kind == TResultKind::rkImage && slot == &request.List))
        throw Exception("The host answered without data");
    switch (kind) {
        case TResultKind::rkStruct: {
            TAnswerCopy copy;
            copy.Take(*static_cast<const TNameValueList*>(slot));
            lock.unlock();
            copy.AddTo(Return);
            break;
        }
        case TResultKind::rkInteger:
            Return.AddItem(*static_cast<const int32_t*>(slot));
            break;
        case TResultKind::rkSmallInteger:
            Return.AddItem(int32_t{*static_cast<const int8_t*>(slot)});
            break;
        case TResultKind::rkFlag:
            Return.AddItem(*static_cast<const uint8_t*>(slot) != 0);
            break;
        case TResultKind::rkImage:
            ImageResult(Return, *static_cast<const uint32_t*>(slot), jpeg);
            break;
        case TResultKind::rkCommand:
            break;
    }
}

}  // namespace vlx
