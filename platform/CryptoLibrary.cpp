#include "platform/CryptoLibrary.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vlx {

#if defined(_WIN32)
namespace {

// True while the process is ending: then the other threads have been killed,
// perhaps holding OpenSSL's locks, and the system takes the memory back
// anyway. ntdll's RtlDllShutdownInProgress tells; false when it is missing.
bool ProcessEnding() noexcept {
    using TShutdownInProgress = BOOLEAN(WINAPI*)();
    static const TShutdownInProgress query = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr
                   ? nullptr
                   : reinterpret_cast<TShutdownInProgress>(reinterpret_cast<void (*)()>(
                         GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
    }();
    return query != nullptr && query() != 0;
}

// The fiber-local slot's value is the id of the thread that set it. When the
// thread ends, Windows calls this with that value on that thread. It is also
// called when the slot is freed, on the freeing thread, for every thread's
// value: only the calling thread's own state may be stopped.
void WINAPI OnThreadEnd(void* value) {
    if (static_cast<DWORD>(reinterpret_cast<uintptr_t>(value)) == GetCurrentThreadId() &&
        !ProcessEnding())
        OPENSSL_thread_stop();
}

DWORD ThreadEndSlot() noexcept {
    static const DWORD slot = [] {
        ProcessEnding();  // resolved now, not while a thread ends
        // The callback lives in this module: pin it, so that a FreeLibrary
        // cannot unmap the code that ending threads will still call.
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(
                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&OnThreadEnd)), &self))
            return DWORD{FLS_OUT_OF_INDEXES};
        return FlsAlloc(&OnThreadEnd);
    }();
    return slot;
}

}  // namespace

void UsingCryptoOnThisThread() noexcept {
    const DWORD slot = ThreadEndSlot();
    if (slot == FLS_OUT_OF_INDEXES || FlsGetValue(slot) != nullptr) return;
    FlsSetValue(slot, reinterpret_cast<void*>(static_cast<uintptr_t>(GetCurrentThreadId())));
}
#else
void UsingCryptoOnThisThread() noexcept {}
#endif

void InitCryptoLibrary() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        uint64_t options = OPENSSL_INIT_NO_ATEXIT;
#if defined(_WIN32)
        options |= OPENSSL_INIT_NO_LOAD_CONFIG;
#endif
        // The first initialisation decides: later ones (curl's included)
        // neither register the clean-up nor load a configuration.
        OPENSSL_init_crypto(options, nullptr);
        OPENSSL_init_ssl(options, nullptr);
    });
    UsingCryptoOnThisThread();
}

}  // namespace vlx
