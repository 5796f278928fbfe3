// A loopback XML-RPC server for tests: a TRPCServer listening on an ephemeral
// port, ready as soon as Start returns, stopped (waiting for running calls)
// when the fixture goes. Plus helpers that build the exact documents a server
// answers with, so a test compares wire bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/server_http_client.h"
#include "xmlrpc/RPCServer.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx::test {

class TLoopbackServer {
public:
    TLoopbackServer() : FComponent(std::make_unique<TRPCServer>(nullptr)) {}
    ~TLoopbackServer() { Stop(); }

    TRPCServer& Component() noexcept { return *FComponent; }
    // Registers a handler (raises while the server is active).
    void Register(const char* name, TRPCMethod method, const char* signature = "",
                  const char* help = "") {
        FComponent->setAndRegisterHandler(name, std::move(method), signature, help);
    }
    // Listens on a free port (introspection as given) and returns that port.
    int32_t Start(bool introspection = true) {
        FComponent->setPort(0);
        FComponent->setIntrospection(introspection);
        FComponent->setActive(true);
        return Port();
    }
    void Stop() {
        if (FComponent) FComponent->setActive(false);
    }
    int32_t Port() const noexcept { return FComponent->GetServer().GetBoundPort(); }
    // Destroys the component (switching it off first).
    void Destroy() { FComponent.reset(); }

private:
    std::unique_ptr<TRPCServer> FComponent;
};

// A fixture owning one loopback server and one kept-alive connection to it.
class LoopbackServerTest : public ::testing::Test {
protected:
    int32_t Start(bool introspection = true) {
        const int32_t port = Server.Start(introspection);
        Connection = std::make_unique<TRawHttpConnection>(port);
        return port;
    }
    // Posts body on the kept-alive connection; fails the test when no reply.
    THttpReply Post(std::string_view body);

    TLoopbackServer Server;
    std::unique_ptr<TRawHttpConnection> Connection;
};

// The methodCall document of name with the parameters that fill adds.
std::string CallXml(std::string_view name,
                    const std::function<void(TRpcFunction&)>& fill = nullptr);
// The response document whose return values fill adds.
std::string ResponseXml(const std::function<void(TRpcFunction&)>& fill);
// The fault document with code and message.
std::string FaultXml(int32_t code, std::string_view message);

}  // namespace vlx::test
