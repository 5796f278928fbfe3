// TXMLServer: the one server object of the host bridge, behind the exports
// of bridge/server.h. A component container holding the server component
// VLServer, set up from the object's form resource (ListenPort 8080,
// EnableIntrospection true, not active), and the method registry.
//
// Threads: made, switched and destroyed on the host's thread, one export at
// a time; calls are served on the connection threads of VLServer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/methods.h"
#include "bridge/server.h"
#include "platform/Component.h"
#include "xmlrpc/RPCServer.h"

namespace vlx {

class TXMLServer : public TComponent {
public:
    // The largest request body VLServer takes, set when the object is made
    // (Server().GetServer().SetMaxBodySize changes it for the next start):
    // the bridge's calls are structs of short strings, a few KB at most.
    static constexpr int64_t kMaxBodySize = 1024 * 1024;

    // Makes VLServer from the form resource, registers the 54 methods and
    // sets the default access key. Passes on what fails (a form resource that
    // does not parse raises EPropertyError); nothing is left behind then.
    TXMLServer();
    // Switches VLServer off (running calls are answered first), releases the
    // registry and clears the access key; VLServer goes with the object.
    ~TXMLServer() override;

    TRPCServer& Server() noexcept { return *VLServer; }

    // The form resource: the settings text VLServer is made from.
    static const std::string& FormResource();
    // Replaces the form resource for the objects made from now on (an empty
    // text restores the built-in one).
    static void SetFormResource(std::string_view text);

    // The one object (the address in _XMLServer), or null.
    static TXMLServer* Current() noexcept { return static_cast<TXMLServer*>(_XMLServer); }

private:
    TRPCServer* VLServer;  // owned as a component of this object
    std::unique_ptr<RPCMethods> FMethods;
};

}  // namespace vlx
