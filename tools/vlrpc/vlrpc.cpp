// vlrpc: calls XML-RPC methods and prints the answers for a person to read,
// or as JSON for a script.
//
//   vlrpc [--url URL] [--key KEY | --key-file F] METHOD [NAME=VALUE ...]
//   vlrpc [options] --batch FILE|-
//
// A call carries one struct: VLXMLRPCKey (when a key is given) and the
// NAME=VALUE members as strings, which is what the badge station's methods
// take. Calls go through TRPCClient; --cache goes through the client's caller
// with the answer cache. The toolkit's text is Windows-1252: arguments and
// batch lines are read as UTF-8 into it, and text is printed as UTF-8 when
// the locale's character set is UTF-8 (always in JSON).
#include <langinfo.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/HttpClient.h"
#include "platform/TextCodec.h"
#include "xmlrpc/RPCClient.h"
#include "xmlrpc/XmlRpcCommon.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace {

using namespace vlx;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFault = 1;      // the server answered with a fault
constexpr int kUsage = 2;      // the command line is wrong
constexpr int kTransport = 3;  // no usable answer: connection, HTTP or TLS error, a file

const char kUsageText[] =
    "usage: vlrpc [options] METHOD [NAME=VALUE ...]\n"
    "       vlrpc [options] --batch FILE|-\n"
    "       vlrpc [options] --list\n"
    "       vlrpc [options] --describe METHOD\n"
    "\n"
    "Calls METHOD with one struct holding VLXMLRPCKey and the NAME=VALUE members.\n"
    "Values are read as UTF-8; text is printed as UTF-8 when the locale's\n"
    "character set is UTF-8, else as the server's 8-bit bytes.\n"
    "  --url URL            server (default http://127.0.0.1:8080/); https:// uses TLS\n"
    "  --key KEY            access key, sent as VLXMLRPCKey\n"
    "  --key-file FILE      read the access key from the first line of FILE\n"
    "  --out FILE           write a base64 result, decoded, to FILE\n"
    "  --raw                print the response document as received\n"
    "  --cache MINUTES      answer from the cache when the same call was answered\n"
    "                       less than MINUTES ago; otherwise call and keep the answer\n"
    "  --user USER:PASS     HTTP basic authentication towards the server\n"
    "  --proxy HOST:PORT    post through this HTTP proxy\n"
    "  --proxy-user U:P     basic authentication towards the proxy\n"
    "  --cacert FILE        trusted root certificates (PEM) for https\n"
    "  --cert FILE          client certificate (PEM) for https\n"
    "  --cert-key FILE      the client certificate's private key (PEM)\n"
    "  --tls VERSION        negotiate (default), 1.2 or 1.3\n"
    "  --timeout SECONDS    give up when connecting, waiting for a byte of the\n"
    "                       answer, or the whole call takes longer (default 30\n"
    "                       to connect, 120 to wait, no limit for the call;\n"
    "                       0: no limit)\n"
    "  --json               print each answer as one JSON document on one line\n"
    "                       (a fault as {\"faultCode\": N, \"faultString\": \"...\"},\n"
    "                       base64 as {\"base64\": SIZE, \"kind\": \"...\"})\n"
    "  --batch FILE         make one call per line of FILE (- for standard input),\n"
    "                       each written as METHOD NAME=VALUE ... with shell-style\n"
    "                       quoting and # comments, in order over one kept-alive\n"
    "                       connection; answers are separated by a blank line\n"
    "                       (with --json, one line each). A bad line stops the\n"
    "                       batch with status 2 before it is called.\n"
    "  --list               list the server's methods\n"
    "  --describe METHOD    show a method's signature and help text\n"
    "Exit status: 0 success, 1 fault, 2 usage error, 3 transport error; for a\n"
    "batch the worst of its calls, 2 above 3 above 1.\n";

// The optional members tell "not given" from "given but empty": an empty --key still sends a
// VLXMLRPCKey member, while leaving the option out sends none. Parse turns method, members and
// describe into Windows-1252; the key stays as typed until Members converts it, so it must not be
// converted earlier as well.
struct Options {
    std::string url = "http://127.0.0.1:8080/";
    std::optional<std::string> key;
    std::optional<std::string> out;
    bool raw = false;
    std::optional<int> cacheMinutes;
    std::optional<std::string> user, proxy, proxyUser;
    std::string caCert, cert, certKey;
    TSSLVersion tls = TSSLVersion::svNegotiate;
    // Unset leaves the client's own time limits alone; 0 is a real value and is handed on by
    // Configure.
    std::optional<int> timeout;
    bool json = false;
    std::optional<std::string> batch;
    bool list = false;
    std::optional<std::string> describe;
    std::string method;
    std::vector<std::pair<std::string, std::string>> members;
};

