// Symbol export for the vlxmlrpc shared library (libvlxmlrpc.so on Linux,
// vlxmlrpc.dll on Windows).
//
// Only declarations marked VLX_API (classes, functions and variables of the
// public API) are exported. On Linux the library is compiled with hidden
// visibility and VLX_API makes a symbol visible. On Windows VLX_API is
// dllexport while the library itself is compiled (VLXMLRPC_BUILDING) and
// empty for programs that include the headers: GCC's import library and
// auto-import resolve functions, data and vtables of the DLL, and the static
// archive that the tests link needs no import at all.
//
// The i686 DLL exports no C++ at all (VLXMLRPC_NO_CXX_EXPORTS): there
// GCC unwinds with DWARF tables and every module carries its own static
// libgcc, so an exception thrown inside the DLL could never be caught by the
// program that called it. C++ programs on i686 link the toolkit archive
// (libvlxmlrpc_toolkit.a) instead; see the README.
//
// The C functions that the host calls are marked VLX_CAPI instead. On Linux
// that is the same as VLX_API; on Windows the module definition file
// (bridge/vlxmlrpc.def) exports them, because a dllexport of a C name with a
// leading underscore would be decorated differently on i686 and x86_64, while
// the host needs the same exact names on both.
#pragma once

#if defined(_WIN32)
#if defined(VLXMLRPC_BUILDING) && !defined(VLXMLRPC_NO_CXX_EXPORTS)
#define VLX_API __declspec(dllexport)
#else
#define VLX_API
#endif
#define VLX_HIDDEN
#define VLX_CAPI
// The host's calling convention for the exports and its callback: cdecl, as
// the 32-bit host expects (x86_64 has one convention, which cdecl names).
#define VLX_CDECL __cdecl
#elif defined(__GNUC__)
#define VLX_API __attribute__((visibility("default")))
#define VLX_HIDDEN __attribute__((visibility("hidden")))
#define VLX_CAPI VLX_API
#define VLX_CDECL
#else
#define VLX_API
#define VLX_HIDDEN
#define VLX_CAPI
#define VLX_CDECL
#endif

#ifdef __cplusplus
#define VLX_EXTERN_C extern "C"
#else
#define VLX_EXTERN_C
#endif
