#include "bridge/server.h"

#include <cstddef>
#include <exception>
#include <string>

#include "bridge/XMLServer.h"
#include "bridge/interface.h"
#include "platform/Dialogs.h"
#include "platform/Exceptions.h"
#include "platform/ModuleHold.h"
#include "vlxmlrpc_config.h"

VLX_CAPI void* _XMLServer = nullptr;

namespace vlx {

namespace {

constexpr const char* kBuiltInFormResource =
    "VLServer.ListenPort = 8080\n"
    "VLServer.EnableIntrospection = True\n";

std::string& FormResourceText() {
    static std::string text = kBuiltInFormResource;
    return text;
}

// Every export runs its body through this: nothing thrown inside reaches the
// host. On an exception, report (when given) receives the error's message and
// the export returns the plain result its body had set so far.
template <class F>
void AtCBoundary(F&& body, void (*report)(std::string_view) noexcept = nullptr) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        if (report != nullptr) report(e.what());
    } catch (...) {
        if (report != nullptr) report("");
    }
}

// The reference to this module that the server object holds (see
// _createXMLServer); null while there is none.
void* gModuleHold = nullptr;

// True while _closeXMLServer or _setXMLServerStatus runs. Their wait for the
// running calls dispatches the messages sent to the host's thread, so a
// window procedure of the host may call the exports meanwhile: a close or a
// switch from there does nothing.
bool gSwitching = false;

struct TSwitching {
    TSwitching() noexcept { gSwitching = true; }
    ~TSwitching() { gSwitching = false; }
    TSwitching(const TSwitching&) = delete;
    TSwitching& operator=(const TSwitching&) = delete;
};

// The host's view of the name/value list: three machine words, no padding
// but the one after count on 64-bit platforms.
static_assert(offsetof(TNameValueList, names) == sizeof(void*));
static_assert(offsetof(TNameValueList, values) == 2 * sizeof(void*));
static_assert(sizeof(TNameValueList) == 3 * sizeof(void*));
static_assert(alignof(TNameValueList) == alignof(void*));

}  // namespace

TXMLServer::TXMLServer() : TComponent(nullptr), VLServer(new TRPCServer(this)) {
    VLServer->SetName("VLServer");
    ReadComponentSettings(TComponentSettings::FromText(FormResourceText()));
    VLServer->GetServer().SetMaxBodySize(kMaxBodySize);
    ClearAccessKey();
    FMethods = std::make_unique<RPCMethods>(*VLServer);
    SetAccessKey(VLXMLRPC_DEFAULT_ACCESS_KEY);
}

TXMLServer::~TXMLServer() {
    // The listener's switch-off returns once every running call has been
    // answered, so no method object goes while a call uses it.
    try {
        VLServer->setActive(false);
    } catch (...) {
    }
    FMethods.reset();
    ClearAccessKey();
}

const std::string& TXMLServer::FormResource() {
    return FormResourceText();
}

void TXMLServer::SetFormResource(std::string_view text) {
    FormResourceText() = text.empty() ? std::string(kBuiltInFormResource) : std::string(text);
}

}  // namespace vlx

using vlx::AtCBoundary;
using vlx::TXMLServer;

VLX_EXTERN_C VLX_CAPI void VLX_CDECL _createXMLServer(void) {
    AtCBoundary(
        [] {
            if (_XMLServer != nullptr) return;
            _XMLServer = new TXMLServer;
            // While the object exists, its threads run code of this module:
            // a FreeLibrary of the host without _closeXMLServer must not
            // unmap it under them. _closeXMLServer gives the reference back.
            vlx::gModuleHold = vlx::HoldOwnModule();
        },
        vlx::ShowErrorMessage);
}

// Switching off waits for every call in progress to be answered. From inside
// the host callback that would wait for the very call that asks: a close or
// switch-off from there is refused instead (the host calls the exports from
// its own thread).

// The body of _closeXMLServer; returns the module reference to give back.
VLX_EXTERN_C void* vlx_close_server(void) noexcept {
    void* hold = nullptr;
    AtCBoundary([&] {
        if (vlx::InHostCallback() || vlx::gSwitching || TXMLServer::Current() == nullptr) return;
        const vlx::TSwitching switching;
        // _XMLServer goes null only once the object is gone: a call still
        // being answered while the server switches off meets the server it
        // runs in, so a _createXMLServer from its callback changes nothing
        // and a new callback it stores is kept.
        delete TXMLServer::Current();
        _XMLServer = nullptr;
        hold = vlx::gModuleHold;
        vlx::gModuleHold = nullptr;
    });
    return hold;
}

#if !defined(_WIN32)
VLX_EXTERN_C VLX_CAPI void VLX_CDECL _closeXMLServer(void) {
    vlx::ReleaseOwnModule(vlx_close_server());
}
#endif
// On Windows _closeXMLServer is a thunk (bridge/server_win.cpp) that gives
// the reference back with a tail call of FreeLibrary, which returns straight
// to the host: when the host has called FreeLibrary already, that last
// reference unmaps the module, and no code of it may run after.

VLX_EXTERN_C VLX_CAPI void VLX_CDECL _setXMLServerCallBack(THostCallback callback) {
    AtCBoundary([&] {
        if (TXMLServer::Current() != nullptr) vlx::RPCMethods::SetHostCallback(callback);
    });
}

VLX_EXTERN_C VLX_CAPI vlx_bool8 VLX_CDECL _getXMLServerStatus(void) {
    vlx_bool8 status = 0;
    AtCBoundary([&] {
        if (TXMLServer* server = TXMLServer::Current()) status = server->Server().getActive();
    });
    return status;
}

VLX_EXTERN_C VLX_CAPI void VLX_CDECL _setXMLServerStatus(vlx_bool8 on) {
    AtCBoundary([&] {
        TXMLServer* server = TXMLServer::Current();
        if (server == nullptr || vlx::InHostCallback() || vlx::gSwitching) return;
        const vlx::TSwitching switching;
        vlx::TRPCServer& component = server->Server();
        const int32_t port = component.getPort();
        // A port outside the TCP range is refused rather than handed to the
        // listener, which would take 0 as "any free port".
        if (on != 0 && !component.getActive() && (port < 1 || port > 65535)) return;
        component.setActive(on != 0);
    });
}

VLX_EXTERN_C VLX_CAPI int32_t VLX_CDECL _getXMLServerPort(void) {
    int32_t port = -1;
    AtCBoundary([&] {
        if (TXMLServer* server = TXMLServer::Current()) port = server->Server().getPort();
    });
    return port;
}

VLX_EXTERN_C VLX_CAPI void VLX_CDECL _setXMLServerPort(int32_t port) {
    AtCBoundary([&] {
        if (TXMLServer* server = TXMLServer::Current()) server->Server().setPort(port);
    });
}

VLX_EXTERN_C VLX_CAPI void VLX_CDECL _setXMLAccessKey(const char* key) {
    AtCBoundary([&] {
        if (TXMLServer::Current() != nullptr) vlx::SetAccessKey(key != nullptr ? key : "");
    });
}
