// Symbol visibility for libvlxmlrpc.so.
//
// The library is compiled with hidden visibility by default; only declarations
// marked VLX_API (classes, functions and variables of the public API) are
// exported. The same macro is used when the code is built into the static
// archive that the tests link, where it has no effect on linking.
#pragma once

#if defined(__GNUC__)
#define VLX_API __attribute__((visibility("default")))
#define VLX_HIDDEN __attribute__((visibility("hidden")))
#else
#define VLX_API
#define VLX_HIDDEN
#endif

#ifdef __cplusplus
#define VLX_EXTERN_C extern "C"
#else
#define VLX_EXTERN_C
#endif
