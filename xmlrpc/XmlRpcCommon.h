// Text, date and stream codecs shared by the value model, the parsers and the
// client: entity escaping, ISO 8601 date text, empty-value repair and moving
// 8-bit text through streams; and the helpers of the client's answer cache:
// its directory, the age test of its files and the text form of their names.
//
// All functions work on 8-bit strings in the host's code page, keep no state
// and may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Classes.h"
#include "platform/DateUtils.h"
#include "platform/Export.h"
#include "platform/Md5.h"

namespace vlx {

// Replaces & < > " ' by &amp; &lt; &gt; &quot; &apos; (the ampersand first, so
// the entities written are not escaped again). Never fails.
VLX_API std::string EncodeEntities(std::string_view text);
// Appends EncodeEntities(text) to out.
VLX_API void EncodeEntitiesAppend(std::string& out, std::string_view text);

// The writers' text: 8-bit text of the value model appended to an XML
// document as UTF-8, its Windows-1252 bytes converted (bytes below 80 stay
// as they are, control characters included). A zero byte is written as the
// reference &#0;, since a raw one would end the document for the reader.
// AppendXmlText takes text already in the escaped form (a string item's
// stored text); AppendXmlEscaped escapes like EncodeEntities first (member
// names, method names, fault strings). The forms with head and tail append
// the markup around the text with it, in one growth of out. Never fail.
VLX_API void AppendXmlText(std::string& out, std::string_view text);
VLX_API void AppendXmlText(std::string& out, std::string_view head, std::string_view text,
                           std::string_view tail);
VLX_API void AppendXmlEscaped(std::string& out, std::string_view text);
VLX_API void AppendXmlEscaped(std::string& out, std::string_view head, std::string_view text,
                              std::string_view tail);

// Replaces exactly the five entities &lt; &gt; &quot; &apos; &amp; by their
// characters, letter case significant, undoing one level of escaping
// (&amp;lt; gives &lt;). Numeric references and other names stay as they are.
// DecodeEntities(EncodeEntities(s)) == s for every s. Never fails.
VLX_API std::string DecodeEntities(std::string_view text);

// The 17-character text yyyymmddThh:mm:ss of a date-time, with colons whatever
// time separator the locale names (the form every peer reads). The time of day is rounded to the
// nearest millisecond and then written without it (14:08:55.999 gives 14:08:55). Never fails: NaN
// gives the text of 0, and values before year 1 or after year 9999 give the first or last
// millisecond of that range.
VLX_API std::string DateTimeToISO(TDateTime value);
// Appends DateTimeToISO(value) to out.
VLX_API void DateTimeToISOAppend(std::string& out, TDateTime value);

// Reads an ISO 8601 date and time of day in the forms that XML-RPC peers
// write: the date basic or extended (19980717, 1998-07-17), "T", the time
// basic or extended (140855, 14:08:55), an optional fraction of a second
// after "." or "," (any number of digits, of which the milliseconds are kept,
// the rest dropped), and an optional time zone "Z", +hh, +hhmm or +hh:mm (or
// with "-"). Blanks and line breaks around the text are ignored. The value
// model has no time zone: the clock time is kept as written, whatever the
// zone. Raises EConvertError, whose message quotes the text and names the
// problem, for any other form ("it is not of the form 19980717T14:08:55
// ..."), and when the date (year 1..9999, Gregorian month lengths), the time
// (hour 0..23, minute and second 0..59) or the zone (hours 0..23, minutes
// 0..59) is out of range. Never reads past the text. A date before
// 1899-12-30 gives a negative value whose fraction still counts the time
// forward (see platform/DateUtils.h).
VLX_API TDateTime IsoToDateTime(std::string_view text);

// Rewrites the empty-value forms of a whole document, patterns matched
// regardless of letter case, in this order: <string></string>,
// <string></nil></string>, <string></null></string>, <string> </string> each
// become <string>[NULL]</string>; then <value></value>, <value></nil></value>,
// <value></null></value>, <value> </value> each become <value>[NULL]</value>.
// Nothing else is touched (<string/> and two blanks stay). Never fails.
VLX_API std::string FixEmptyString(std::string_view text);

// The whole content of the stream, read from its start whatever its position;
// the stream is left at its end. Passes on the stream's errors.
VLX_API std::string StreamToString(TStream& stream);

// Writes the bytes of text at the stream's current position (nothing for an
// empty text); the stream is not rewound. Passes on the stream's errors.
VLX_API void StringToStream(std::string_view text, TStream& stream);

// --- Cache helpers ---------------------------------------------------------

// The directory of the current user alone in which the answer cache lives,
// ending in the path separator (platform/FileSystem.h, UserTempDir). On
// POSIX systems: "vlxmlrpc-<uid>/" under $TMPDIR (or /tmp when it is unset
// or empty), created with mode 0700 when missing. Raises EFileError naming
// the directory when it cannot be created, or is a symbolic link, not a
// directory, not owned by the effective user or open to group or others.
// On Windows: "vlxmlrpc-<the user's SID>\" in the user's temporary folder,
// created with an access list that lets the user alone in; raises
// EFileError when it cannot be created, or is a link, not a directory, not
// owned by the user or open to other accounts (the system and the
// administrators aside), and when its name cannot be spelt in the ANSI code
// page (nor its short form). The cache itself names its files with
// Windows' wide functions and does not depend on that spelling.
VLX_API std::string GetTempDir();

// True when the file's last modification lies more than lifetime minutes in
// the past; the age is rounded to the nearest whole minute (a half to the
// even neighbour), so a file exactly lifetime minutes old is not expired and
// a file dated in the future never is. Raises EFileError with the operating
// system's reason when the file cannot be opened or dated (a missing file
// included).
VLX_API bool FileIsExpired(const std::string& fileName, int32_t lifetime);
// The rule of FileIsExpired for an age in milliseconds.
bool AgeIsExpired(int64_t milliseconds, int32_t lifetime) noexcept;

// The four words of the digest, word 0 first, each as upper-case hex digits
// with at least four digits (leading zeros up to four, no further), joined
// with nothing between: 16 to 32 characters.
VLX_API std::string Hash128AsHex(const THash128& digest);

}  // namespace vlx

#include "xmlrpc/XmlRpcUtils.h"
