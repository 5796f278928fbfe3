// The operations that every remote method of the host bridge shares: the
// error message table, the library-wide access key and host callback, the
// request list (flatten, look up, clear), the struct result, the host call
// and the image result.
//
// Threads: the access key and the host callback are replaced as a whole
// (a call sees the old or the new value, never a mixture) and read without a
// lock; everything else works on the calling request's own request list.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/server.h"
#include "platform/Export.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {

// Error codes the bridge raises itself.
inline constexpr int32_t kErrorNoSuchErrorCode = 33;
inline constexpr int32_t kErrorInvalidAccessKey = 42;
// The table holds the codes 0 to kLastErrorCode.
inline constexpr int32_t kLastErrorCode = 43;

// The fixed message of an error code 0 to 43 ("No Error" for 0); null for
// any other code.
const char* ErrorMessage(int64_t code) noexcept;

// The access key that every call presents in its member VLXMLRPCKey.
// SetAccessKey stores a copy; ClearAccessKey makes it empty.
void SetAccessKey(std::string_view key);
void ClearAccessKey() noexcept;
// True exactly when key equals the access key byte for byte (letter case
// included; the empty text equals an empty key). The time taken depends on
// the length of key only, never on the stored key. A null key is false.
bool KeyCheck(const char* key) noexcept;

// The host callback, null while none is registered.
void SetHostCallback(THostCallback callback) noexcept;
THostCallback HostCallback() noexcept;

// De-quotes a request value: a text that begins with a double quote becomes
// the characters up to the next single double quote, each pair of double
// quotes inside standing for one; what follows the closing quote is dropped.
// Unchanged: a text that does not begin with a double quote, the text of two
// double quotes alone, and a text whose opening quote is never closed.
std::string DeQuote(std::string_view text);

// The value of the first entry whose name equals name ignoring ASCII letter
// case, or null. Entries without a name are skipped.
const char* LookUp(const TNameValueList& list, std::string_view name) noexcept;

// Frees every name and value string and both arrays (all from the C heap) and
// sets count to 0. Null entries are skipped, so a list filled halfway clears.
void ClearList(TNameValueList& list) noexcept;

// Reads an error code as the C library's atol does (leading white space, an
// optional sign, the decimal digits that follow; 0 without digits), except
// that a number beyond the 64-bit range saturates instead of wrapping, so no
// long digit string can turn into a valid code.
int64_t ParseErrorCode(std::string_view text) noexcept;

// Flatten and check: clears list, then fills it with one entry per member of
// data in member order, name and de-quoted text copied to the C heap (each
// member's value read by its index, so members whose names differ only in
// letter case keep their own values), then checks the entry VLXMLRPCKey
// (name in any letter case) against the access key. Raises EXmlRpcError "Item
// is not a string type" for a member that is no string, before any key check;
// the list then holds the members read so far. Returns false after setting
// fault 42 "Invalid access key" on Return when the key is missing or wrong.
bool Flatten(TNameValueList& list, IRpcStruct& data, TRpcFunction& Return);

// The request list of one call, owned by the call: both arrays and every
// string in one block of the C heap, released with the object. List is what
// the host sees (count 0 and null arrays while empty).
class TRequestList {
public:
    TRequestList() noexcept = default;
    ~TRequestList() { std::free(FBlock); }
    TRequestList(const TRequestList&) = delete;
    TRequestList& operator=(const TRequestList&) = delete;

    TNameValueList List{};

private:
    friend bool Flatten(TRequestList& list, IRpcStruct& data, TRpcFunction& Return);
    void* FBlock = nullptr;
};

// Flatten and check into a call's own list, as above: every member read as a
// string first (raising "Item is not a string type" before anything is kept
// or the key is looked at), then names and de-quoted texts copied into one
// block, then the key checked (fault 42 on Return and false when it fails).
bool Flatten(TRequestList& list, IRpcStruct& data, TRpcFunction& Return);

// Adds to Return one struct with a string member per entry of answer, in list
// order; null names and values count as empty texts.
void StructResult(TRpcFunction& Return, const TNameValueList& answer);

// Calls the host callback with command and slot and returns its result.
// Raises Exception "No host callback is registered" when there is none. On
// Windows the callback runs behind the barrier of platform/GuardedCall.h: a
// structured exception it raises and leaves unhandled raises Exception "The
// host callback raised exception 0x<code>" (with the code's name when it is
// a well-known one, e.g. " (access violation)") once the callback's frames
// are unwound; a stdcall callback works as well as a cdecl one.
int32_t HostCall(int32_t command, void** slot);

// True on a thread that is inside the host callback right now.
bool InHostCallback() noexcept;

// Sets on Return the fault of a host error code r >= 1: the code with its
// table message, or for a code above 43 the code with "Unknown host error
// <r>".
void HostError(TRpcFunction& Return, int32_t code);

// True when the request asks for JPEG: ImageType equal to "JPG" ignoring
// ASCII letter case. Anything else, or no ImageType, means BMP.
bool WantsJpeg(const TNameValueList& request) noexcept;

// The image result: takes over the bitmap handle (deleting it once
// its pixels are copied) and adds to Return one base64 value (76-character
// lines, CR LF between) of its BMP file, or of its JPEG file when jpeg is set.
// Raises EImageError "Invalid bitmap handle" for 0 or a value that is not a
// live handle, and EJpegError "JPEG error #<code>" when the encoder fails;
// Return is unchanged then.
void ImageResult(TRpcFunction& Return, uint32_t handle, bool jpeg);

}  // namespace vlx
