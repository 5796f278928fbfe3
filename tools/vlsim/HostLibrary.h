// The exported C functions of libvlxmlrpc.so, loaded at run time.
//
// A host does not link the library: it loads it with dlopen and looks each
// export up by name. The types come from the library's own C headers, so a
// change of prototype there breaks this build instead of the call.
#pragma once

#include <string>

#include "bridge/server.h"
#include "platform/Bitmaps.h"

namespace vlx::sim {

// One loaded copy of the library. Not copyable; unloads in the destructor.
// Used from the host's main thread, except createBitmap and deleteBitmap,
// which the library allows on any thread.
class HostLibrary {
public:
    // Loads the library at path and resolves every export. Throws
    // std::runtime_error naming the file or the missing symbol.
    explicit HostLibrary(const std::string& path);
    ~HostLibrary();
    HostLibrary(const HostLibrary&) = delete;
    HostLibrary& operator=(const HostLibrary&) = delete;

    decltype(&_createXMLServer) createXMLServer = nullptr;
    decltype(&_closeXMLServer) closeXMLServer = nullptr;
    decltype(&_setXMLServerCallBack) setXMLServerCallBack = nullptr;
    decltype(&_getXMLServerStatus) getXMLServerStatus = nullptr;
    decltype(&_setXMLServerStatus) setXMLServerStatus = nullptr;
    decltype(&_getXMLServerPort) getXMLServerPort = nullptr;
    decltype(&_setXMLServerPort) setXMLServerPort = nullptr;
    decltype(&_setXMLAccessKey) setXMLAccessKey = nullptr;
    decltype(&_createBitmap) createBitmap = nullptr;
    decltype(&_isBitmap) isBitmap = nullptr;
    decltype(&_deleteBitmap) deleteBitmap = nullptr;

    // The library's _XMLServer variable: the server object, or null.
    void* server() const { return *serverVariable_; }

private:
    void* handle_ = nullptr;
    void** serverVariable_ = nullptr;
};

}  // namespace vlx::sim
