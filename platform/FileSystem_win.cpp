// The answer cache's file operations through the Win32 API: its wide
// functions throughout, since a user's temporary folder may have a name that
// the ANSI code page cannot spell (GetTempPathA gives '?' for such letters,
// or with best-fit mapping the name of another folder). Names are UTF-8 in
// this interface and UTF-16 towards the system.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/SysUtils.h"
#include "platform/SystemError_win.h"

namespace vlx::fs {

namespace {

std::string SystemReason(DWORD code) {
    return SystemErrorText(code, "system error");
}

[[noreturn]] void RaiseSystemFileError(const char* what, const std::string& fileName, DWORD code) {
    throw EFileError(Format("%s \"%s\": %s", what, fileName.c_str(), SystemReason(code).c_str()));
}

bool IsMissing(DWORD code) noexcept {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// A UTF-8 name as UTF-16; a name that is no valid UTF-8 is refused.
std::wstring Wide(const std::string& name) {
    if (name.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                      static_cast<int>(name.size()), nullptr, 0);
    if (n <= 0) RaiseSystemFileError("Cannot use the name", name, ERROR_INVALID_NAME);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                        wide.data(), n);
    return wide;
}

std::string Utf8(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                            nullptr);
    return out;
}

// A kernel handle closed on every path.
class THandle {
public:
    explicit THandle(HANDLE handle) noexcept : FHandle(handle) {}
    ~THandle() {
        if (Valid()) CloseHandle(FHandle);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    bool Valid() const noexcept { return FHandle != INVALID_HANDLE_VALUE && FHandle != nullptr; }
    HANDLE Get() const noexcept { return FHandle; }
    void Close() noexcept {
        if (Valid()) CloseHandle(FHandle);
        FHandle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE FHandle;
};

int64_t FileTimeTicks(const FILETIME& t) noexcept {
    return static_cast<int64_t>(uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
}

// Six letters or digits that no other writer of this process or another one
// is likely to pick at the same moment; CREATE_NEW refuses a name in use.
std::string TempTail(uint32_t attempt) {
    static std::atomic<uint32_t> counter{0};
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t v = now ^ (uint64_t{GetCurrentProcessId()} << 32) ^
                 (uint64_t{GetCurrentThreadId()} << 16) ^
                 (uint64_t{++counter} * 0x9E3779B97F4A7C15u) ^ attempt;
    v ^= v >> 31;
    v *= 0xBF58476D1CE4E5B9u;
    v ^= v >> 29;
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string tail(6, '0');
    for (char& c : tail) {
        c = kAlphabet[v % 62];
        v /= 62;
    }
    return tail;
}

constexpr int kReplaceAttempts = 50;

// The account the process runs as: its SID, binary and as text.
struct TUser {
    std::vector<unsigned char> Sid;
    std::wstring Text;
};

TUser CurrentUser() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        RaiseSystemFileError("Cannot find the current user for", "the temporary directory",
                             GetLastError());
    THandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size > 0 ? size : 1);
    if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size))
        RaiseSystemFileError("Cannot find the current user for", "the temporary directory",
                             GetLastError());
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    TUser user;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    user.Sid.assign(bytes, bytes + GetLengthSid(sid));
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        RaiseSystemFileError("Cannot find the current user for", "the temporary directory",
                             GetLastError());
    user.Text = text;
    LocalFree(text);
    return user;
}

[[noreturn]] void RaiseTempDirError(const std::string& dir, const char* what) {
    throw EFileError(Format("Cannot use the temporary directory \"%s\": %s", dir.c_str(), what));
}

