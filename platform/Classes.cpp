/*
 * Builds the shared stream operations on the virtual Read, Write and Seek, keeps a memory stream
 * in a string, and guards string list access by index. CopyFrom moves data through ReadBuffer and
 * WriteBuffer, which turn a short transfer into EStreamError. The memory stream's Read, Write and
 * Seek share one position, which may lie past the end but not below zero. Loading and saving pass
 * through a temporary file stream.
 */
#include "platform/Classes.h"

#include <cerrno>
#include <cstring>

#include "platform/SysUtils.h"

namespace vlx {

// ---- TStream

int64_t TStream::GetSize() {
    // Measuring moves the position to the end, so it is saved here and put back afterwards.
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
        // GetSize restores the position, so this rewind still holds when copying starts.
        source.SetPosition(0);
        count = source.GetSize();
    }
    char buf[65536];
    int64_t left = count;
    while (left > 0) {
        // A count of 150000 goes as blocks of 65536, 65536 and 18928 bytes. If the source runs
        // short, the blocks already written stay in this stream.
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
    // A position past the end is legal after Seek and reads as end of data; it also keeps the
    // subtraction below positive.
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
        // With 4 bytes held and the position at 6, writing 3 bytes resizes to 9 and leaves bytes 4
        // and 5 zero.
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
    // Checked before the position is stored, so a refused seek leaves the stream where it was.
    if (pos < 0) throw EStreamError("Stream seek before the beginning");
    FPosition = pos;
    return pos;
}

void TMemoryStream::SetSize(int64_t size) {
    if (size < 0) throw EStreamError("Stream size below zero");
    FData.resize(static_cast<size_t>(size));
    // Growing leaves the position alone; shrinking below it pulls it back to the new end.
    if (FPosition > size) FPosition = size;
}

void TMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
    // The file is read into a local string first, so a failed read keeps the old content and
    // position.
    std::string data(static_cast<size_t>(f.GetSize()), '\0');
    f.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
    FData = std::move(data);
    FPosition = 0;
}

void TMemoryStream::SaveToFile(const std::string& fileName) const {
    TFileStream f(fileName, fmCreate);
    f.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

// ---- TStringList

void RaiseListIndexError(int64_t index) {
    throw EListError(Format("List index out of bounds (%lld)", static_cast<long long>(index)));
}

void TStringList::Check(int32_t index) const {
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
}

// The reference points into the list, so adding, inserting or deleting entries can invalidate it.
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
    // An index equal to the count is allowed and appends: with 3 entries, 0 to 3 are valid.
    if (index < 0 || index > Count()) RaiseListIndexError(index);
    FItems.insert(FItems.begin() + index, Entry{std::move(s), object});
}

void TStringList::Delete(int32_t index) {
    Check(index);
    // Later entries move down by one index; the paired object is not destroyed.
    FItems.erase(FItems.begin() + index);
}

int32_t TStringList::IndexOf(std::string_view s) const noexcept {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (SameText(FItems[i].Str, s)) return static_cast<int32_t>(i);
    return -1;
}

}  // namespace vlx
