#include "platform/Classes.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/SysUtils.h"

namespace vlx {

// ---- TStream

int64_t TStream::GetSize() {
    const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    if (count > 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    char buf[65536];
    int64_t left = count;
    while (left > 0) {
        const int64_t n = left < int64_t{sizeof buf} ? left : int64_t{sizeof buf};
        source.ReadBuffer(buf, n);
        WriteBuffer(buf, n);
        left -= n;
    }
    return count;
}

// ---- TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    const int64_t size = GetSize();
    if (count <= 0 || FPosition >= size) return 0;
    const int64_t n = count < size - FPosition ? count : size - FPosition;
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const auto pos = static_cast<size_t>(FPosition);
    const auto n = static_cast<size_t>(count);
    if (pos == FData.size()) {
        FData.append(static_cast<const char*>(buffer), n);
    } else {
        if (pos + n > FData.size()) FData.resize(pos + n);  // a gap after the end reads as zeros
        std::memcpy(FData.data() + pos, buffer, n);
    }
    FPosition += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent) base = FPosition;
    if (origin == TSeekOrigin::soEnd) base = GetSize();
    const int64_t pos = base + offset;
    if (pos < 0) throw EStreamError("Stream seek before the beginning");
    FPosition = pos;
    return pos;
}

void TMemoryStream::SetSize(int64_t size) {
    if (size < 0) throw EStreamError("Stream size below zero");
    FData.resize(static_cast<size_t>(size));
    if (FPosition > size) FPosition = size;
}

void TMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
    std::string data(static_cast<size_t>(f.GetSize()), '\0');
    f.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
    FData = std::move(data);
    FPosition = 0;
}

void TMemoryStream::SaveToFile(const std::string& fileName) const {
    TFileStream f(fileName, fmCreate);
    f.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

#if !defined(_WIN32)  // Windows: platform/FileStream_win.cpp

// ---- TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
    const bool create = (mode & fmCreate) == fmCreate;
    int flags = O_CLOEXEC;
    if (create) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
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
        FHandle = -1;
        RaiseFileError("Cannot open file", fileName, EISDIR);
    }
    if (!create && (mode & fmShareDenyWrite) && ::flock(FHandle, LOCK_SH | LOCK_NB) != 0) {
        const int err = errno;
        ::close(FHandle);
        FHandle = -1;
        RaiseFileError("Cannot open file", fileName, err);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);  // also drops the lock
}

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
        if (errno == EINVAL) throw EStreamError("Stream seek before the beginning");
        RaiseFileError("Cannot seek in file", FFileName, errno);
    }
    return pos;
}

void TFileStream::SetSize(int64_t size) {
    if (::ftruncate(FHandle, static_cast<off_t>(size)) != 0)
        RaiseFileError("Cannot resize file", FFileName, errno);
    if (GetPosition() > size) SetPosition(size);
}

#endif  // !defined(_WIN32)

// ---- TStringList

void RaiseListIndexError(int64_t index) {
    throw EListError(Format("List index out of bounds (%lld)", static_cast<long long>(index)));
}

void TStringList::Check(int32_t index) const {
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
}

const std::string& TStringList::Strings(int32_t index) const {
    Check(index);
    return FItems[static_cast<size_t>(index)].Str;
}

void TStringList::SetStrings(int32_t index, std::string s) {
    Check(index);
    FItems[static_cast<size_t>(index)].Str = std::move(s);
}

TObject* TStringList::Objects(int32_t index) const {
    Check(index);
    return FItems[static_cast<size_t>(index)].Obj;
}

void TStringList::SetObjects(int32_t index, TObject* object) {
    Check(index);
    FItems[static_cast<size_t>(index)].Obj = object;
}

int32_t TStringList::AddObject(std::string s, TObject* object) {
    FItems.push_back(Entry{std::move(s), object});
    return Count() - 1;
}

void TStringList::Insert(int32_t index, std::string s, TObject* object) {
    if (index < 0 || index > Count()) RaiseListIndexError(index);
    FItems.insert(FItems.begin() + index, Entry{std::move(s), object});
}

void TStringList::Delete(int32_t index) {
    Check(index);
    FItems.erase(FItems.begin() + index);
}

int32_t TStringList::IndexOf(std::string_view s) const noexcept {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (SameText(FItems[i].Str, s)) return static_cast<int32_t>(i);
    return -1;
}

}  // namespace vlx