// Ends the process, so callers carry on after it as if the check had passed, for instance by
// dereferencing an optional. std::exit does not unwind the stack: local objects of the callers are
// not destroyed.
[[noreturn]] void UsageError(const std::string& message) {
    std::cerr << "vlrpc: " << message << "\n\n" << kUsageText;
    std::exit(kUsage);
}

// Cuts at the first separator only, so "A=b=c" gives "A" and "b=c", and a password may hold colons
// while a user name cannot. Either half may come back empty; callers that mind must check.
std::pair<std::string, std::string> SplitAt(const std::string& text, char separator,
                                            const char* what) {
    size_t at = text.find(separator);
    if (at == std::string::npos)
        UsageError(std::string(what) + " must look like " +
                   (separator == '=' ? "NAME=VALUE" : "A:B"));
    return {text.substr(0, at), text.substr(at + 1)};
}

// Returns a value only when the whole text is a number within low..high.
std::optional<int> Number(const std::string& text, int low, int high) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // The empty test is needed because strtol reads "" as 0 with end on the terminator, which
    // would pass when low is 0. "80x" fails on *end, and a number too large for long comes back as
    // the largest long, which is above high.
    if (text.empty() || *end != '\0' || value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

// Reads options up to the first argument that does not begin with "--", then takes the rest as the
// method and its members. An option after the method is therefore read as a member: "Foo --json"
// fails because "--json" has no '='.
Options Parse(int argc, char** argv) {
    Options o;
    int i = 1;
    // Moves the shared index i onto the value, so the loop's own ++i then steps to the next
    // option. The next argument is taken whatever it looks like: "--key --json" makes the key
    // "--json".
    auto value = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc) UsageError(option + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        if (arg.rfind("--", 0) != 0) break;
        if (arg == "--help") {
            std::cout << kUsageText;
            std::exit(kOk);
        } else if (arg == "--url") {
            o.url = value(arg);
        } else if (arg == "--key") {
            o.key = value(arg);
        } else if (arg == "--key-file") {
            std::string file = value(arg);
            std::ifstream in(file);
            std::string key;
            // getline drops the line feed, and the loop below drops a carriage return and trailing
            // blanks, so a key file with Windows line ends gives the same key. An empty file fails
            // here; a file whose first line is blank gives an empty key, which is still sent.
            if (!in || !std::getline(in, key)) UsageError("cannot read the key file " + file);
            while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
            o.key = key;
        } else if (arg == "--out") {
            o.out = value(arg);
        } else if (arg == "--raw") {
            o.raw = true;
        } else if (arg == "--cache") {
            // 0 is accepted and is not the same as leaving the option out: Call takes the cache
            // route whenever a value is present.
            o.cacheMinutes = Number(value(arg), 0, 1'000'000);
            if (!o.cacheMinutes) UsageError("--cache takes a number of minutes");
        } else if (arg == "--user") {
            o.user = value(arg);
        } else if (arg == "--proxy") {
            o.proxy = value(arg);
        } else if (arg == "--proxy-user") {
            o.proxyUser = value(arg);
        } else if (arg == "--cacert") {
            o.caCert = value(arg);
        } else if (arg == "--cert") {
            o.cert = value(arg);
        } else if (arg == "--cert-key") {
            o.certKey = value(arg);
        } else if (arg == "--tls") {
            std::string v = value(arg);
            if (v == "negotiate")
                o.tls = TSSLVersion::svNegotiate;
            else if (v == "1.2")
                o.tls = TSSLVersion::svTLSv1_2;
            else if (v == "1.3")
                o.tls = TSSLVersion::svTLSv1_3;
            else
                UsageError("--tls takes negotiate, 1.2 or 1.3");
        } else if (arg == "--timeout") {
            o.timeout = Number(value(arg), 0, 1'000'000);
            if (!o.timeout) UsageError("--timeout takes a number of seconds");
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--batch") {
            o.batch = value(arg);
        } else if (arg == "--list") {
            o.list = true;
        } else if (arg == "--describe") {
            o.describe = value(arg);
        } else {
            UsageError("unknown option " + arg);
        }
    }
    if (o.raw && o.json) UsageError("--raw and --json exclude each other");
    // Batch mode returns with method and members still empty, since each line of the file brings
    // its own.
    if (o.batch) {
        // Report opens the --out file afresh for each answer, so the calls of a batch would
        // overwrite one another's data.
        if (o.list || o.describe || o.out)
            UsageError("--batch takes no --list, --describe or --out");
        if (i != argc) UsageError("--batch takes its calls from the file, not the command line");
        return o;
    }
    if (o.list || o.describe) {
        if (i != argc) UsageError("--list and --describe take no method");
        // The method name becomes a call parameter in Describe, so it must be in the toolkit's
        // character set by then.
        if (o.describe) o.describe = Utf8ToWin1252(*o.describe);
        return o;
    }
    if (i == argc) UsageError("no method given");
    // The increment leaves i on the first member for the loop below.
    o.method = Utf8ToWin1252(argv[i++]);
    for (; i < argc; ++i) {
        auto [name, text] = SplitAt(argv[i], '=', "a member");
        o.members.emplace_back(Utf8ToWin1252(name), Utf8ToWin1252(text));
    }
    return o;
}

