/*
 * Loads the library and fills one pointer for each export, so an object that exists has all its
 * pointers set. Resolve throws at the first missing name, and the handle is closed before that
 * exception leaves. The pointers are valid only while the object lives.
 */
#include "HostLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace vlx::sim {

namespace {

template <typename T>
void Resolve(void* handle, const char* name, T& out) {
    // Clears any older error, so that the dlerror() below can only report this lookup.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        const char* why = dlerror();
        throw std::runtime_error(std::string("the library has no export ") + name +
                                 (why != nullptr ? std::string(" (") + why + ")" : ""));
    }
    out = reinterpret_cast<T>(symbol);
}

}  // namespace

HostLibrary::HostLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (why != nullptr ? why : "unknown"));
    }
    try {
        Resolve(handle_, "_createXMLServer", createXMLServer);
        Resolve(handle_, "_closeXMLServer", closeXMLServer);
        Resolve(handle_, "_setXMLServerCallBack", setXMLServerCallBack);
        Resolve(handle_, "_getXMLServerStatus", getXMLServerStatus);
        Resolve(handle_, "_setXMLServerStatus", setXMLServerStatus);
        Resolve(handle_, "_getXMLServerPort", getXMLServerPort);
        Resolve(handle_, "_setXMLServerPort", setXMLServerPort);
        Resolve(handle_, "_setXMLAccessKey", setXMLAccessKey);
        Resolve(handle_, "_createBitmap", createBitmap);
        Resolve(handle_, "_isBitmap", isBitmap);
        Resolve(handle_, "_deleteBitmap", deleteBitmap);
        // This is the address of the variable, so server() reads its current value at each call.
        Resolve(handle_, "_XMLServer", serverVariable_);
    } catch (...) {
        // The destructor does not run when a constructor throws.
        dlclose(handle_);
        throw;
    }
}

HostLibrary::~HostLibrary() {
    dlclose(handle_);
}

}  // namespace vlx::sim