// Whom an ACE of the cache folder may grant access to: the user, and the
// accounts that may do anything anyway (the system, the administrators).
bool MayBeGranted(PSID sid, const TUser& user) noexcept {
    return EqualSid(sid, const_cast<unsigned char*>(user.Sid.data())) ||
           IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// As on POSIX: only a real directory that the user owns and that grants no
// other account any access may hold the files, since other users can create
// the name first in a shared temporary folder (C:\Windows\Temp of a service).
void CheckPrivateDirectory(const std::wstring& dir, const std::string& name, const TUser& user) {
    THandle handle(CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.Valid())
        RaiseSystemFileError("Cannot use the temporary directory", name, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.Get(), &info))
        RaiseSystemFileError("Cannot use the temporary directory", name, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        RaiseTempDirError(name, "it is a link");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        RaiseTempDirError(name, "it is not a directory");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = GetSecurityInfo(handle.Get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS)
        RaiseSystemFileError("Cannot use the temporary directory", name, code);
    struct TFree {
        PSECURITY_DESCRIPTOR D;
        ~TFree() { LocalFree(D); }
    } release{descriptor};
    if (owner == nullptr || !EqualSid(owner, const_cast<unsigned char*>(user.Sid.data())))
        RaiseTempDirError(name, "it is not owned by the current user");
    // No access list at all grants everyone everything.
    if (dacl == nullptr) RaiseTempDirError(name, "it is open to other users");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) RaiseTempDirError(name, "its access list cannot be read");
        const BYTE type = static_cast<ACE_HEADER*>(ace)->AceType;
        if (type == ACCESS_DENIED_ACE_TYPE || type == SYSTEM_AUDIT_ACE_TYPE ||
            type == ACCESS_DENIED_OBJECT_ACE_TYPE || type == SYSTEM_AUDIT_OBJECT_ACE_TYPE)
            continue;
        if (type != ACCESS_ALLOWED_ACE_TYPE ||
            !MayBeGranted(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user))
            RaiseTempDirError(name, "it is open to other users");
    }
}

}  // namespace

std::string UserTempDir() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n >= MAX_PATH + 2)
        RaiseSystemFileError("Cannot find the temporary directory", "", GetLastError());
    std::wstring base(buffer, n);
    if (base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
    // A folder of the user's own inside it, as on POSIX: the temporary folder
    // of a service (C:\Windows\Temp) is shared, and other users may create
    // files there under the predictable names of the cache.
    const TUser user = CurrentUser();
    const std::wstring dir = base + L"vlxmlrpc-" + user.Text;
    const std::string name = Utf8(dir.data(), dir.size());
    // Made with an access list of its own: the user owns it and alone has
    // access, whatever the parent folder would pass on.
    const std::wstring sddl = L"O:" + user.Text + L"D:P(A;OICI;FA;;;" + user.Text + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        RaiseSystemFileError("Cannot create the temporary directory", name, GetLastError());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    BOOL made = CreateDirectoryW(dir.c_str(), &attributes);
    DWORD code = made ? ERROR_SUCCESS : GetLastError();
    if (!made && code == ERROR_PATH_NOT_FOUND) {
        // The temporary folder itself is missing: made with the default
        // security of the user's profile, which it lies in.
        CreateDirectoryW(base.c_str(), nullptr);
        made = CreateDirectoryW(dir.c_str(), &attributes);
        code = made ? ERROR_SUCCESS : GetLastError();
    }
    LocalFree(descriptor);
    if (!made && code != ERROR_ALREADY_EXISTS)
        RaiseSystemFileError("Cannot create the temporary directory", name, code);
    CheckPrivateDirectory(dir, name, user);
    return name + "\\";
}

std::string NameToCodePage(const std::string& name) {
    const std::wstring wide = Wide(name);
    if (wide.empty()) return {};
    // Only an exact spelling will do: best-fit mapping could name another
    // file. A name without one may still have a short (8.3) form that has.
    const auto exact = [](const std::wstring& w, std::string& out) {
        BOOL lossy = FALSE;
        const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(),
                                          static_cast<int>(w.size()), nullptr, 0, nullptr, &lossy);
        if (n <= 0 || lossy) return false;
        out.assign(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()),
                            out.data(), n, nullptr, &lossy);
        return !lossy;
    };
    std::string out;
    if (exact(wide, out)) return out;
    std::wstring shortName(wide.size() + MAX_PATH, L'\0');
    const DWORD n =
        GetShortPathNameW(wide.c_str(), shortName.data(), static_cast<DWORD>(shortName.size()));
    if (n > 0 && n < shortName.size()) {
        shortName.resize(n);
        if (exact(shortName, out)) return out;
    }
    throw EFileError(Format("Cannot spell the name \"%s\" in the ANSI code page", name.c_str()));
}