// Sets the client up from the URL and the connection options.
void Configure(TRPCClient& client, const Options& o) {
    // Takes the URL apart in the order scheme, path, host and port. The scheme has to come first
    // because the default port further down depends on whether TLS was switched on.
    std::string rest;
    if (o.url.rfind("http://", 0) == 0) {
        rest = o.url.substr(7);
    } else if (o.url.rfind("https://", 0) == 0) {
        rest = o.url.substr(8);
        client.setSSLEnabled(true);
    } else {
        UsageError("the URL must begin with http:// or https://");
    }
    // Without a slash, find gives npos and substr(0, npos) takes the whole rest as the authority;
    // the path then becomes "/". With one, the path keeps its slash and all that follows.
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    client.setEndPoint(slash == std::string::npos ? "/" : rest.substr(slash));
    // host, host:port, [v6], [v6]:port
    size_t colon = authority.rfind(':');
    // The last colon starts a port only when no ']' comes after it. In "[::1]" the last colon lies
    // inside the brackets, so the whole text is the host and the default port applies; in
    // "[::1]:8080" it follows the bracket, giving host "[::1]" and port 8080.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        auto port = Number(authority.substr(colon + 1), 1, 65535);
        if (!port) UsageError("bad port in the URL " + o.url);
        client.setHostName(authority.substr(0, colon));
        client.setHostPort(*port);
    } else {
        client.setHostName(authority);
        client.setHostPort(client.getSSLEnabled() ? 443 : 80);
    }
    if (client.getHostName().empty()) UsageError("no host in the URL " + o.url);
    if (o.user) {
        auto [name, password] = SplitAt(*o.user, ':', "--user");
        client.setBasicAuthEnabled(true);
        client.setBasicAuthUserName(name);
        client.setBasicAuthPassword(password);
    }
    if (o.proxy) {
        auto [host, portText] = SplitAt(*o.proxy, ':', "--proxy");
        // The split is at the first colon, so "a:1:2" leaves "1:2" as the port text, which Number
        // refuses.
        auto port = Number(portText, 1, 65535);
        if (host.empty() || !port) UsageError("--proxy must look like HOST:PORT");
        client.setProxyName(host);
        client.setProxyPort(*port);
    }
    if (o.proxyUser) {
        auto [name, password] = SplitAt(*o.proxyUser, ':', "--proxy-user");
        client.setProxyBasicAuthEnabled(true);
        client.setProxyBasicAuthUserName(name);
        client.setProxyBasicAuthPassword(password);
    }
    client.setSSLRootCertFile(o.caCert);
    client.setSSLCertFile(o.cert);
    client.setSSLKeyFile(o.certKey);
    client.setSSLMethod(o.tls);
    // One number sets all three limits: connecting, waiting for a byte and the whole call. Without
    // the option the client keeps its defaults.
    if (o.timeout) {
        client.setConnectTimeout(*o.timeout);
        client.setReadTimeout(*o.timeout);
        client.setTotalTimeout(*o.timeout);
    }
}

// ---- Text ------------------------------------------------------------------

// Whether the terminal takes UTF-8 (the locale's character set says so).
bool gUtf8Terminal = false;

