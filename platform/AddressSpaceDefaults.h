// The defaults that depend on the address space, in one place. A 32-bit
// process (the i686 Windows DLL inside its host) has 2 GB for everything:
// each connection thread reserves 1 to 2 MiB of stack beside the bodies in
// flight, the buffers kept for the next request and the copies one image
// call makes (its pixels, the file and the file's base64 text). All of them
// except the image limit are settings of the HTTP listener.
#pragma once

#include <cstdint>

namespace vlx {

struct TAddressSpaceDefaults {
    int32_t MaxConnections;            // connections served at once
    int32_t MaxConnectionsPerAddress;  // of them from one address under pressure
    int64_t MaxBodiesInFlight;         // bytes of request bodies held at once
    int64_t MaxKeptBuffers;            // bytes of large buffers kept for reuse
    int64_t MaxBitmapBytes;            // pixel rows of one bitmap (Stride * Height)
};

#if INTPTR_MAX == INT32_MAX
inline constexpr TAddressSpaceDefaults kAddressSpaceDefaults{64, 32, int64_t{16} << 20,
                                                             int64_t{16} << 20, int64_t{64} << 20};
#else
inline constexpr TAddressSpaceDefaults kAddressSpaceDefaults{1024, 16, int64_t{64} << 20,
                                                             int64_t{64} << 20, int64_t{256} << 20};
#endif

}  // namespace vlx
