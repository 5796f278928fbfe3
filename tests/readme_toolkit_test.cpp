// The C++ toolkit snippets of the README, as they are printed there: a
// server with one handler and a client that calls it. readme_commands_test.py
// checks that every line of the README's snippets appears here in order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "xmlrpc/RPCClient.h"
#include "xmlrpc/RPCServer.h"

namespace {

using namespace vlx;

// --- README: server ---
void StartHello(TRPCServer& server, int32_t port) {
    server.setPort(port);
    server.setIntrospection(true);
    server.setAndRegisterHandler(
        "hello",
        [](TConnectionThread*, const std::string&, TRpcResultList& params, TRpcFunction& result) {
            result.AddItem(std::string_view("Hello, " + params[0]->GetAsString()));
        },
        "string hello(string name)", "Greets name.");
    server.setActive(true);  // serves on its own threads until setActive(false)
}

// --- README: client ---
std::string CallHello(int32_t port, std::ostream& out) {
    TRPCClient client;
    client.setHostName("127.0.0.1");
    client.setHostPort(port);
    client.setEndPoint("/");
    client.setMethodName("hello");
    client.addParam("world");
    if (client.Execute())
        out << "fault " << client.getLastResult()->GetErrorCode() << '\n';
    else
        out << client.getLastResult()->GetAsString() << '\n';  // Hello, world
    return client.getLastResult()->IsError() ? "" : client.getLastResult()->GetAsString();
}

TEST(ReadmeToolkit, ServerAndClientSnippetsTalkOverLoopback) {
    TRPCServer server;
    StartHello(server, 0);  // port 0: any free port
    const int32_t port = server.GetServer().GetBoundPort();
    ASSERT_GT(port, 0);
    std::ostringstream out;
    EXPECT_EQ(CallHello(port, out), "Hello, world");
    EXPECT_EQ(out.str(), "Hello, world\n");

    // The handler is listed and described through introspection.
    TRPCClient client;
    client.setHostName("127.0.0.1");
    client.setHostPort(port);
    client.setEndPoint("/");
    client.setMethodName("system.methodHelp");
    client.addParam("hello");
    ASSERT_FALSE(client.Execute());
    EXPECT_EQ(client.getLastResult()->GetAsString(), "Greets name.");
    server.setActive(false);
}

}  // namespace