bool LocaleIsUtf8() {
#if defined(_WIN32)
    return false;
#else
    // A program starts in the "C" locale, so the user's setting must be taken over before
    // nl_langinfo can report its character set. Only LC_CTYPE changes; the C library's number
    // formats stay as they were.
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr &&
           (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
#endif
}

// The toolkit's 8-bit text as the terminal shows it.
std::string Shown(std::string_view text) {
    return gUtf8Terminal ? Win1252ToUtf8(text) : std::string(text);
}

// ---- Printing ----------------------------------------------------------------

uint32_t Little(const std::string& b, size_t at, int bytes) {
    // Works from the highest byte down, so the first byte ends up lowest: F4 03 00 00 gives 3,
    // then 3 * 256 + 244 = 1012. The cast keeps a byte such as F4 from being sign-extended over
    // the higher bits. The caller must make sure that at + bytes lies within b.
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// "JPEG image 1012x638", "BMP image 1012x638, 24 bpp", or "data".
std::string KindOf(const std::string& bytes) {
    // Tells the kind from the leading bytes alone. The BMP branch needs 30 bytes because its last
    // read, the bits per pixel, covers bytes 28 and 29.
    if (bytes.size() >= 30 && bytes[0] == 'B' && bytes[1] == 'M') {
        // A BMP marks rows stored from the top down by a negative height, so the field is read as
        // signed and shown without its sign.
        int32_t height = static_cast<int32_t>(Little(bytes, 22, 4));
        return "BMP image " + std::to_string(Little(bytes, 18, 4)) + "x" +
               std::to_string(height < 0 ? -height : height) + ", " +
               std::to_string(Little(bytes, 28, 2)) + " bpp";
    }
    if (bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xD8) {
        // Walk the segments to the frame header for the size.
        for (size_t at = 2; at + 9 < bytes.size();) {
            // Each segment begins with FF. Anything else means the walk has lost its place, and
            // the answer falls back to "JPEG image" without a size. The loop condition keeps the
            // reads below, up to at + 8, inside the data.
            if (static_cast<unsigned char>(bytes[at]) != 0xFF) break;
            unsigned marker = static_cast<unsigned char>(bytes[at + 1]);
            // The length is stored high byte first and counts its own two bytes but not the two of
            // the marker, hence the extra 2 when stepping on. A segment at 2 with length 16 leads
            // to the next one at 2 + 2 + 16 = 20.
            size_t length = (static_cast<unsigned char>(bytes[at + 2]) << 8) |
                            static_cast<unsigned char>(bytes[at + 3]);
            // C0 to C2 are the baseline, extended and progressive frame headers. After marker,
            // length and one precision byte come the height at +5 and the width at +7, in that
            // order, while the text puts the width first.
            if (marker >= 0xC0 && marker <= 0xC2) {
                unsigned h = (static_cast<unsigned char>(bytes[at + 5]) << 8) |
                             static_cast<unsigned char>(bytes[at + 6]);
                unsigned w = (static_cast<unsigned char>(bytes[at + 7]) << 8) |
                             static_cast<unsigned char>(bytes[at + 8]);
                return "JPEG image " + std::to_string(w) + "x" + std::to_string(h);
            }
            at += 2 + length;
        }
        return "JPEG image";
    }
    if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "PNG image";
    return "data";
}

std::string Plural(size_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// Declared ahead because the printers call one another: PrintValue hands a struct or array to
// PrintStruct or PrintArray, and these come back to it for nested values.
void PrintValue(std::ostream& out, const TRpcCustomItem& item, const std::string& indent);

// A scalar on one line; false for a struct or an array, which take lines of
// their own.
bool Inline(const TRpcCustomItem& item, std::string& text) {
    // An empty struct or array counts as a scalar and gives "{}" or "[]", so a false result means
    // a container with at least one item. Strings come back already converted by Shown and must
    // not be converted again.
    switch (item.GetDataType()) {
        case dtString:
            text = Shown(item.GetAsString());
            return true;
        case dtInteger:
            text = std::to_string(item.GetAsInteger());
            return true;
        case dtBoolean:
            text = item.GetAsBoolean() ? "true" : "false";
            return true;
        case dtFloat: {
            std::ostringstream s;
            // Fifteen significant digits show 0.1 as "0.1"; seventeen would show
            // 0.10000000000000001. The JSON output keeps full precision instead.
            s.precision(15);
            s << item.GetAsFloat();
            text = s.str();
            return true;
        }
        case dtDateTime:
            text = DateTimeToISO(item.GetAsDateTime());
            return true;
        case dtBase64: {
            std::string bytes = item.GetAsBase64Str();
            text = "base64, " + Plural(bytes.size(), "byte") + " (" + KindOf(bytes) + ")";
            return true;
        }
        case dtNone:
            text = "(no value)";
            return true;
        case dtStruct:
            text = item.GetAsStruct()->Count() == 0 ? "{}" : "";
            return item.GetAsStruct()->Count() == 0;
        case dtArray:
            text = item.GetAsArray()->Count() == 0 ? "[]" : "";
            return item.GetAsArray()->Count() == 0;
        default:
            text = "(?)";
            return true;
    }
}

void PrintStruct(std::ostream& out, IRpcStruct& st, const std::string& indent) {
    // Names are padded by their characters: one byte each in the toolkit's
    // text, whatever the terminal shows them as.
    TStringList& keys = st.GetKeyList();
    // A first pass finds the longest name, so that the values line up in one column. Names whose
    // values go on lines of their own count as well.
    size_t width = 0;
    for (int32_t i = 0; i < keys.Count(); ++i) width = std::max(width, keys.Strings(i).size());
    for (int32_t i = 0; i < keys.Count(); ++i) {
        const std::string& name = keys.Strings(i);
        // The key list and the items share one index: key i names item i.
        const TRpcCustomItem& item = *st.GetItems(i);
        std::string text;
        if (Inline(item, text)) {
            // Pads to the longest name plus two. With Count, Database and Status the width is 8,
            // so they get 5, 2 and 4 spaces and the values start in the same column. The size is
            // that of the unconverted name, since Shown may turn one character into several bytes.
            out << indent << Shown(name) << std::string(width - name.size() + 2, ' ') << text
                << '\n';
        } else {
            out << indent << Shown(name) << '\n';
            PrintValue(out, item, indent + "  ");
        }
    }
}

void PrintArray(std::ostream& out, IRpcArray& array, const std::string& indent) {
    // The width is that of the last label: its digits plus two brackets. For 12 items the last
    // index is 11, so the width is 4; "[3]" is then followed by two spaces and "[11]" by one.
    size_t width = std::to_string(array.Count() > 0 ? array.Count() - 1 : 0).size() + 2;
    for (int32_t i = 0; i < array.Count(); ++i) {
        std::string label = "[" + std::to_string(i) + "]";
        const TRpcCustomItem& item = *array.GetItems(i);
        std::string text;
        if (Inline(item, text)) {
            out << indent << label << std::string(width - label.size() + 1, ' ') << text << '\n';
        } else {
            out << indent << label << '\n';
            PrintValue(out, item, indent + "  ");
        }
    }
}

void PrintValue(std::ostream& out, const TRpcCustomItem& item, const std::string& indent) {
    // Inline must be asked first: once it has refused, the item is a struct or an array that is
    // not empty, which is why the last branch needs no test of its own.
    std::string text;
    if (Inline(item, text))
        out << indent << text << '\n';
    else if (item.IsStruct())
        PrintStruct(out, *item.GetAsStruct(), indent);
    else
        PrintArray(out, *item.GetAsArray(), indent);
}

// ---- JSON ----------------------------------------------------------------------

// A JSON string of UTF-8 text.
void JsonString(std::string& out, std::string_view utf8) {
    // Expects text that is already UTF-8 and copies bytes from 0x80 up unchanged. It writes both
    // enclosing quotes itself.
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[static_cast<unsigned char>(c) >> 4];
                    out += kHex[c & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// For text in the toolkit's character set. Text that is already UTF-8 or plain ASCII goes to
// JsonString directly, because converting twice would garble it: the byte E9 becomes C3 A9 the
// first time and four bytes the second.
void JsonText(std::string& out, std::string_view win1252) {
    JsonString(out, Win1252ToUtf8(win1252));
}

// {"base64": SIZE, "kind": "..."} and, when the bytes went to a file,
// "file": its name.
void JsonBase64(std::string& out, const std::string& bytes, const std::string* file) {
    // Reports the size and kind, not the data itself; --out is the way to get the bytes.
    out += "{\"base64\": " + std::to_string(bytes.size()) + ", \"kind\": ";
    JsonString(out, KindOf(bytes));
    if (file != nullptr) {
        out += ", \"file\": ";
        JsonString(out, *file);
    }
    out += '}';
}

// Appends one value to out and calls itself for nested ones. It adds no line feed, and JsonString
// escapes those inside text, so a whole answer stays on one line.
void Json(std::string& out, const TRpcCustomItem& item) {
    switch (item.GetDataType()) {
        case dtString:
            JsonText(out, item.GetAsString());
            return;
        case dtInteger:
            out += std::to_string(item.GetAsInteger());
            return;
        case dtBoolean:
            out += item.GetAsBoolean() ? "true" : "false";
            return;
        case dtFloat: {
            // The shortest text that reads back as the same double; JSON has
            // no infinities or NaN.
            const double v = item.GetAsFloat();
            if (!std::isfinite(v)) {
                out += "null";
                return;
            }
            // The longest such text, like -2.2250738585072014e-308, has 24 characters, so the
            // buffer suffices and the error code is not looked at. to_chars writes no terminator,
            // hence the append up to r.ptr. A whole number comes out without a point: 2.0 gives 2.
            char buffer[32];
            const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
            out.append(buffer, r.ptr);
            return;
        }
        case dtDateTime:
            JsonString(out, DateTimeToISO(item.GetAsDateTime()));
            return;
        case dtBase64:
            JsonBase64(out, item.GetAsBase64Str(), nullptr);
            return;
        case dtStruct: {
            // The handle is held for the whole loop because keys is a reference obtained from the
            // struct.
            IRpcStructRef st = item.GetAsStruct();
            TStringList& keys = st->GetKeyList();
            out += '{';
            for (int32_t i = 0; i < keys.Count(); ++i) {
                if (i > 0) out += ", ";
                JsonText(out, keys.Strings(i));
                out += ": ";
                Json(out, *st->GetItems(i));
            }
            out += '}';
            return;
        }
        case dtArray: {
            IRpcArrayRef array = item.GetAsArray();
            out += '[';
            for (int32_t i = 0; i < array->Count(); ++i) {
                if (i > 0) out += ", ";
                Json(out, *array->GetItems(i));
            }
            out += ']';
            return;
        }
        // Covers an item without a value as well as types not listed here, so the document stays
        // valid JSON.
        default:
            out += "null";
            return;
    }
}

// ---- Calls -----------------------------------------------------------------------

// The result as a TRpcCustomItem: a result item is one.
const TRpcCustomItem& AsItem(const IRpcResultRef& result) {
    // The returned reference borrows from the result, so the result must stay held while it is
    // used. If the object were no TRpcCustomItem, the cast would throw std::bad_cast, which the
    // handlers in main and Batch catch as a std::exception.
    return dynamic_cast<const TRpcCustomItem&>(*result);
}

// Prints one result and returns the exit status for it. A fault is dealt with first, so it leaves
// the --out file untouched; then the file is written, and last comes what goes to standard output.
int Report(const IRpcResultRef& result, const Options& o, const std::string& rawAnswer) {
    if (result->IsError()) {
        // With --json a fault goes to standard output, where a script reads its answers. Otherwise
        // the message goes to standard error, and --raw adds the document on standard output.
        if (o.json) {
            std::string out =
                "{\"faultCode\": " + std::to_string(result->GetErrorCode()) + ", \"faultString\": ";
            JsonText(out, result->GetErrorMsg());
            std::cout << out << "}\n";
            return kFault;
        }
        if (o.raw) std::cout << rawAnswer;
        std::cerr << "fault " << result->GetErrorCode() << ": " << Shown(result->GetErrorMsg())
                  << '\n';
        return kFault;
    }
    const TRpcCustomItem& item = AsItem(result);
    if (o.out) {
        // Checked before the file is opened, because opening empties an existing file; an answer
        // of another type thus leaves it as it was.
        if (!item.IsBase64()) {
            std::cerr << "vlrpc: the result is not base64 data; nothing written to " << *o.out
                      << '\n';
            return kTransport;
        }
        std::string bytes = item.GetAsBase64Str();
        std::ofstream file(*o.out, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // One test covers all failures: if opening or writing failed, the stream is already in a
        // failed state, and flush brings out errors that buffering had held back.
        if (!file.flush()) {
            std::cerr << "vlrpc: cannot write " << *o.out << '\n';
            return kTransport;
        }
        // With --raw neither message is printed, so standard output holds just the response
        // document.
        if (o.json) {
            std::string out;
            JsonBase64(out, bytes, &*o.out);
            std::cout << out << '\n';
        } else if (!o.raw) {
            std::cout << "wrote " << Plural(bytes.size(), "byte") << " (" << KindOf(bytes)
                      << ") to " << *o.out << '\n';
        }
    }
    if (o.raw) {
        // Printed without an added line feed, so the output stays as received.
        std::cout << rawAnswer;
    } else if (!o.out) {
        if (o.json) {
            std::string out;
            Json(out, item);
            std::cout << out << '\n';
        } else {
            PrintValue(std::cout, item, "");
        }
    }
    return kOk;
}

using TMembers = std::vector<std::pair<std::string, std::string>>;

// Expects members already in Windows-1252, as Parse and Batch supply them, and converts only the
// key. Without a key or members the result is an empty struct, so the call still carries its one
// parameter.
IRpcStructRef Members(const Options& o, const TMembers& members) {
    IRpcStructRef st(new TRpcStruct);
    if (o.key) st->AddItem("VLXMLRPCKey", std::string_view(Utf8ToWin1252(*o.key)));
    for (const auto& [name, value] : members) st->AddItem(name, std::string_view(value));
    return st;
}

// Makes one call by one of two routes and reports it. Exceptions pass through: main ends the
// program on them, while Batch notes them and goes on.
int Call(TRPCClient& client, const Options& o, const std::string& method, const TMembers& members) {
    if (o.cacheMinutes) {
        // The component never uses the cache; its caller does.
        TRef<TRpcFunction> call(new TRpcFunction);
        call->SetObjectMethod(method);
        call->AddItem(Members(o, members));
        IRpcResultRef result = client.getCaller().Execute(IRpcFunctionRef(call), *o.cacheMinutes);
        // The raw text comes from CachedAnswer on this route, since an answer out of the cache has
        // no fresh response behind it.
        return Report(result, o, client.getCaller().CachedAnswer());
    }
    client.setMethodName(method);
    // Nothing here clears earlier parameters. Batch and Describe use one client for several calls,
    // so they count on the client to drop the old parameters between them.
    client.addParam(Members(o, members));
    client.Execute();
    return Report(client.getLastResult(), o, client.getCaller().LastResponse);
}

int List(TRPCClient& client, const Options& o) {
    client.setMethodName("system.listMethods");
    // A true result from Execute means there is no list to print; Report then shows the fault and
    // supplies the status.
    if (client.Execute()) return Report(client.getLastResult(), o, client.getCaller().LastResponse);
    const TRpcCustomItem& item = AsItem(client.getLastResult());
    // Raw and JSON output, or an answer that is no array, get the general treatment. What is left
    // is printed as bare names, one per line, without the [0] labels of PrintArray.
    if (o.raw || o.json || !item.IsArray())
        return Report(client.getLastResult(), o, client.getCaller().LastResponse);
    IRpcArrayRef names = item.GetAsArray();
    for (int32_t i = 0; i < names->Count(); ++i) {
        std::string text;
        Inline(*names->GetItems(i), text);
        std::cout << text << '\n';
    }
    return kOk;
}

// Makes two calls, for the signatures and for the help, and prints after both have succeeded. If
// either one fails, its report is the only output.
int Describe(TRPCClient& client, const Options& o) {
    client.setMethodName("system.methodSignature");
    client.addParam(*o.describe);
    if (client.Execute()) return Report(client.getLastResult(), o, client.getCaller().LastResponse);
    // Result and raw text are saved now because the second call replaces what the client holds as
    // its last answer.
    IRpcResultRef signature = client.getLastResult();
    std::string signatureRaw = client.getCaller().LastResponse;
    client.setMethodName("system.methodHelp");
    client.addParam(*o.describe);
    if (client.Execute()) return Report(client.getLastResult(), o, client.getCaller().LastResponse);
    if (o.raw) {
        std::cout << signatureRaw << client.getCaller().LastResponse;
        return kOk;
    }
    // Each signature is a text (or, from other servers, an array of type
    // names); print one per line.
    std::vector<std::string> signatures;  // in the toolkit's text
    // A std::function rather than a plain lambda, because it calls itself by name for nested
    // arrays.
    std::function<void(const TRpcCustomItem&)> collect = [&](const TRpcCustomItem& item) {
        if (item.IsArray()) {
            IRpcArrayRef array = item.GetAsArray();
            bool allText = true;
            for (int32_t i = 0; i < array->Count(); ++i)
                allText = allText && array->GetItems(i)->IsString();
            // Two or more items, all texts, are the type names of one signature. Other arrays are
            // taken apart item by item: [["struct","struct"],["array"]] gives "struct struct" and
            // "array". An empty array passes allText but adds nothing.
            if (allText && array->Count() > 1) {
                std::string joined;
                for (int32_t i = 0; i < array->Count(); ++i)
                    joined += (i ? " " : "") + array->GetItems(i)->GetAsString();
                signatures.push_back(joined);
                return;
            }
            for (int32_t i = 0; i < array->Count(); ++i) collect(*array->GetItems(i));
            return;
        }
        // Strings are taken directly and not through Inline, which would convert them for the
        // terminal; the output below converts them once more.
        if (item.IsString()) {
            signatures.push_back(item.GetAsString());
            return;
        }
        std::string text;
        if (Inline(item, text)) signatures.push_back(text);
    };
    collect(AsItem(signature));
    const TRpcCustomItem& helpItem = AsItem(client.getLastResult());
    std::string help;
    // Taken unconverted for the same reason as the signatures. A struct or array with items leaves
    // the help text empty.
    if (helpItem.IsString())
        help = helpItem.GetAsString();
    else
        Inline(helpItem, help);
    if (o.json) {
        std::string out = "{\"method\": ";
        JsonText(out, *o.describe);
        out += ", \"signatures\": [";
        for (size_t i = 0; i < signatures.size(); ++i) {
            if (i > 0) out += ", ";
            JsonText(out, signatures[i]);
        }
        out += "], \"help\": ";
        JsonText(out, help);
        std::cout << out << "}\n";
        return kOk;
    }
    std::cout << Shown(*o.describe) << '\n';
    for (const std::string& text : signatures) std::cout << "  signature: " << Shown(text) << '\n';
    std::cout << "  help:\n";
    // Splitting the text lets every line of the help get its indent. An empty help prints the
    // heading alone.
    std::istringstream lines(Shown(help));
    for (std::string line; std::getline(lines, line);) std::cout << "    " << line << '\n';
    return kOk;
}

// ---- Batches -------------------------------------------------------------------

// Splits a line into words as a shell does: blanks (spaces and tabs)
// separate words; '...' keeps everything in it as it is; "..." too, except
// that a backslash before " \ $ or ` stands for that character; outside
// quotes a backslash keeps the next character as it is; an unquoted # that
// begins a word begins a comment, to the end of the line. Returns the
// problem of a line that ends inside quotes or with a lone backslash.
std::optional<std::string> SplitWords(std::string_view line, std::vector<std::string>& words) {
    // Builds one word at a time, joining adjacent pieces: NAME='a b'"c" becomes the single word
    // NAME=a bc. When a problem is returned, words may hold the part read so far and should not be
    // used.
    words.clear();
    std::string word;
    bool inWord = false;  // a word has begun (quotes alone make an empty one)
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            // A moved-from string has unspecified content, so it must be cleared before the next
            // word is built in it.
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == '\\') {
            if (i + 1 == line.size()) return "the line ends with a backslash";
            word += line[++i];
            inWord = true;
        } else if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return "a quote (') is not closed";
            // Appends to the word in progress without ending it. Setting inWord even for '' is
            // what makes a pair of quotes alone count as an empty word.
            word.append(line, i + 1, end - i - 1);
            i = end;
            inWord = true;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // Skips the backslash and then takes the character after it, so "\$5" gives $5.
                // Before other characters the backslash stays: "C:\temp" keeps it.
                if (line[j] == '\\' && j + 1 < line.size() &&
                    std::strchr("\"\\$`", line[j + 1]) != nullptr)
                    ++j;
                word += line[j];
            }
            if (j == line.size()) return "a quote (\") is not closed";
            // Stops on the closing quote; the outer loop's ++i then moves past it.
            i = j;
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank after it to end it, so it is added here.
    if (inWord) words.push_back(std::move(word));
    return std::nullopt;
}

// How bad an exit status is: a bad line, then a transport failure, then a
// fault.
int Severity(int status) {
    // The statuses themselves cannot be compared, since kUsage is 2 and kTransport 3 although a
    // usage error ranks higher.
    switch (status) {
        case kUsage:
            return 3;
        case kTransport:
            return 2;
        case kFault:
            return 1;
        default:
            return 0;
    }
}

[[noreturn]] void BadLine(int number, const std::string& problem) {
    // Answers already printed come out before the message when both streams go to the same place.
    std::cout.flush();
    std::cerr << "vlrpc: line " << number << ": " << problem << '\n';
    std::exit(kUsage);
}

int Batch(TRPCClient& client, const Options& o) {
    std::ifstream file;
    // Points at standard input or at the local file, which is declared outside the branch so that
    // it lives as long as the loop.
    std::istream* in = &std::cin;
    if (*o.batch != "-") {
        file.open(*o.batch, std::ios::binary);
        if (!file) UsageError("cannot read the batch file " + *o.batch);
        in = &file;
    }
    client.setKeepAlive(true);
    int worst = kOk;
    bool first = true;
    int number = 0;
    std::vector<std::string> words;
    for (std::string line; std::getline(*in, line);) {
        // Counted before blank and comment lines are skipped, so that messages give the line's
        // real place in the file.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto problem = SplitWords(line, words)) BadLine(number, *problem);
        if (words.empty()) continue;
        TMembers members;
        // Word 0 is the method, so the members start at 1. The split is done here rather than by
        // SplitAt, whose error message would not name the line.
        for (size_t i = 1; i < words.size(); ++i) {
            const size_t at = words[i].find('=');
            if (at == std::string::npos)
                BadLine(number, "a member must look like NAME=VALUE: " + words[i]);
            members.emplace_back(Utf8ToWin1252(std::string_view(words[i]).substr(0, at)),
                                 Utf8ToWin1252(std::string_view(words[i]).substr(at + 1)));
        }
        // The blank line goes before each call but the first, so the output does not end with one.
        if (!first && !o.json) std::cout << '\n';
        first = false;
        int status;
        try {
            status = Call(client, o, Utf8ToWin1252(words[0]), members);
        } catch (const std::exception& e) {
            // A failed call is reported and counted, but the batch goes on with the next line.
            std::cerr << "vlrpc: line " << number << ": " << e.what() << '\n';
            status = kTransport;
        }
        // Statuses 1, 3 and 0 in that order leave 3, since a later success does not lower the
        // worst seen.
        if (Severity(status) > Severity(worst)) worst = status;
        std::cout.flush();  // a script reading the answers sees each at once
    }
    // The loop ends alike at the end of the input and on a read error; bad() tells them apart.
    // Returning kTransport hides nothing worse, because a bad line has already ended the program
    // by itself.
    if (in->bad()) {
        std::cerr << "vlrpc: cannot read the batch file " << *o.batch << '\n';
        return kTransport;
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    // Set before anything is printed through Shown, which reads this flag.
    gUtf8Terminal = LocaleIsUtf8();
    Options options = Parse(argc, argv);
    TRPCClient client;
    Configure(client, options);
    // Stands outside the try block because Batch catches the exceptions of its calls itself, line
    // by line.
    if (options.batch) return Batch(client, options);
    try {
        // When both --list and --describe are given, the list is what gets printed.
        if (options.list) return List(client, options);
        if (options.describe) return Describe(client, options);
        return Call(client, options, options.method, options.members);
    } catch (const std::exception& e) {
        // Falls through to the return below, so an exception ends the program with the transport
        // status.
        std::cerr << "vlrpc: " << e.what() << '\n';
    }
    return kTransport;
}
