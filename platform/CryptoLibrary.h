// OpenSSL's set-up as the library wants it, for the HTTP client and MD5.
//
// Internal to the library (not exported).
#pragma once

namespace vlx {

// Initialises OpenSSL once per process, before anything else of it is used:
// without a clean-up at process exit (by then the other threads of a Windows
// process have been killed, possibly holding OpenSSL's locks, so a clean-up
// could hang; the system takes the memory back anyway), and on Windows
// without reading any configuration file (a file that another user could
// plant would decide which code OpenSSL loads). Then marks the calling
// thread as a user of OpenSSL, see UsingCryptoOnThisThread. Never raises.
void InitCryptoLibrary() noexcept;

// On Windows, registers once per thread a hook that frees OpenSSL's state of
// the thread when the thread ends (OPENSSL_thread_stop): statically linked,
// OpenSSL has no other way of learning that a thread has gone, and each
// thread that made an HTTPS call would leave some KiB behind. The hook pins
// the module that holds it, so that it is never unloaded while a thread may
// still run it. Elsewhere OpenSSL frees a thread's state by itself. Never
// raises.
void UsingCryptoOnThisThread() noexcept;

}  // namespace vlx
