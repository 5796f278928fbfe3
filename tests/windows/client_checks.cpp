// The toolkit's client inside a Windows program, in the situations of a real
// host that tests/windows/client_checks_test.py sets up on the Linux side of
// Wine. One check per run; each prints what it saw, one fact per line, for
// the Python side to judge.
//
//   client_checks threads PORT CAFILE COUNT
//       one HTTPS call (SSL root file CAFILE) on each of COUNT short-lived
//       threads, after a warm-up; prints "private-growth BYTES".
//   client_checks https PORT CAFILE
//       one HTTPS call; prints "https <answer>" or "https-failed <message>".
//   client_checks exit PORT CAFILE
//       an HTTPS call, then exit(): an exit handler registered before the
//       library's first use prints "md5-at-exit <hex>" or "... failed".
//   client_checks cache PORT TAG
//       cached calls with the temporary folder set to "vlx-<Greek and
//       Japanese letters>-TAG" in the user's temporary folder, then with an
//       unusable one; prints the answers and what the folder holds.
//   client_checks https-system PORT
//       one HTTPS call without a root file: Windows decides whom to trust.
//   client_checks trust|distrust PORT CAFILE
//       adds the CA (PEM file CAFILE) to the user's root store, or removes it.
//   client_checks locale PORT
//       sets the user's time separator to '.' and decimal separator to ','
//       (and the C locale to German) and calls "record" with a date and a
//       double; prints the separators in force and the answer.
#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <wincrypt.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Md5.h"
#include "platform/SysUtils.h"
#include "xmlrpc/RPCClient.h"
#include "xmlrpc/XmlRpcClient.h"
#include "xmlrpc/XmlRpcCommon.h"
#include "xmlrpc/XmlRpcTypes.h"

using namespace vlx;

namespace {

int gPort = 0;
std::string gCaFile;

void SetUp(TRPCClient& client, bool tls) {
    client.setHostName("127.0.0.1");
    client.setHostPort(gPort);
    client.setEndPoint("/RPC2");
    if (tls) {
        client.setSSLEnabled(true);
        client.setSSLRootCertFile(gCaFile);
    }
}

// One HTTPS call of echo("x"); the answer text, or "" after printing why.
// Without a root file Windows decides whom to trust.
std::string HttpsCall(bool rootFile = true) {
    try {
        TRPCClient client;
        SetUp(client, true);
        if (!rootFile) client.setSSLRootCertFile("");
        client.setMethodName("echo");
        client.addParam(std::string("x"));
        if (client.Execute()) return "fault " + client.getLastResult()->GetErrorMsg();
        return client.getLastResult()->GetAsString();
    } catch (const std::exception& e) {
        std::printf("https-failed %s\n", e.what());
        return "";
    }
}

// The process's private (committed) bytes. Windows gives them twice, as
// PrivateUsage and as PagefileUsage (the commit charge); Wine fills only the
// second.
SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
        return 0;
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

// COUNT threads, ten at a time, each making one call and ending.
bool CallOnThreads(int count) {
    bool ok = true;
    for (int done = 0; done < count;) {
        std::vector<std::thread> batch;
        std::vector<char> results(10, 0);
        for (int i = 0; i < 10 && done < count; ++i, ++done)
            batch.emplace_back([&results, i] { results[i] = HttpsCall() == "x" ? 1 : 0; });
        for (size_t i = 0; i < batch.size(); ++i) {
            batch[i].join();
            ok = ok && results[i] == 1;
        }
    }
    return ok;
}

int Threads(int count) {
    // The warm-up makes OpenSSL's and curl's process-wide state, and lets
    // the heap reach its working size.
    if (!CallOnThreads(40)) return std::printf("warm-up failed\n"), 1;
    const SIZE_T before = PrivateBytes();
    if (!CallOnThreads(count)) return std::printf("calls failed\n"), 1;
    const SIZE_T after = PrivateBytes();
    std::printf("private-bytes %lld %lld\n", static_cast<long long>(before),
                static_cast<long long>(after));
    std::printf("private-growth %lld\n",
                static_cast<long long>(after) - static_cast<long long>(before));
    return 0;
}

void Md5AtExit() {
    try {
        std::printf("md5-at-exit %s\n", Hash128AsHex(MD5Hash("abc")).c_str());
    } catch (const std::exception& e) {
        std::printf("md5-at-exit failed: %s\n", e.what());
    }
    std::fflush(stdout);
}

// A cached call of count(); the server answers how often it was called.
int CachedCount() {
    try {
        TRpcCaller caller;
        caller.HostName = "127.0.0.1";
        caller.HostPort = gPort;
        caller.EndPoint = "/RPC2";
        IRpcFunctionRef call(new TRpcFunction);
        call->SetObjectMethod("count");
        return caller.Execute(call, 10)->GetAsInteger();
    } catch (const std::exception& e) {
        std::printf("exception %s\n", e.what());
        return -1;
    }
}

std::wstring Wide(const std::string& utf8) {
    std::wstring w(utf8.size() + 1, L'\0');
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), static_cast<int>(w.size()));
    w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return w;
}

