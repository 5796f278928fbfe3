// Streams and lists of the platform layer.
//
// TStream is the byte stream that the value model, the HTTP caller and the
// utilities read and write: memory streams and file streams. TStringList pairs
// each string with an object pointer (it does not own the objects).
// TObjectList owns its objects. None of these take locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Export.h"
#include "platform/RefCounted.h"

namespace vlx {

enum class TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// A seekable byte stream. Read and Write move the position by the bytes they
// transfer and return that count; ReadBuffer and WriteBuffer raise
// EStreamError when fewer bytes than asked could be moved.
class VLX_API TStream : public TObject {
public:
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Returns the new position; raises EStreamError for a position before 0.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t GetSize();
    virtual void SetSize(int64_t size) = 0;

    int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies count bytes (all of the source from its start when count is 0)
    // from source into this stream; returns the bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over a growable block of memory.
class VLX_API TMemoryStream : public TStream {
public:
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t size) override;

    const char* Memory() const noexcept { return FData.data(); }
    char* Memory() noexcept { return FData.data(); }
    void Clear();
    // Replaces the content with the whole file; raises EFileError.
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName) const;
    // The content as a string view (valid until the stream changes).
    std::string_view View() const noexcept { return FData; }

private:
    std::string FData;
    int64_t FPosition = 0;
};

// File open modes, combined with |: one access mode and one sharing mode.
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareDenyWrite = 0x0020,  // holds a shared advisory lock (flock) while open; it
                                // keeps out writers that ask for an exclusive one
    fmCreate = 0xFF00,          // create the file, emptying it when it exists
};

// A stream over an open file. The constructor raises EFileError naming the
// file and the reason when the file cannot be opened or created.
class VLX_API TFileStream : public TStream {
public:
    TFileStream(const std::string& fileName, uint16_t mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t size) override;
    const std::string& FileName() const noexcept { return FFileName; }

private:
    std::string FFileName;
    int FHandle = -1;
};

// An ordered list of strings, each paired with an object pointer that the
// list does not own. Not sorted; duplicates allowed. IndexOf compares
// ignoring ASCII letter case and returns the first match or -1.
// Index errors raise EListError.
class VLX_API TStringList : public TObject {
public:
    int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
    const std::string& Strings(int32_t index) const;
    void SetStrings(int32_t index, std::string s);
    TObject* Objects(int32_t index) const;
    void SetObjects(int32_t index, TObject* object);
    int32_t Add(std::string s) { return AddObject(std::move(s), nullptr); }
    int32_t AddObject(std::string s, TObject* object);
    void Insert(int32_t index, std::string s, TObject* object = nullptr);
    void Delete(int32_t index);
    void Clear() noexcept { FItems.clear(); }
    int32_t IndexOf(std::string_view s) const noexcept;
    void Reserve(size_t n) { FItems.reserve(n); }

private:
    struct Entry {
        std::string Str;
        TObject* Obj;
    };
    void Check(int32_t index) const;
    std::vector<Entry> FItems;
};

// Raises EListError with the platform's index message for an index outside
// 0 .. count-1.
[[noreturn]] VLX_API void RaiseListIndexError(int64_t index);

// An ordered list that owns its objects.
template <class T>
class TObjectList {
public:
    int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
    T* Items(int32_t index) const {
        Check(index);
        return FItems[static_cast<size_t>(index)].get();
    }
    T* operator[](int32_t index) const { return Items(index); }
    // Takes ownership; returns the index.
    int32_t Add(T* item) {
        std::unique_ptr<T> owned(item);
        FItems.push_back(std::move(owned));
        return Count() - 1;
    }
    int32_t Add(std::unique_ptr<T> item) {
        FItems.push_back(std::move(item));
        return Count() - 1;
    }
    // Puts item at the index and takes ownership; destroys the object that
    // stood there unless it is the same one.
    void SetItems(int32_t index, T* item) {
        Check(index);
        auto& slot = FItems[static_cast<size_t>(index)];
        if (slot.get() != item) slot.reset(item);
    }
    void Delete(int32_t index) {
        Check(index);
        FItems.erase(FItems.begin() + index);
    }
    void Clear() noexcept { FItems.clear(); }
    void Reserve(size_t n) { FItems.reserve(n); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    void Check(int32_t index) const {
        if (index < 0 || index >= Count()) RaiseListIndexError(index);
    }
    std::vector<std::unique_ptr<T>> FItems;
};

}  // namespace vlx
