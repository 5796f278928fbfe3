// The method registry of the host bridge: the 54 method classes and
// RPCMethods, which makes one object of each and registers it with a server
// component under its name, signature text and help text, in command-code
// order (the command code is the method's index, 0 to 53).
//
// Threads: registries are made and released on the host's thread while no
// call is served; the table needs no lock.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/Opcommands.h"
#include "bridge/dllmain.h"
#include "bridge/getDatabaseInfo.h"
#include "bridge/getProgramInfo.h"
#include "bridge/server.h"
#include "platform/RefCounted.h"
#include "xmlrpc/RPCServer.h"

namespace vlx {

// The number of remote methods (command codes 0 to 53).
inline constexpr int32_t kMethodCount = 54;

// The registry. The first one alive registers all 54 methods (making method
// objects where the table has none); one made while another lives registers
// nothing. Releasing the last one destroys the method objects, so a later
// registry gets fresh ones.
class RPCMethods : public TObject {
public:
    // Makes the method objects and registers them with server. Passes on
    // what making or registering raises, leaving the table as it was.
    explicit RPCMethods(TRPCServer& server);
    ~RPCMethods() override;
    RPCMethods(const RPCMethods&) = delete;
    RPCMethods& operator=(const RPCMethods&) = delete;

    // The number of table entries this registry registered (54 or 0).
    int32_t EntryCount() const noexcept { return FEntryCount; }

    // Stores the library-wide host callback (null removes it).
    static void SetHostCallback(THostCallback callback) noexcept;

private:
    int32_t FEntryCount = 0;
};

}  // namespace vlx
