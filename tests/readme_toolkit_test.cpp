// The C++ toolkit snippets of the README, line for line: a server with one
// handler and a client that calls it. readme_commands_test.py checks that the
// README's snippets appear here in order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "xmlrpc/RPCClient.h"
#include "xmlrpc/RPCServer.h"

namespace {

using namespace vlx;

TEST(ReadmeToolkit, ServerAndClientSnippetsTalkOverLoopback) {
    int32_t port = 0;  // any free port
    std::ostringstream out;

    // README: the server.
    TRPCServer server;
    server.setPort(port);
    server.setIntrospection(true);
    server.setAndRegisterHandler(
        "hello",
        [](TConnectionThread*, const std::string&, TRpcResultList& params, TRpcFunction& result) {
            result.AddItem(std::string_view("Hello, " + params[0]->GetAsString()));
        },
        "string hello(string name)", "Greets name.");
    server.setActive(true);  // serves on its own threads until setActive(false)

    port = server.GetServer().GetBoundPort();
    ASSERT_GT(port, 0);

    // README: the client.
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

    EXPECT_EQ(out.str(), "Hello, world\n");

    // The handler's help text comes back through introspection.
    client.setMethodName("system.methodHelp");
    client.addParam("hello");
    ASSERT_FALSE(client.Execute());
    EXPECT_EQ(client.getLastResult()->GetAsString(), "Greets name.");
    server.setActive(false);
}

}  // namespace
