/* The host interface of the library (libvlxmlrpc.so, vlxmlrpc.dll): the C
 * functions a badge-station host calls to serve its commands over XML-RPC, and the callback it
 * answers.
 *
 * Conventions, once for the whole header:
 * - Plain C, the platform's standard C calling convention, names exactly as
 *   declared (the leading underscore belongs to each name). On Windows that
 *   is cdecl (VLX_CDECL) for the exports and for the host callback alike, on
 *   i686 and x86_64; the DLL exports the names undecorated.
 * - Booleans are 8-bit (vlx_bool8): 0 is false, any other value is true.
 *   Integers are 32-bit signed. Strings are NUL-terminated 8-bit strings in
 *   the host's code page.
 * - Nothing crosses this boundary but C values: no C++ exception ever leaves
 *   a function of this header; a failure shows as the documented result.
 * - Memory: neither side frees the other's memory. Strings passed in are
 *   copied before the call returns. A name/value list that the library hands
 *   to the callback stays the library's (read it during the callback only);
 *   a list or value that the host leaves in the data slot stays the host's and
 *   must stay valid until the callback has returned. The one exception: a
 *   bitmap handle left for an image command passes to the library, which
 *   copies the pixels and deletes the handle (see platform/Bitmaps.h).
 * - Threads: the host calls the functions of this header from one thread at a
 *   time. The callback is entered on the server's connection threads,
 *   concurrently for different command codes, never twice at once for the
 *   same code.
 * - Windows: the callback may also be stdcall (the stack pointer is restored
 *   after it). A structured exception it leaves unhandled (an access
 *   violation, RaiseException) ends that call with fault 999 naming the
 *   code. While a server object exists the DLL keeps itself loaded, so a
 *   FreeLibrary before _closeXMLServer does not unmap the running server.
 *   Close and switch off never under the loader lock (DllMain, a TLS
 *   callback): the server's threads need it to end.
 */
#ifndef VLXMLRPC_BRIDGE_SERVER_H
#define VLXMLRPC_BRIDGE_SERVER_H

#include <stdint.h>

#include "platform/Bitmaps.h"
#include "platform/Export.h"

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
typedef int32_t(VLX_CDECL* THostCallback)(int32_t command, void** slot);

/* Importing a variable from a DLL: mingw's import library resolves it
 * without help, other Windows compilers need dllimport. */
#if defined(_WIN32) && !defined(__MINGW32__) && !defined(VLXMLRPC_BUILDING)
#define VLX_DATA_IMPORT __declspec(dllimport)
#else
#define VLX_DATA_IMPORT
#endif

/* The address of the one server object, null while there is none. Only the
 * functions below write it; the host may read it. */
VLX_CAPI VLX_DATA_IMPORT extern void* _XMLServer;

/* Makes the server object (port 8080, introspection on, not listening, the
 * default access key) unless one exists, in which case nothing changes. A
 * failure shows the message in a modal message box captioned "Error" with
 * one OK button (on Linux: the one line "Error: <message>" on standard
 * error; on Windows without a visible window station, as in a service, the
 * line "vlxmlrpc: Error: <message>" through OutputDebugStringA), and no
 * server exists afterwards. On Windows the new server object holds a
 * reference to the DLL until _closeXMLServer. */
VLX_CAPI void VLX_CDECL _createXMLServer(void);

/* Switches the server off, waits until the calls in progress have been
 * answered, then destroys it and clears the access key; _XMLServer becomes
 * null last, so a callback still running meanwhile finds the server in place.
 * Nothing without a server, and nothing when called from inside the callback
 * (it would wait for its own call). On Windows a calling thread that owns
 * windows dispatches the messages sent to it while it waits; a close or
 * switch from a window procedure run so does nothing. Last, it gives back
 * the DLL's reference to itself (see _createXMLServer). */
VLX_CAPI void VLX_CDECL _closeXMLServer(void);

/* Stores the host callback (null removes it). It outlives _closeXMLServer and
 * _createXMLServer. Without a server nothing is stored. Safe while calls run:
 * a call uses either the old or the new callback. */
VLX_CAPI void VLX_CDECL _setXMLServerCallBack(THostCallback callback);

/* True while the server is listening; false without a server. */
VLX_CAPI vlx_bool8 VLX_CDECL _getXMLServerStatus(void);

/* Switches the server on (nonzero) or off (0). Switching on listens on the
 * stored port; when that fails (port taken, or outside 1 to 65535) the status
 * stays false. Switching off waits for running calls (dispatching sent
 * messages, as _closeXMLServer does). Nothing without a server, and nothing
 * when called from inside the callback. */
VLX_CAPI void VLX_CDECL _setXMLServerStatus(vlx_bool8 on);

/* The stored listen port; -1 without a server. */
VLX_CAPI int32_t VLX_CDECL _getXMLServerPort(void);

/* Stores the listen port unchanged; it is used at the next switch-on, so a
 * listening server keeps its old port until it is switched off and on.
 * Nothing without a server. */
VLX_CAPI void VLX_CDECL _setXMLServerPort(int32_t port);

/* Replaces the access key with a copy of key (null gives the empty key).
 * Every call must present it, byte for byte, in its member VLXMLRPCKey. Safe
 * while calls run. Nothing without a server. */
VLX_CAPI void VLX_CDECL _setXMLAccessKey(const char* key);

#ifdef __cplusplus
}
#endif

#endif /* VLXMLRPC_BRIDGE_SERVER_H */
