// TFileStream over POSIX file descriptors. fmShareDenyWrite takes an advisory
// flock lock, which other processes honour only when they ask for one too.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace vlx {

// ---- TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
    // All bits of fmCreate must be set; a mode that shares only some of them still opens an
    // existing file.
    const bool create = (mode & fmCreate) == fmCreate;
    int flags = O_CLOEXEC;
    if (create) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        // The low two bits choose the access; any value other than the two write modes, 3
        // included, opens read-only.
        switch (mode & 0x0003) {
            case fmOpenWrite:
                flags |= O_WRONLY;
                break;
            case fmOpenReadWrite:
                flags |= O_RDWR;
                break;
            default:
                flags |= O_RDONLY;
                break;
        }
    }
    do {
        FHandle = ::open(fileName.c_str(), flags, 0666);
    } while (FHandle < 0 && errno == EINTR);
    if (FHandle < 0)
        RaiseFileError(create ? "Cannot create file" : "Cannot open file", fileName, errno);
    // A directory opens for reading, but it is no file: its size would read as
    // a huge number and every read would fail.
    struct stat st {};
    if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(FHandle);
        // A constructor that throws never runs the destructor, so the descriptor is closed by hand
        // on each failure after the open.
        FHandle = -1;
        RaiseFileError("Cannot open file", fileName, EISDIR);
    }
    // The lock is shared, so several such readers coexist; LOCK_NB makes a conflicting exclusive
    // lock fail the open at once instead of waiting.
    if (!create && (mode & fmShareDenyWrite) && ::flock(FHandle, LOCK_SH | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(FHandle);
        FHandle = -1;
        RaiseFileError("Cannot open file", fileName, err);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);  // also drops the lock
}

// Repeats short reads until count bytes have arrived or the file ends, so a result below count
// means the end: with 10 bytes left and count 16, the reads give 10, then 0, and the result is 10.
int64_t TFileStream::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::read(FHandle, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseFileError("Cannot read file", FFileName, errno);
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(FHandle, static_cast<const char*>(buffer) + done,
                                  static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseFileError("Cannot write file", FFileName, errno);
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const off_t pos = ::lseek(FHandle, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        // The target fell below zero, as with offset -20 from the end of a 10-byte file. A target
        // past the end is accepted and does not grow the file.
        if (errno == EINVAL) throw EStreamError("Stream seek before the beginning");
        RaiseFileError("Cannot seek in file", FFileName, errno);
    }
    return pos;
}

void TFileStream::SetSize(int64_t size) {
    if (::ftruncate(FHandle, static_cast<off_t>(size)) != 0)
        RaiseFileError("Cannot resize file", FFileName, errno);
    // ftruncate leaves the offset alone. Cutting to 50 with the position at 80 moves it to 50, or
    // the next write would leave a gap of zeros.
    if (GetPosition() > size) SetPosition(size);
}

}  // namespace vlx
