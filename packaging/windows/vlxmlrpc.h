/* vlxmlrpc.h: the host interface of vlxmlrpc.dll, for C and C++ hosts built
 * with mingw-w64 or MSVC. It stands alone: nothing of the library's source
 * tree is needed beside it.
 *
 * Link lib/x86 (32-bit hosts) or lib/x64 (64-bit hosts): vlxmlrpc.dll.a with
 * mingw-w64, vlxmlrpc.lib with MSVC; put vlxmlrpc.dll of x86/ or x64/ beside
 * the host's .exe. A program that links the static toolkit archive
 * (libvlxmlrpc_toolkit.a) instead of the DLL defines VLXMLRPC_STATIC before
 * including this header.
 *
 * Conventions, once for the whole header:
 * - Plain C, cdecl for the exports and the host callback alike, on x86 and
 *   x64; the DLL exports the names exactly as declared, leading underscore
 *   included.
 * - Booleans are 8-bit (vlx_bool8): 0 is false, any other value is true.
 *   Integers are 32-bit signed. Strings are NUL-terminated 8-bit strings in
 *   the host's code page.
 * - No C++ exception ever leaves a function of this header; a failure shows
 *   as the documented result.
 * - Memory: neither side frees the other's memory. Strings passed in are
 *   copied before the call returns. A name/value list that the library hands
 *   to the callback stays the library's (read it during the callback only);
 *   a list or value that the host leaves in the data slot stays the host's and
 *   must stay valid until the callback has returned. The one exception: a
 *   bitmap handle (HBITMAP) left for an image command passes to the library,
 *   which copies the pixels and deletes the handle with DeleteObject.
 * - Threads: the host calls the functions of this header from one thread at
 *   a time. The callback is entered on the server's connection threads,
 *   concurrently for different command codes, never twice at once for the
 *   same code.
 */
#ifndef VLXMLRPC_H
#define VLXMLRPC_H

#include <stdint.h>

#if defined(_WIN32) && !defined(VLXMLRPC_STATIC)
#define VLXMLRPC_IMPORT __declspec(dllimport)
#else
#define VLXMLRPC_IMPORT
#endif
#if defined(_WIN32)
#define VLXMLRPC_CDECL __cdecl
#else
#define VLXMLRPC_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An 8-bit boolean: 0 is false, anything else true. */
typedef uint8_t vlx_bool8;

/* The name/value list exchanged with the host, in natural C alignment:
 * count entries, values[i] belonging to names[i]. */
typedef struct TNameValueList {
    int32_t count;
    char** names;
    char** values;
} TNameValueList;

/* The host callback. command is the method's command code, 1 to 53; slot is
 * the address of the call's data slot. On entry *slot holds the address of
 * the request list (a TNameValueList) for the commands that pass it, else
 * null. Return 0 or a negative value for success, leaving in *slot the
 * address of the answer the command needs (a TNameValueList, an int32_t, an
 * int8_t, an 8-bit boolean or a uint32_t bitmap handle); or return an error
 * code 1 to 43, which the caller receives as a fault with that code. */
typedef int32_t(VLXMLRPC_CDECL* THostCallback)(int32_t command, void** slot);

/* The address of the one server object, null while there is none. Only the
 * functions below write it; the host may read it. */
VLXMLRPC_IMPORT extern void* _XMLServer;

/* Makes the server object (port 8080, introspection on, not listening, the
 * default access key) unless one exists. A failure shows the message in a
 * modal message box captioned "Error", and no server exists afterwards. */
VLXMLRPC_IMPORT void VLXMLRPC_CDECL _createXMLServer(void);

/* Switches the server off, waits until the calls in progress have been
 * answered, then destroys it and clears the access key; _XMLServer becomes
 * null last. Nothing without a server, and nothing when called from inside
 * the callback. */
VLXMLRPC_IMPORT void VLXMLRPC_CDECL _closeXMLServer(void);

/* Stores the host callback (null removes it). It outlives _closeXMLServer and
 * _createXMLServer. Without a server nothing is stored. */
VLXMLRPC_IMPORT void VLXMLRPC_CDECL _setXMLServerCallBack(THostCallback callback);

/* True while the server is listening; false without a server. */
VLXMLRPC_IMPORT vlx_bool8 VLXMLRPC_CDECL _getXMLServerStatus(void);

/* Switches the server on (nonzero) or off (0). Switching on listens on the
 * stored port; when that fails (port taken, or outside 1 to 65535) the status
 * stays false. Switching off waits for running calls. Nothing without a
 * server, and nothing when called from inside the callback. */
VLXMLRPC_IMPORT void VLXMLRPC_CDECL _setXMLServerStatus(vlx_bool8 on);

/* The stored listen port; -1 without a server. */
VLXMLRPC_IMPORT int32_t VLXMLRPC_CDECL _getXMLServerPort(void);

/* Stores the listen port, used at the next switch-on. Nothing without a
 * server. */
VLXMLRPC_IMPORT void VLXMLRPC_CDECL _setXMLServerPort(int32_t port);

/* Replaces the access key with a copy of key (null gives the empty key).
 * Every call must present it, byte for byte, in its member VLXMLRPCKey.
 * Nothing without a server. */
VLXMLRPC_IMPORT void VLXMLRPC_CDECL _setXMLAccessKey(const char* key);

#ifdef __cplusplus
}
#endif

#endif /* VLXMLRPC_H */
