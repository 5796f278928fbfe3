// The file operations of platform/FileSystem.h on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/SysUtils.h"

namespace vlx::fs {

namespace {

struct TFd {
    int Fd;
    ~TFd() {
        if (Fd >= 0) close(Fd);
    }
};

[[noreturn]] void RaiseTempDirError(const std::string& dir, const char* what) {
    throw EFileError(Format("Cannot use the temporary directory \"%s\": %s", dir.c_str(), what));
}

// Opening for reading without O_NONBLOCK would wait for a writer when the
// name is a pipe; regular files are not affected by the flag.
constexpr int kOpenRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

std::string UserTempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base != "/") base += '/';
    const uid_t uid = geteuid();
    std::string dir = base + "vlxmlrpc-" + std::to_string(uid);

    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        RaiseTempDirError(dir, std::strerror(errno));
    // The shared /tmp lets anyone create the name first: only a real directory
    // of our own, closed to everyone else, may hold the files.
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) RaiseTempDirError(dir, std::strerror(errno));
    if (S_ISLNK(st.st_mode)) RaiseTempDirError(dir, "it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) RaiseTempDirError(dir, "it is not a directory");
    if (st.st_uid != uid) RaiseTempDirError(dir, "it is not owned by the current user");
    if ((st.st_mode & 077) != 0) RaiseTempDirError(dir, "it is open to other users");
    dir += '/';
    return dir;
}

std::string NameToCodePage(const std::string& name) {
    return name;
}

std::string NameFromCodePage(const std::string& name) {
    return name;
}

bool Exists(const std::string& fileName) {
    struct stat st;
    if (stat(fileName.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    RaiseFileError("Cannot open file", fileName, errno);
}

namespace {

// The time from the modification date of st to now, in milliseconds.
int64_t AgeOf(const struct stat& st) noexcept {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // 128 bits: a file system may date a file centuries away, and the age in
    // nanoseconds of such a file does not fit 64 bits.
    const __int128 ns = (static_cast<__int128>(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000 +
                        (now.tv_nsec - st.st_mtim.tv_nsec);
    const __int128 ms = ns / 1000000;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (ms > kMax) return kMax;
    if (ms < kMin) return kMin;
    return static_cast<int64_t>(ms);
}

// The content of the open file fd, whose status is st.
std::string ReadRest(int fd, const struct stat& st, const std::string& fileName) {
    std::string text;
    text.resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0));
    size_t got = 0;
    for (;;) {
        if (got == text.size()) text.resize(text.size() + 4096);  // the file grew
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && S_ISFIFO(st.st_mode)) break;  // an empty pipe
            RaiseFileError("Cannot read file", fileName, errno);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

}  // namespace

int64_t AgeMilliseconds(const std::string& fileName) {
    TFd f{open(fileName.c_str(), kOpenRead)};
    if (f.Fd < 0) RaiseFileError("Cannot open file", fileName, errno);
    struct stat st;
    if (fstat(f.Fd, &st) != 0) RaiseFileError("Cannot read the date of file", fileName, errno);
    return AgeOf(st);
}

std::string ReadAll(const std::string& fileName) {
    TFd f{open(fileName.c_str(), kOpenRead)};
    if (f.Fd < 0) RaiseFileError("Cannot open file", fileName, errno);
    struct stat st;
    if (fstat(f.Fd, &st) != 0) RaiseFileError("Cannot read file", fileName, errno);
    return ReadRest(f.Fd, st, fileName);
}

bool ReadCacheFile(const std::string& fileName, std::string& content, int64_t& ageMilliseconds) {
    // O_NOFOLLOW refuses a symbolic link as the last component (ELOOP);
    // O_NONBLOCK keeps a pipe from blocking the open.
    TFd f{open(fileName.c_str(), kOpenRead | O_NOFOLLOW)};
    if (f.Fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return false;
        RaiseFileError("Cannot open file", fileName, errno);
    }
    struct stat st;
    if (fstat(f.Fd, &st) != 0) RaiseFileError("Cannot read file", fileName, errno);
    if (S_ISDIR(st.st_mode)) RaiseFileError("Cannot read file", fileName, EISDIR);
    // A second name may be another file's, linked in by someone else.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    ageMilliseconds = AgeOf(st);
    content = ReadRest(f.Fd, st, fileName);
    return true;
}

void ReplaceAtomically(const std::string& fileName, std::string_view content) {
    std::string temp = fileName + ".XXXXXX";
    TFd f{mkostemp(temp.data(), O_CLOEXEC)};
    if (f.Fd < 0) RaiseFileError("Cannot create file", temp, errno);
    // The lock marks the file as in use until the descriptor closes, after
    // the rename: RemoveUnusedTemp never takes a file from a live writer.
    flock(f.Fd, LOCK_EX | LOCK_NB);
    const auto fail = [&](const char* what, const std::string& name, int err) {
        unlink(temp.c_str());
        RaiseFileError(what, name, err);
    };
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(f.Fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Cannot write file", temp, n < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(n);
    }
    if (rename(temp.c_str(), fileName.c_str()) != 0) fail("Cannot write file", fileName, errno);
    const int rc = close(f.Fd);
    f.Fd = -1;
    if (rc != 0) {
        // The content may not all have reached the disk: no half file stays.
        const int err = errno;
        unlink(fileName.c_str());
        RaiseFileError("Cannot write file", fileName, err);
    }
}

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) RaiseFileError("Cannot list directory", dir, errno);
    std::vector<TDirEntry> entries;
    while (const dirent* entry = readdir(d.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = fstatat(dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), isDir});
    }
    return entries;
}

bool RemoveFile(const std::string& fileName) noexcept {
    return unlink(fileName.c_str()) == 0;
}

bool RemoveUnusedTemp(const std::string& fileName) noexcept {
    TFd f{open(fileName.c_str(), kOpenRead | O_NOFOLLOW)};
    if (f.Fd < 0) return false;
    // A writer holds the lock from creating the file until it is renamed.
    if (flock(f.Fd, LOCK_EX | LOCK_NB) != 0) return false;
    return unlink(fileName.c_str()) == 0;
}

}  // namespace vlx::fs
