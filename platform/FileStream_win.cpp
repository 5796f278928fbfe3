// TFileStream over the Windows C run-time's file descriptors, always in binary
// mode. fmShareDenyWrite is the system's own sharing mode: while the stream
// is open nobody else opens the file for writing, and it does not open while
// someone writes it.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace vlx {

namespace {

bool IsDirectory(const std::string& fileName) noexcept {
    const DWORD attributes = GetFileAttributesA(fileName.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The run-time reads and writes at most INT_MAX bytes at once.
constexpr int64_t kMaxChunk = INT_MAX;

}  // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
    const bool create = (mode & fmCreate) == fmCreate;
    int flags = _O_BINARY | _O_NOINHERIT;
    if (create) {
        flags |= _O_RDWR | _O_CREAT | _O_TRUNC;
    } else {
        switch (mode & 0x0003) {
            case fmOpenWrite:
                flags |= _O_WRONLY;
                break;
            case fmOpenReadWrite:
                flags |= _O_RDWR;
                break;
            default:
                flags |= _O_RDONLY;
                break;
        }
    }
    const int share = !create && (mode & fmShareDenyWrite) ? _SH_DENYWR : _SH_DENYNO;
    const errno_t err = _sopen_s(&FHandle, fileName.c_str(), flags, share, _S_IREAD | _S_IWRITE);
    if (err != 0) {
        FHandle = -1;
        // Windows refuses to open a directory as a file with "access denied":
        // name the real reason.
        RaiseFileError(create ? "Cannot create file" : "Cannot open file", fileName,
                       IsDirectory(fileName) ? EISDIR : err);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) _close(FHandle);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        const int64_t want = count - done < kMaxChunk ? count - done : kMaxChunk;
        const int n =
            _read(FHandle, static_cast<char*>(buffer) + done, static_cast<unsigned>(want));
        if (n < 0) RaiseFileError("Cannot read file", FFileName, errno);
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        const int64_t want = count - done < kMaxChunk ? count - done : kMaxChunk;
        const int n =
            _write(FHandle, static_cast<const char*>(buffer) + done, static_cast<unsigned>(want));
        if (n < 0) RaiseFileError("Cannot write file", FFileName, errno);
        if (n == 0) RaiseFileError("Cannot write file", FFileName, ENOSPC);
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const int64_t pos = _lseeki64(FHandle, offset, whence);
    if (pos < 0) {
        if (errno == EINVAL) throw EStreamError("Stream seek before the beginning");
        RaiseFileError("Cannot seek in file", FFileName, errno);
    }
    return pos;
}

void TFileStream::SetSize(int64_t size) {
    if (size < 0) throw EStreamError("Stream size below zero");
    const errno_t err = _chsize_s(FHandle, size);
    if (err != 0) RaiseFileError("Cannot resize file", FFileName, err);
    if (GetPosition() > size) SetPosition(size);
}

}  // namespace vlx