std::string NameFromCodePage(const std::string& name) {
    if (name.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n <= 0) RaiseSystemFileError("Cannot use the name", name, GetLastError());
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
    return Utf8(wide.data(), wide.size());
}

bool Exists(const std::string& fileName) {
    if (GetFileAttributesW(Wide(fileName).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD code = GetLastError();
    if (IsMissing(code)) return false;
    RaiseSystemFileError("Cannot find file", fileName, code);
}

int64_t AgeMilliseconds(const std::string& fileName) {
    // The attributes come from the directory entry: nothing is opened, so
    // nothing can block.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(fileName).c_str(), GetFileExInfoStandard, &data))
        RaiseSystemFileError("Cannot date file", fileName, GetLastError());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Both counts are of 100 ns since 1601 and below 2^63: the difference
    // cannot overflow.
    return (FileTimeTicks(now) - FileTimeTicks(data.ftLastWriteTime)) / 10000;
}

namespace {

// Opens fileName for reading, shared with writers and deleters, with further
// CreateFileW flags. A name that is not there gives INVALID_HANDLE_VALUE when
// missingIsAbsent; any other failure raises EFileError.
HANDLE OpenForReading(const std::string& fileName, DWORD flags, bool missingIsAbsent) {
    const std::wstring wide = Wide(fileName);
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD code = GetLastError();
    if (missingIsAbsent && IsMissing(code)) return file;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // Windows refuses to open a directory as a file with "access denied":
    // name the real reason.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw EFileError(Format("Cannot open file \"%s\": Is a directory", fileName.c_str()));
    RaiseSystemFileError("Cannot open file", fileName, code);
}

// The rest of an open file, expected to be about size bytes.
std::string ReadToEnd(const THandle& file, const std::string& fileName, uint64_t size) {
    std::string content;
    if (size > 0 && size <= SIZE_MAX) content.reserve(static_cast<size_t>(size));
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr))
            RaiseSystemFileError("Cannot read file", fileName, GetLastError());
        if (n == 0) break;
        content.append(buffer, n);
    }
    return content;
}

}  // namespace

std::string ReadAll(const std::string& fileName) {
    THandle file(OpenForReading(fileName, 0, false));
    if (GetFileType(file.Get()) != FILE_TYPE_DISK)
        RaiseSystemFileError("Cannot read file", fileName, ERROR_BAD_FILE_TYPE);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0) size.QuadPart = 0;
    return ReadToEnd(file, fileName, static_cast<uint64_t>(size.QuadPart));
}

