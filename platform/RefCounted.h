// Reference counting: the base object, the base interface and the counted
// reference (an intrusive smart pointer).
//
// An object derived from TInterfacedObject starts with a count of 0; every
// TRef that points at it counts once, and the object deletes itself when the
// last TRef goes. Interfaces derive virtually from IInterface so that the one
// count of TInterfacedObject serves every interface a class implements.
// AddRef and Release are thread-safe; nothing else about an object is.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/Export.h"

namespace vlx {

// The root of the class tree: anything a list may own.
class VLX_API TObject {
public:
    virtual ~TObject() = default;
};

// The base interface: add a reference, drop a reference.
class VLX_API IInterface {
public:
    virtual int32_t AddRef() noexcept = 0;
    virtual int32_t Release() noexcept = 0;

protected:
    virtual ~IInterface() = default;
};

// The reference-counted base object. Its count starts at 0; Release deletes
// the object when the count drops back to 0.
class VLX_API TInterfacedObject : public TObject, public virtual IInterface {
public:
    // Out of line, so programs linking the shared library reach them (and
    // their thunks) through the library's exported symbols.
    int32_t AddRef() noexcept override;
    int32_t Release() noexcept override;
    int32_t RefCount() const noexcept { return FRefCount.load(); }

private:
    std::atomic<int32_t> FRefCount{0};
};

// A counted reference to T (an interface or a class with AddRef/Release).
// Constructing from a raw pointer takes a reference, as assigning an object to
// an interface variable does: `TRef<IRpcStruct> s = new TRpcStruct;`.
template <class T>
class TRef {
public:
    TRef() noexcept = default;
    TRef(std::nullptr_t) noexcept {}
    TRef(T* p) noexcept : FPtr(p) {
        if (FPtr) FPtr->AddRef();
    }
    TRef(const TRef& other) noexcept : TRef(other.FPtr) {}
    TRef(TRef&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
    // From a reference to a derived class (TRef<TRpcArray> to TRef<IRpcArray>).
    template <class U>
    requires std::convertible_to<U*, T*> TRef(const TRef<U>& other)
    noexcept : TRef(other.get()) {}
    template <class U>
    requires std::convertible_to<U*, T*> TRef(TRef<U>&& other)
    noexcept : FPtr(other.detach()) {}
    ~TRef() {
        if (FPtr) FPtr->Release();
    }

    TRef& operator=(TRef other) noexcept {
        std::swap(FPtr, other.FPtr);
        return *this;
    }

    T* get() const noexcept { return FPtr; }
    T* operator->() const noexcept { return FPtr; }
    T& operator*() const noexcept { return *FPtr; }
    explicit operator bool() const noexcept { return FPtr != nullptr; }
    void reset() noexcept { TRef().swap(*this); }
    void swap(TRef& other) noexcept { std::swap(FPtr, other.FPtr); }
    // Gives up the reference without releasing it.
    T* detach() noexcept { return std::exchange(FPtr, nullptr); }

    friend bool operator==(const TRef& a, const TRef& b) noexcept { return a.FPtr == b.FPtr; }
    friend bool operator==(const TRef& a, std::nullptr_t) noexcept { return a.FPtr == nullptr; }

private:
    T* FPtr = nullptr;
};

}  // namespace vlx
