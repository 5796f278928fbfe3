// The answer cache's file operations through the Win32 API.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

}  // namespace

std::string UserTempDir() {
    char buffer[MAX_PATH + 2];
    const DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n == 0 || n >= sizeof buffer)
        RaiseSystemFileError("Cannot find the temporary directory", "", GetLastError());
    std::string dir(buffer, n);
    if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
    DWORD attributes = GetFileAttributesA(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (!IsMissing(code)) RaiseSystemFileError("Cannot use the temporary directory", dir, code);
        // Made with the default security of the user's profile, which it
        // lies in: closed to other users.
        if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            RaiseSystemFileError("Cannot create the temporary directory", dir, GetLastError());
        attributes = GetFileAttributesA(dir.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            RaiseSystemFileError("Cannot use the temporary directory", dir, GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        RaiseSystemFileError("Cannot use the temporary directory", dir, ERROR_DIRECTORY);
    return dir;
}

bool Exists(const std::string& fileName) {
    if (GetFileAttributesA(fileName.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD code = GetLastError();
    if (IsMissing(code)) return false;
    RaiseSystemFileError("Cannot find file", fileName, code);
}

int64_t AgeMilliseconds(const std::string& fileName) {
    // The attributes come from the directory entry: nothing is opened, so
    // nothing can block.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(fileName.c_str(), GetFileExInfoStandard, &data))
        RaiseSystemFileError("Cannot date file", fileName, GetLastError());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Both counts are of 100 ns since 1601 and below 2^63: the difference
    // cannot overflow.
    return (FileTimeTicks(now) - FileTimeTicks(data.ftLastWriteTime)) / 10000;
}

std::string ReadAll(const std::string& fileName) {
    THandle file(CreateFileA(fileName.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesA(fileName.c_str());
        // Windows refuses to open a directory as a file with "access denied":
        // name the real reason.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            throw EFileError(Format("Cannot open file \"%s\": Is a directory", fileName.c_str()));
        RaiseSystemFileError("Cannot open file", fileName, code);
    }
    if (GetFileType(file.Get()) != FILE_TYPE_DISK)
        RaiseSystemFileError("Cannot read file", fileName, ERROR_BAD_FILE_TYPE);
    std::string content;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.Get(), &size) && size.QuadPart > 0)
        content.reserve(static_cast<size_t>(size.QuadPart));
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

bool ReadCacheFile(const std::string& fileName, std::string& content, int64_t& ageMilliseconds) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link, a junction or a
    // mount point itself instead of what it points to; such an entry is no
    // cache file, and nothing is read through it.
    THandle file(CreateFileA(
        fileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) {
        const DWORD code = GetLastError();
        if (IsMissing(code)) return false;
        const DWORD attributes = GetFileAttributesA(fileName.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            throw EFileError(Format("Cannot open file \"%s\": Is a directory", fileName.c_str()));
        RaiseSystemFileError("Cannot open file", fileName, code);
    }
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
    std::string text;
    text.reserve(size_t{info.nFileSizeLow} | (size_t{info.nFileSizeHigh} << 16 << 16));
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr))
            RaiseSystemFileError("Cannot read file", fileName, GetLastError());
        if (n == 0) break;
        text.append(buffer, n);
    }
    content = std::move(text);
    return true;
}

void ReplaceAtomically(const std::string& fileName, std::string_view content) {
    // Opened without FILE_SHARE_DELETE and kept open until it has taken
    // fileName's place: while it is written and moved nobody else can delete
    // the temporary file, which is how RemoveUnusedTemp sees it in use. The
    // handle has DELETE access so that it can rename (or delete) the file
    // itself.
    std::string temp;
    HANDLE raw = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_SUCCESS;
    for (uint32_t attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE; ++attempt) {
        temp = fileName + "." + TempTail(attempt);
        raw = CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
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
        if (!marked) DeleteFileA(temp.c_str());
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
    char fullName[MAX_PATH * 4];
    const DWORD fullLength = GetFullPathNameA(fileName.c_str(), sizeof fullName, fullName, nullptr);
    std::string target;
    if (fullLength != 0 && fullLength < sizeof fullName) {
        const std::string full(fullName, fullLength);
        target = full.rfind("\\\\", 0) == 0 ? "\\??\\UNC\\" + full.substr(2) : "\\??\\" + full;
    }
    const int wide = target.empty()
                         ? 0
                         : MultiByteToWideChar(CP_ACP, 0, target.data(),
                                               static_cast<int>(target.size()), nullptr, 0);
    if (wide <= 0) {
        code = GetLastError();
        discard();
        RaiseSystemFileError("Cannot replace file", fileName, code);
    }
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + sizeof(WCHAR) * wide);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(sizeof(WCHAR) * wide);
    MultiByteToWideChar(CP_ACP, 0, target.data(), static_cast<int>(target.size()), rename->FileName,
                        wide);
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
    WIN32_FIND_DATAA data{};
    const HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        RaiseSystemFileError("Cannot list directory", dir, GetLastError());
    struct TFindCloser {
        HANDLE Handle;
        ~TFindCloser() { FindClose(Handle); }
    } closer{find};
    std::vector<TDirEntry> entries;
    do {
        const char* name = data.cFileName;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        TDirEntry entry;
        entry.Name = name;
        // A junction or a symbolic link to a directory is a link, not one.
        entry.IsDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        entries.push_back(std::move(entry));
    } while (FindNextFileA(find, &data));
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) RaiseSystemFileError("Cannot list directory", dir, code);
    return entries;
}

bool RemoveFile(const std::string& fileName) noexcept {
    if (DeleteFileA(fileName.c_str())) return true;
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    // A read-only file: clear the attribute and try once more.
    const DWORD attributes = GetFileAttributesA(fileName.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    if (!SetFileAttributesA(fileName.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
        return false;
    if (DeleteFileA(fileName.c_str())) return true;
    SetFileAttributesA(fileName.c_str(), attributes);
    return false;
}

bool RemoveUnusedTemp(const std::string& fileName) noexcept {
    // A writer holds the file open without delete sharing: the deletion then
    // fails with a sharing violation and the file stays.
    return DeleteFileA(fileName.c_str()) != 0;
}

}  // namespace vlx::fs
