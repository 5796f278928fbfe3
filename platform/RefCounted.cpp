/*
 * Atomic counting, where n keeps Release's result readable after the object deletes itself.
 */
#include "platform/RefCounted.h"

namespace vlx {

int32_t TInterfacedObject::AddRef() noexcept {
    return ++FRefCount;
}

int32_t TInterfacedObject::Release() noexcept {
    const int32_t n = --FRefCount;
    if (n == 0) delete this;
    return n;
}

}  // namespace vlx
