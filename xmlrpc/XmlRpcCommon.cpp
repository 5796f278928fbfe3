/*
 * Converts text between its plain form and the forms XML-RPC documents use: special characters to
 * entities and back, dates to ISO text and back, and empty value elements to a marked form. It
 * also copies text to and from streams and gives the answer cache its folder, its age test and the
 * hex text for its file names. The functions keep no state between calls and share only constant
 * tables. Encoders append to a string the caller owns, while the decoders build a new one. A date
 * text that cannot be read raises EConvertError quoting the text.
 */
#include "xmlrpc/XmlRpcCommon.h"

#include <cmath>
#include <cstring>

#include "platform/FileSystem.h"
#include "platform/SysUtils.h"
#include "platform/TextCodec.h"

namespace vlx {

namespace {

// The five characters EncodeEntities replaces.
struct SpecialTable {
    bool v[256]{};
    constexpr SpecialTable() { v['&'] = v['<'] = v['>'] = v['"'] = v['\''] = true; }
};
// Built at compile time and indexed by byte value, so the encoder decides on each character with
// one lookup.
constexpr SpecialTable kSpecial;

// Expects one of the five characters marked in SpecialTable: whatever the cases don't name comes
// out as the apostrophe entity. A character added to the table needs a case here too.
const char* EntityOf(char c) noexcept {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        default:
            return "&apos;";
    }
}

// Every pattern of FixEmptyString starts with '<'; compares ignoring ASCII case.
bool MatchesAt(std::string_view text, size_t pos, std::string_view pattern) noexcept {
    // The subtraction is unsigned, so pos must not lie beyond the end of text; the caller passes
    // the position of a '<' it has just found.
    return text.size() - pos >= pattern.size() &&
           SameText(text.substr(pos, pattern.size()), pattern);
}

// Replaces in one pass from left to right. The text from run up to i is unchanged and not yet
// copied; it is appended in one piece when a match is found. The replacement is not scanned again,
// so it may itself contain the pattern.
std::string ReplaceAllNoCase(std::string_view text, std::string_view pattern,
                             std::string_view replacement) {
    std::string out;
    out.reserve(text.size() + 16);
    size_t run = 0, i = 0;
    while (true) {
        const void* lt = std::memchr(text.data() + i, '<', text.size() - i);
        if (!lt) break;
        i = static_cast<size_t>(static_cast<const char*>(lt) - text.data());
        if (MatchesAt(text, i, pattern)) {
            out.append(text.substr(run, i - run));
            out.append(replacement);
            i += pattern.size();
            run = i;
        } else {
            ++i;
        }
    }
    // Copies what follows the last match, or the whole text when nothing matched.
    out.append(text.substr(run));
    return out;
}

constexpr bool IsSpaceOrLineBreak(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Quotes at most the first 40 bytes of a rejected date text.
std::string DateText(std::string_view text) {
    std::string q = "'";
    q.append(text.substr(0, 40));
    if (text.size() > 40) q += "...";
    q += '\'';
    return q;
}

// Never returns, so the checks in IsoToDateTime need no return of their own. The quoted text is
// the caller's, with the blanks that were trimmed for reading.
[[noreturn]] void RaiseBadDate(std::string_view text, const char* problem) {
    throw EConvertError(DateText(text) + " is not a valid date and time: " + problem);
}

// Reads the fields of an ISO 8601 date and time of day, one after the other.
struct TIsoReader {
    std::string_view Text;
    size_t At = 0;

    // Exactly n decimal digits.
    bool Digits(size_t n, int32_t& value) noexcept {
        // A failed read changes neither At nor value, even if some digits matched. IsoToDateTime
        // relies on this to try for one more digit and then go on at the same place.
        if (Text.size() - At < n) return false;
        int32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
            const char c = Text[At + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        value = v;
        At += n;
        return true;
    }
    bool Take(char c) noexcept {
        if (At >= Text.size() || Text[At] != c) return false;
        ++At;
        return true;
    }
    bool AtEnd() const noexcept { return At == Text.size(); }
};

}  // namespace

// Appends unchanged stretches whole and puts an entity between them. An ampersand that already
// begins an entity is encoded again, so a text must pass through here only once.
void EncodeEntitiesAppend(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    for (; p < end; ++p) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        if (!kSpecial.v[static_cast<unsigned char>(*p)]) continue;
        out.append(run, p);
        out.append(EntityOf(*p));
        run = p + 1;
    }
    out.append(run, end);
}

void AppendXmlText(std::string& out, std::string_view text) {
    AppendWin1252AsXmlUtf8(out, text);
}

void AppendXmlText(std::string& out, std::string_view head, std::string_view text,
                   std::string_view tail) {
    AppendWin1252AsXmlUtf8(out, head, text, tail);
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
    AppendWin1252AsEscapedXmlUtf8(out, {}, text, {});
}

void AppendXmlEscaped(std::string& out, std::string_view head, std::string_view text,
                      std::string_view tail) {
    AppendWin1252AsEscapedXmlUtf8(out, head, text, tail);
}

std::string EncodeEntities(std::string_view text) {
    std::string out;
    // Leaves an eighth of spare room for entities; the string still grows if that is too little.
    out.reserve(text.size() + text.size() / 8);
    EncodeEntitiesAppend(out, text);
    return out;
}

// Names are matched in lower case only; numeric references and unknown entities stay as they are.
// A decoded ampersand is not read again, so text that was encoded twice loses just one level.
std::string DecodeEntities(std::string_view text) {
    // The five entities never overlap and their replacements hold no '&', so
    // one left-to-right pass gives what five successive replacements give.
    std::string out;
    out.reserve(text.size());
    size_t run = 0, i = 0;
    while (true) {
        const void* amp = std::memchr(text.data() + i, '&', text.size() - i);
        if (!amp) break;
        i = static_cast<size_t>(static_cast<const char*>(amp) - text.data());
        const std::string_view rest = text.substr(i);
        char c = 0;
        size_t len = 0;
        if (rest.starts_with("&lt;"))
            c = '<', len = 4;
        else if (rest.starts_with("&gt;"))
            c = '>', len = 4;
        else if (rest.starts_with("&quot;"))
            c = '"', len = 6;
        else if (rest.starts_with("&apos;"))
            c = '\'', len = 6;
        else if (rest.starts_with("&amp;"))
            c = '&', len = 5;
        if (len) {
            out.append(text.substr(run, i - run));
            out += c;
            i += len;
            run = i;
        } else {
            // A lone ampersand stays in the pending run, and the search resumes just behind it.
            ++i;
        }
    }
    out.append(text.substr(run));
    return out;
}

// Writes the basic date with the extended time, as in 19980717T14:08:55. Milliseconds are dropped.
void DateTimeToISOAppend(std::string& out, TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    // Always ':', whatever the user's regional settings name: peers read
    // only the colon form, and a separator such as '.' would be refused.
    constexpr char sep = ':';
    // Eight date digits, the T and eight characters of time make 17. There is no terminating zero,
    // so the append below passes the size.
    char buf[17];
    // Holds for 0 to 99 only, which is why the year is written as two halves: 1998 gives 19 and
    // 98.
    auto two = [](char* b, int v) {
        b[0] = static_cast<char>('0' + v / 10);
        b[1] = static_cast<char>('0' + v % 10);
    };
    two(buf, p.Year / 100);
    two(buf + 2, p.Year % 100);
    two(buf + 4, p.Month);
    two(buf + 6, p.Day);
    buf[8] = 'T';
    two(buf + 9, p.Hour);
    buf[11] = sep;
    two(buf + 12, p.Minute);
    buf[14] = sep;
    two(buf + 15, p.Second);
    out.append(buf, sizeof buf);
}

std::string DateTimeToISO(TDateTime value) {
    std::string s;
    DateTimeToISOAppend(s, value);
    return s;
}

TDateTime IsoToDateTime(std::string_view text) {
    // Blanks and line breaks around the text, as a pretty-printed document
    // has them, are not part of it.
    std::string_view t = text;
    while (!t.empty() && IsSpaceOrLineBreak(t.front())) t.remove_prefix(1);
    while (!t.empty() && IsSpaceOrLineBreak(t.back())) t.remove_suffix(1);
    TIsoReader r{t};
    constexpr const char* kForm =
        "it is not of the form 19980717T14:08:55 (date and time, basic or extended, with an "
        "optional fraction of a second and time zone)";
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    // The date: YYYYMMDD or YYYY-MM-DD.
    if (!r.Digits(4, year)) RaiseBadDate(text, kForm);
    // The first separator decides the form: after 1998- the second hyphen is required, after 1998
    // it is refused. The time makes its own choice, so a basic date may go with an extended time.
    const bool extendedDate = r.Take('-');
    if (!r.Digits(2, month) || (extendedDate && !r.Take('-')) || !r.Digits(2, day) || !r.Take('T'))
        RaiseBadDate(text, kForm);
    // The time of day: hhmmss or hh:mm:ss, then a fraction of a second, of
    // which the milliseconds are kept.
    if (!r.Digits(2, hour)) RaiseBadDate(text, kForm);
    const bool extendedTime = r.Take(':');
    if (!r.Digits(2, minute) || (extendedTime && !r.Take(':')) || !r.Digits(2, second))
        RaiseBadDate(text, kForm);
    // A point or comma must be followed by at least one digit.
    if (r.Take('.') || r.Take(',')) {
        int32_t digit = 0;
        if (!r.Digits(1, digit)) RaiseBadDate(text, kForm);
        int32_t scale = 100;
        msec = digit * scale;
        // Each further digit weighs a tenth of the one before: .1239 adds 100, 20 and 3, then
        // scale reaches 0 and the 9 adds nothing. Further digits are thus cut off, not rounded,
        // and msec stays at most 999.
        while (r.Digits(1, digit)) {
            scale /= 10;
            msec += digit * scale;
        }
    }
    // The time zone: Z, +hh, +hhmm or +hh:mm (or -). The value model has no
    // time zone: the clock time stays as written.
    if (!r.Take('Z') && (r.Take('+') || r.Take('-'))) {
        int32_t zoneHour = 0, zoneMinute = 0;
        if (!r.Digits(2, zoneHour)) RaiseBadDate(text, kForm);
        // After a colon the minutes are required; without one they may be missing, but only at the
        // end of the text. So +02, +0200 and +02:00 pass, while +02: and +020 are refused.
        if (r.Take(':') ? !r.Digits(2, zoneMinute) : !r.AtEnd() && !r.Digits(2, zoneMinute))
            RaiseBadDate(text, kForm);
        if (zoneHour > 23 || zoneMinute > 59) RaiseBadDate(text, "the time zone is out of range");
    }
    // Whatever is left over, such as a letter after the Z, makes the whole text invalid.
    if (!r.AtEnd()) RaiseBadDate(text, kForm);
    TDateTime date;
    // The digits have only been read for form so far; a month of 13 is caught here.
    if (!TryEncodeDate(year, month, day, date)) RaiseBadDate(text, "the date is out of range");
    TDateTime time;
    if (!TryEncodeTime(hour, minute, second, msec, time))
        RaiseBadDate(text, "the time is out of range");
    return CombineDateTime(date, time);
}

// Marks empty strings and values with [NULL], which the response parser turns back into the empty
// string. Only these exact spellings match, apart from letter case: two blanks between the tags
// are left alone.
std::string FixEmptyString(std::string_view text) {
    static constexpr std::string_view kString = "<string>[NULL]</string>";
    static constexpr std::string_view kValue = "<value>[NULL]</value>";
    static constexpr std::string_view kSteps[8][2] = {
        {"<string></string>", kString},        {"<string></nil></string>", kString},
        {"<string></null></string>", kString}, {"<string> </string>", kString},
        {"<value></value>", kValue},           {"<value></nil></value>", kValue},
        {"<value></null></value>", kValue},    {"<value> </value>", kValue},
    };
    std::string cur(text);
    // Each step scans the result of the one before. No replacement matches a later pattern, so
    // nothing is rewritten twice.
    for (const auto& step : kSteps) cur = ReplaceAllNoCase(cur, step[0], step[1]);
    return cur;
}

// Reads from the start wherever the stream stood, and so moves the caller's position.
std::string StreamToString(TStream& stream) {
    stream.SetPosition(0);
    std::string s(static_cast<size_t>(stream.GetSize()), '\0');
    stream.ReadBuffer(s.data(), static_cast<int64_t>(s.size()));
    return s;
}

// Writes at the current position and does not rewind; StreamToString does that itself.
void StringToStream(std::string_view text, TStream& stream) {
    stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// --- Cache helpers ---------------------------------------------------------

std::string GetTempDir() {
    return fs::NameToCodePage(fs::UserTempDir());
}

// Compares whole minutes, so the limit is not exact. With a lifetime of 5, 329999 ms rounds to 5
// and is kept, while 330000 ms is 5.5, rounds to 6 and has expired.
bool AgeIsExpired(int64_t milliseconds, int32_t lifetime) noexcept {
    // nearbyint rounds in the default mode: to nearest, a half to even.
    const double minutes = std::nearbyint(static_cast<double>(milliseconds) / 60000.0);
    return minutes > static_cast<double>(lifetime);
}

// Takes the name in the code page form that GetTempDir returns and converts it back for the file
// system.
bool FileIsExpired(const std::string& fileName, int32_t lifetime) {
    return AgeIsExpired(fs::AgeMilliseconds(fs::NameFromCodePage(fileName)), lifetime);
}

// Cache file names are built from this text, so a change of letter case or order would leave
// existing cache files unfound.
std::string Hash128AsHex(const THash128& digest) {
    return Format("%04X%04X%04X%04X", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace vlx