bool ReadCacheFile(const std::string& fileName, std::string& content, int64_t& ageMilliseconds) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link, a junction or a
    // mount point itself instead of what it points to; such an entry is no
    // cache file, and nothing is read through it.
    THandle file(OpenForReading(fileName, FILE_FLAG_OPEN_REPARSE_POINT, true));
    if (!file.Valid()) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.Get(), &info))
        RaiseSystemFileError("Cannot read file", fileName, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw EFileError(Format("Cannot open file \"%s\": Is a directory", fileName.c_str()));
    // A second name may be another file's, linked in by someone else.
    if (GetFileType(file.Get()) != FILE_TYPE_DISK || info.nNumberOfLinks != 1) return false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ageMilliseconds = (FileTimeTicks(now) - FileTimeTicks(info.ftLastWriteTime)) / 10000;
    content = ReadToEnd(file, fileName, uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
    return true;
}

void ReplaceAtomically(const std::string& fileName, std::string_view content) {
    // Opened without FILE_SHARE_DELETE and kept open until it has taken
    // fileName's place: while it is written and moved nobody else can delete
    // the temporary file, which is how RemoveUnusedTemp sees it in use. The
    // handle has DELETE access so that it can rename (or delete) the file
    // itself.
    const std::wstring wideName = Wide(fileName);
    std::string temp;
    std::wstring wideTemp;
    HANDLE raw = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_SUCCESS;
    for (uint32_t attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE; ++attempt) {
        const std::string tail = "." + TempTail(attempt);
        temp = fileName + tail;
        wideTemp = wideName + std::wstring(tail.begin(), tail.end());
        raw = CreateFileW(wideTemp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE) {
            code = GetLastError();
            if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
        }
    }
    if (raw == INVALID_HANDLE_VALUE) RaiseSystemFileError("Cannot create file", temp, code);
    THandle file(raw);
    // Removes the temporary file through the handle, then closes it.
    const auto discard = [&] {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        const bool marked = SetFileInformationByHandle(file.Get(), FileDispositionInfo,
                                                       &disposition, sizeof disposition) != 0;
        file.Close();
        if (!marked) DeleteFileW(wideTemp.c_str());
    };
    const char* p = content.data();
    size_t left = content.size();
    while (left != 0) {
        const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!WriteFile(file.Get(), p, want, &n, nullptr) || n == 0) {
            code = n == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError();
            discard();
            RaiseSystemFileError("Cannot write file", temp, code);
        }
        p += n;
        left -= n;
    }
    // The rename takes the target's full name in the system's native form.
    std::wstring fullName(wideName.size() + MAX_PATH, L'\0');
    DWORD fullLength = GetFullPathNameW(wideName.c_str(), static_cast<DWORD>(fullName.size()),
                                        fullName.data(), nullptr);
    if (fullLength >= fullName.size()) {
        fullName.assign(fullLength + 1, L'\0');
        fullLength = GetFullPathNameW(wideName.c_str(), static_cast<DWORD>(fullName.size()),
                                      fullName.data(), nullptr);
    }
    if (fullLength == 0 || fullLength >= fullName.size()) {
        code = GetLastError();
        discard();
        RaiseSystemFileError("Cannot replace file", fileName, code);
    }
    fullName.resize(fullLength);
    const std::wstring target = fullName.rfind(L"\\\\", 0) == 0
                                    ? L"\\??\\UNC\\" + fullName.substr(2)
                                    : L"\\??\\" + fullName;
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + sizeof(WCHAR) * target.size());
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(sizeof(WCHAR) * target.size());
    std::copy(target.begin(), target.end(), rename->FileName);
    // Windows does not replace a file that someone has open: the rename fails
    // with "access denied" or a sharing violation until the last handle goes.
    // Readers hold a cache file only while they read it, so the rename is
    // tried again for a while (about half a second) before it fails.
    for (int attempt = 0;; ++attempt) {
        if (SetFileInformationByHandle(file.Get(), FileRenameInfo, rename,
                                       static_cast<DWORD>(buffer.size())))
            return;  // the handle closes on return, under the file's new name
        code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
            attempt == kReplaceAttempts)
            break;
        Sleep(attempt < 10 ? 1 : 10);
    }
    discard();
    RaiseSystemFileError("Cannot replace file", fileName, code);
}

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
    std::string pattern = dir;
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/'))
        pattern.push_back('\\');
    pattern.push_back('*');
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW(Wide(pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        RaiseSystemFileError("Cannot list directory", dir, GetLastError());
    struct TFindCloser {
        HANDLE Handle;
        ~TFindCloser() { FindClose(Handle); }
    } closer{find};
    std::vector<TDirEntry> entries;
    do {
        const wchar_t* name = data.cFileName;
        if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
        TDirEntry entry;
        entry.Name = Utf8(name, std::wcslen(name));
        // A junction or a symbolic link to a directory is a link, not one.
        entry.IsDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) RaiseSystemFileError("Cannot list directory", dir, code);
    return entries;
}

bool RemoveFile(const std::string& fileName) noexcept {
    std::wstring wide;
    try {
        wide = Wide(fileName);
    } catch (...) {
        return false;
    }
    if (DeleteFileW(wide.c_str())) return true;
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    // A read-only file: clear the attribute and try once more.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    if (!SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
        return false;
    if (DeleteFileW(wide.c_str())) return true;
    SetFileAttributesW(wide.c_str(), attributes);
    return false;
}

bool RemoveUnusedTemp(const std::string& fileName) noexcept {
    // A writer holds the file open without delete sharing: the deletion then
    // fails with a sharing violation and the file stays.
    try {
        return DeleteFileW(Wide(fileName).c_str()) != 0;
    } catch (...) {
        return false;
    }
}

}  // namespace vlx::fs