// The names in a folder and in its subfolders, one level deep, as
// "sub/name" in UTF-8.
std::vector<std::string> Listing(const std::wstring& dir, const std::string& prefix = "") {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        char utf8[MAX_PATH * 4];
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && prefix.empty()) {
            for (const std::string& inner : Listing(dir + L"\\" + name, std::string(utf8) + "/"))
                names.push_back(inner);
        } else {
            names.push_back(prefix + utf8);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

int Cache(const std::string& tag) {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0) return std::printf("no temporary path\n"), 1;
    // Greek and Japanese letters: outside every single-byte ANSI code page.
    // (Made here: the ANSI argv would already have lost them.)
    const std::wstring folder =
        std::wstring(base, n) + L"vlx-\u03a9\u03bc\u03ad\u03b3\u03b1-\u65e5\u672c-" + Wide(tag);
    CreateDirectoryW(folder.c_str(), nullptr);
    // The user's temporary folder as Windows finds it: TMP, then TEMP.
    SetEnvironmentVariableW(L"TMP", folder.c_str());
    SetEnvironmentVariableW(L"TEMP", folder.c_str());
    try {
        fs::UserTempDir();
        std::printf("folder usable\n");
    } catch (const std::exception& e) {
        std::printf("folder unusable: %s\n", e.what());
    }
    const int first = CachedCount();
    std::printf("cached %d %d\n", first, CachedCount());
    for (const std::string& name : Listing(folder)) std::printf("file %s\n", name.c_str());
    // A temporary folder that cannot be made (its parent is a file): every
    // call goes to the server.
    const std::wstring blocker = folder + L"\\blocker";
    HANDLE file = CreateFileW(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(file);
    SetEnvironmentVariableW(L"TMP", (blocker + L"\\tmp").c_str());
    SetEnvironmentVariableW(L"TEMP", (blocker + L"\\tmp").c_str());
    const int third = CachedCount();
    std::printf("unusable %d %d\n", third, CachedCount());
    return 0;
}

// Adds the PEM certificate of the file to the user's root store, or removes
// it again.
bool TrustInStore(const std::string& pemFile, bool add) {
    FILE* f = std::fopen(pemFile.c_str(), "rb");
    if (f == nullptr) return false;
    std::string pem;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) pem.append(chunk, n);
    std::fclose(f);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr))
        return false;
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                         nullptr);
    HCERTSTORE root = CertOpenSystemStoreA(0, "ROOT");
    if (root == nullptr) return false;
    bool ok;
    if (add) {
        ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
    } else {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
        PCCERT_CONTEXT found =
            wanted == nullptr ? nullptr
                              : CertFindCertificateInStore(root, X509_ASN_ENCODING, 0,
                                                           CERT_FIND_EXISTING, wanted, nullptr);
        ok = found != nullptr && CertDeleteCertificateFromStore(found) != 0;  // frees found
        if (wanted != nullptr) CertFreeCertificateContext(wanted);
    }
    CertCloseStore(root, 0);
    return ok;
}

int Locale() {
    char oldTime[8] = {}, oldDecimal[8] = {};
    GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, oldTime, sizeof oldTime);
    GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, oldDecimal, sizeof oldDecimal);
    SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, ".");
    SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, ",");
    std::setlocale(LC_ALL, "German_Germany.1252");
    std::printf("separators %c %c\n", TimeSeparator(), DecimalSeparator());
    int rc = 0;
    try {
        TRPCClient client;
        SetUp(client, false);
        client.setMethodName("record");
        IRpcStructRef record(new TRpcStruct);
        record->AddItemDateTime("when", 0.5);  // 1899-12-30 12:00:00
        record->AddItem("amount", 2.5);
        client.addParam(record);
        if (client.Execute()) {
            std::printf("fault %s\n", client.getLastResult()->GetErrorMsg().c_str());
            rc = 1;
        } else {
            const IRpcStructRef back = client.getLastResult()->GetAsStruct();
            // Integers only: printf itself follows the German C locale.
            std::printf("answer %lld %lld\n",
                        std::llround(back->GetKeys("amount")->GetAsFloat() * 1000),
                        std::llround(back->GetKeys("when")->GetAsDateTime() * 86400));
        }
    } catch (const std::exception& e) {
        std::printf("exception %s\n", e.what());
        rc = 1;
    }
    SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, oldTime);
    SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, oldDecimal);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: client_checks threads|https|exit|cache|locale PORT ...\n");
        return 2;
    }
    const std::string check = argv[1];
    gPort = std::atoi(argv[2]);
    if (argc > 3) gCaFile = argv[3];
    if (check == "threads" && argc == 5) return Threads(std::atoi(argv[4]));
    if (check == "https" && argc == 4) {
        const std::string answer = HttpsCall();
        if (answer.empty()) return 1;
        std::printf("https %s\n", answer.c_str());
        return 0;
    }
    if (check == "exit" && argc == 4) {
        // Registered before anything of the library runs, so it runs after
        // every exit handler that the library's first use registers.
        std::atexit(Md5AtExit);
        std::printf("https %s\n", HttpsCall().c_str());
        std::fflush(stdout);
        std::exit(0);
    }
    if (check == "cache" && argc == 4) return Cache(argv[3]);
    // Each in a process of its own: the chain engine of a process may keep
    // the root store as it first found it.
    if (check == "https-system" && argc == 3) {
        const std::string answer = HttpsCall(false);
        if (answer.empty()) return 1;
        std::printf("https %s\n", answer.c_str());
        return 0;
    }
    if ((check == "trust" || check == "distrust") && argc == 4) {
        const bool ok = TrustInStore(gCaFile, check == "trust");
        std::printf("%s %s\n", check.c_str(), ok ? "done" : "failed");
        return ok ? 0 : 1;
    }
    if (check == "locale" && argc == 3) return Locale();
    std::fprintf(stderr, "client_checks: bad arguments\n");
    return 2;
}
