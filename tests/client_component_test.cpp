// The client component end to end: every value kind both ways against our own
// server and against Python's XML-RPC server, faults and unusable answers as
// error results, the life of the pending call, the published properties and
// the component registry.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/ComponentRegistry.h"
#include "platform/DateUtils.h"
#include "support/client_support.h"
#include "support/client_values.h"
#include "support/server_fixture.h"
#include "xmlrpc/RPCClient.h"
#include "xmlrpc/RPCServer.h"

namespace vlx {
namespace {

using test::Canonical;

// One value sent as a parameter: how to add it and its canonical text.
struct TValueCase {
    const char* Name;
    // Takes the client instead of a ready value because each case runs twice per server, and every
    // run has to add its parameter to a new call.
    std::function<void(TRPCClient&)> Add;
    // One text serves both directions: the server's describe method must answer with it, and the
    // echoed value must render to it on the client's side.
    std::string Canonical;
};

std::vector<TValueCase> ValueCases() {
    // Date and time of day are added into one value. The milliseconds are zero because the
    // expected text, 20261222T17:04:05, has no place for them.
    const TDateTime when = EncodeDate(2026, 12, 22) + EncodeTime(17, 4, 5, 0);
    return {
        {"string", [](TRPCClient& c) { c.addParam("a<b>&'\"c d"); }, "string:a<b>&'\"c d"},
        {"spaces kept", [](TRPCClient& c) { c.addParam("  two sides  "); }, "string:  two sides  "},
        {"int", [](TRPCClient& c) { c.addParam(int32_t{42}); }, "int:42"},
        {"int min", [](TRPCClient& c) { c.addParam(int32_t{-2147483647 - 1}); }, "int:-2147483648"},
        {"true", [](TRPCClient& c) { c.addParam(true); }, "bool:1"},
        {"false", [](TRPCClient& c) { c.addParam(false); }, "bool:0"},
        {"double", [](TRPCClient& c) { c.addParam(-1234.0625); }, "double:-1234.0625"},
        {"date", [when](TRPCClient& c) { c.addParamDateTime(when); }, "date:20261222T17:04:05"},
        {"base64",
         [](TRPCClient& c) {
             // The explicit length 6 is needed because the first byte is zero, where a plain
             // literal would end. The literal is split after \xFF because a hex escape would
             // otherwise swallow the letters "abc" as further digits. The bytes 00 01 ff 61 62 63
             // give the expected text.
             c.addParamBase64Str(
                 std::string("\0\1\xFF"
                             "abc",
                             6));
         },
         "base64:0001ff616263"},
        {"base64 long", [](TRPCClient& c) { c.addParamBase64Str(std::string(100, '\x7F')); },
         "base64:" + test::HexOf(std::string(100, '\x7F'))},
        {"base64 raw", [](TRPCClient& c) { c.addParamBase64Raw("AAEC"); }, "base64:000102"},
        {"struct",
         [](TRPCClient& c) {
             // Containers are built inside the lambda, so every call sends new objects and no run
             // sees one that an earlier call held.
             IRpcStructRef inner(new TRpcStruct);
             inner->AddItem("c", true);
             IRpcStructRef s(new TRpcStruct);
             s->AddItem("a", int32_t{1});
             // The ampersand stands in the member's name, so escaping has to work for names as
             // well as for values.
             s->AddItem("b & c", "x");
             s->AddItem("nested", inner);
             c.addParam(s);
         },
         "struct{a=int:1,b & c=string:x,nested=struct{c=bool:1}}"},
        {"array",
         [](TRPCClient& c) {
             // The array mixes an integer, a string, an array and a struct, and the expected text
             // fixes their order.
             IRpcArrayRef inner(new TRpcArray);
             inner->AddItem(3.5);
             IRpcStructRef s(new TRpcStruct);
             s->AddItem("k", "v");
             IRpcArrayRef a(new TRpcArray);
             a->AddItem(int32_t{1});
             a->AddItem("two");
             a->AddItem(inner);
             a->AddItem(s);
             c.addParam(a);
         },
         "array[int:1,string:two,array[double:3.5],struct{k=string:v}]"},
    };
}

// Our own server with the peer methods, and Python's with the same ones.
class BothServersTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so all tests of the fixture share the two servers. Both
    // answer to the same method names, which lets one expectation hold for either.
    static void SetUpTestSuite() {
        Ours = new test::TLoopbackServer;
        Ours->Register("echo", test::EchoMethod);
        Ours->Register("describe", test::DescribeMethod);
        Ours->Register("fault", test::FaultMethod);
        Ours->Start();
        Python = new test::TPythonPeer({"xmlrpc"});
    }
    // Runs after the last test of the suite. The pointers keep their old values, and a repeated
    // run assigns new ones in SetUpTestSuite before a test reads them.
    static void TearDownTestSuite() {
        delete Python;
        delete Ours;
    }

    struct TServer {
        const char* Name;
        int Port;
    };
    // Reads the ports through the two static pointers, so it may be called only between
    // SetUpTestSuite and TearDownTestSuite.
    static std::vector<TServer> Servers() {
        return {{"our server", Ours->Port()}, {"Python's server", Python->Port()}};
    }
    // Sets only the address. Each test names the method and adds the parameters itself, and a new
    // client per server keeps results from one server out of the checks on the other.
    static std::unique_ptr<TRPCClient> ClientFor(int port) {
        auto c = std::make_unique<TRPCClient>();
        c->setHostName("127.0.0.1");
        c->setHostPort(port);
        c->setEndPoint("/RPC2");
        return c;
    }

    // Static because SetUpTestSuite is static and gtest makes a new fixture object for each test.
    // The suite owns both objects through these raw pointers.
    static test::TLoopbackServer* Ours;
    static test::TPythonPeer* Python;
};
test::TLoopbackServer* BothServersTest::Ours = nullptr;
test::TPythonPeer* BothServersTest::Python = nullptr;

// One client carries all the cases for a server, so a parameter left over from the case before
// would show up as a count of 2 in describe's answer.
TEST_F(BothServersTest, EveryValueKindTravelsBothWays) {
    for (const TServer& server : Servers()) {
        const auto client = ClientFor(server.Port);
        for (const TValueCase& v : ValueCases()) {
            SCOPED_TRACE(std::string(server.Name) + ", " + v.Name);
            // There: the server decodes the value.
            client->setMethodName("describe");
            v.Add(*client);
            // Execute returns whether the result is an error, so false means success. ASSERT ends
            // the test here, because after an error the result's text would say nothing about the
            // value.
            ASSERT_FALSE(client->Execute());
            // The describe method answers with the number of parameters, a colon and their
            // canonical texts, so the integer case gives "1:int:42".
            EXPECT_EQ(client->getLastResult()->GetAsString(), "1:" + v.Canonical);
            // Back: the server writes it and we decode it.
            client->setMethodName("echo");
            // The first Execute used up the call together with its parameter, so the value has to
            // be added again for echo.
            v.Add(*client);
            ASSERT_FALSE(client->Execute());
            EXPECT_EQ(Canonical(*client->getLastResult()), v.Canonical);
        }
    }
}

TEST_F(BothServersTest, ParametersGoInOrderAndNeverCarryOver) {
    for (const TServer& server : Servers()) {
        SCOPED_TRACE(server.Name);
        const auto client = ClientFor(server.Port);
        // A parameter may come before the method name: whichever of the two is called first starts
        // the pending call, and the later ones add to it.
        client->addParam(int32_t{1});
        client->setMethodName("ignored");
        client->addParam("x");
        client->setMethodName("describe");  // a second name replaces the first
        EXPECT_FALSE(client->Execute());
        // The count comes first, then the parameters in the order they were added, parted by "|".
        EXPECT_EQ(client->getLastResult()->GetAsString(), "2:int:1|string:x");
        EXPECT_FALSE(client->hasPendingCall());

        client->setMethodName("describe");
        // Only the name was set this time, so the answer "0:" shows that 1 and "x" went away with
        // the first call.
        EXPECT_FALSE(client->Execute());
        EXPECT_EQ(client->getLastResult()->GetAsString(), "0:");
    }
}

// The pending call keeps a reference to the struct and writes it out only in Execute, so member b,
// added after addParam, still reaches the server.
TEST_F(BothServersTest, AStructChangedAfterAddParamIsSentWithTheChange) {
    for (const TServer& server : Servers()) {
        SCOPED_TRACE(server.Name);
        const auto client = ClientFor(server.Port);
        const TRef<TRpcStruct> s(new TRpcStruct);
        s->AddItem("a", int32_t{1});
        client->setMethodName("describe");
        client->addParam(s);
        s->AddItem("b", int32_t{2});
        EXPECT_FALSE(client->Execute());
        EXPECT_EQ(client->getLastResult()->GetAsString(), "1:struct{a=int:1,b=int:2}");
    }
}

TEST_F(BothServersTest, AFaultIsAnErrorResultNotAnException) {
    for (const TServer& server : Servers()) {
        SCOPED_TRACE(server.Name);
        const auto client = ClientFor(server.Port);
        client->setMethodName("fault");
        client->addParam(int32_t{7});
        client->addParam("bad <thing> & more");
        // True stands for an error result. A fault sent by the server comes back this way, while a
        // failed HTTP exchange raises EHttpError.
        EXPECT_TRUE(client->Execute());
        const IRpcResultRef r = client->getLastResult();
        ASSERT_TRUE(r->IsError());
        // The fault method turns its two parameters into the code and the message, so 7 and the
        // text with markup have crossed the wire in both directions.
        EXPECT_EQ(r->GetErrorCode(), 7);
        EXPECT_EQ(r->GetErrorMsg(), "bad <thing> & more");

        // An unknown method is a fault of the server's own.
        client->setMethodName("no.such.method");
        EXPECT_TRUE(client->Execute());
        EXPECT_TRUE(client->getLastResult()->IsError());
        // Each server picks its own code for an unknown method, so the check asks only that it is
        // not zero.
        EXPECT_NE(client->getLastResult()->GetErrorCode(), 0);
    }
}

TEST_F(BothServersTest, ACompletedCallClearsTheFunction) {
    for (const TServer& server : Servers()) {
        SCOPED_TRACE(server.Name);
        // Uses the caller directly, without the component, to see what Execute does to the
        // function object it is given.
        TRpcCaller caller;
        caller.HostName = "127.0.0.1";
        caller.HostPort = server.Port;
        caller.EndPoint = "/RPC2";
        const IRpcFunctionRef f(new TRpcFunction);
        f->SetObjectMethod("echo");
        f->AddItem("back");
        EXPECT_EQ(caller.Execute(f)->GetAsString(), "back");
        // A successful call empties the function, so sending it again needs a new name and new
        // items. A call that fails with an exception keeps its items, as the connection tests
        // check.
        EXPECT_EQ(f->GetObjectMethod(), "");
        EXPECT_EQ(f->Count(), 0);
    }
}

TEST(ClientComponent, UnusableAnswersAreErrorResults) {
    test::TRecordingServer server(test::HttpAnswer(""));
    TRPCClient client;
    client.setHostName("127.0.0.1");
    client.setHostPort(server.Port());
    client.setMethodName("m");
    EXPECT_TRUE(client.Execute());
    // An empty body gives 600, and a body without the letters "xml" gives 601 below. Neither
    // raises, because the HTTP exchange itself succeeded.
    EXPECT_EQ(client.getLastResult()->GetErrorCode(), 600);
    server.SetAnswer(test::HttpAnswer("plain text"));
    // The name is set again because Execute ended the first call even though its answer was an
    // error.
    client.setMethodName("m");
    EXPECT_TRUE(client.Execute());
    EXPECT_EQ(client.getLastResult()->GetErrorCode(), 601);
    EXPECT_EQ(client.getLastResult()->GetErrorMsg(),
              "Invalid payload received from xml-rpc server");
    // setMethodName then Execute sends a call with no parameters; the end
    // point was left empty, so the path is "/".
    EXPECT_EQ(test::RequestLine(server.LastRequest()), "POST / HTTP/1.1");
    // Compares the body byte for byte, so a change to the writer's line breaks or indentation
    // shows up here. The params element is written even when it is empty.
    EXPECT_EQ(test::Body(server.LastRequest()),
              "<?xml version=\"1.0\"?>\r\n\r\n<methodCall>\r\n\r\n   <methodName>m</methodName>"
              "\r\n\r\n   <params>\r\n\r\n   </params>\r\n\r\n</methodCall>\r\n\r\n");
}

TEST(ClientComponent, AFailedPostRaisesAndStillReleasesTheCall) {
    test::TRecordingServer server(
        test::HttpAnswer(test::ResponseXml([](TRpcFunction& f) { f.AddItem(int32_t{9}); })));
    TRPCClient client;
    client.setHostName("127.0.0.1");
    client.setHostPort(server.Port());
    client.setMethodName("m");
    ASSERT_FALSE(client.Execute());
    // Holding the reference keeps this result alive, so the comparison after the failed call tests
    // for the very same object.
    const IRpcResultRef before = client.getLastResult();

    server.SetAnswer(test::HttpAnswer("", 403, "Forbidden"));
    client.setMethodName("m");
    client.addParam(int32_t{1});
    EXPECT_THROW(client.Execute(), EHttpError);
    EXPECT_FALSE(client.hasPendingCall());
    // A post that raises produces no result, so the one from the last completed call stays in
    // place.
    EXPECT_EQ(client.getLastResult(), before);

    server.SetAnswer(test::HttpAnswer(test::ResponseXml([](TRpcFunction&) {})));
    client.addParam("fresh");  // starts a new call: no method name, one parameter
    // The return value is ignored because only the request that was sent matters here.
    client.Execute();
    EXPECT_NE(test::Body(server.LastRequest()).find("<methodName></methodName>"),
              std::string::npos);
    // The 1 belonged to the call that failed with 403. Finding it here would mean that the failed
    // call had leaked into the new one.
    EXPECT_EQ(test::Body(server.LastRequest()).find("<int>1</int>"), std::string::npos);

    try {
        // The call before ended the pending one and nothing was added since, so Execute has
        // nothing to send and raises instead of posting an empty call.
        client.Execute();
        ADD_FAILURE() << "Execute without a pending call";
    } catch (const EXmlRpcError& e) {
        EXPECT_STREQ(e.what(), "No method call to execute: call setMethodName or addParam first");
    }
}

TEST(ClientComponent, DestroyingTheComponentReleasesAPendingCall) {
    const TRef<TRpcStruct> s(new TRpcStruct);
    {
        TRPCClient client;
        client.addParam(s);
        // One reference is the test's own and the other belongs to the pending call, which is
        // never executed.
        EXPECT_EQ(s->RefCount(), 2);
    }
    // Back to the test's own reference: the client's destructor let go of the unsent call.
    EXPECT_EQ(s->RefCount(), 1);
}

TEST(ClientComponent, AFileThatCannotBeOpenedRaisesFromAddParam) {
    TRPCClient client;
    // The file is opened by addParam itself, so the error appears here and not later in Execute.
    EXPECT_THROW(client.addParamBase64StrFromFile("/nonexistent/vlx/file.bin"), EFileError);
    test::TTempDir dir;
    test::WriteFile(dir.File("b.bin"), "bytes");
    client.addParamBase64StrFromFile(dir.File("b.bin"));
    TMemoryStream stream;
    stream.WriteBuffer("more", 4);
    client.addParamBase64StrFromStream(stream);
    // Nothing is sent. The check is only that the file and the stream were taken as parameters of
    // a pending call.
    EXPECT_TRUE(client.hasPendingCall());
}

TEST(ClientComponent, PublishesItsPropertiesInOrderWithTheirDefaults) {
    TRPCClient client;
    // The name is the key under which the settings are stored, so the copy below needs the same
    // one to find them.
    client.SetName("Client");
    const char* names[] = {"HostName",       "HostPort",      "ProxyName",       "ProxyPort",
                           "EndPoint",       "SSLEnabled",    "SSLRootCertFile", "SSLCertFile",
                           "SSLKeyFile",     "BasicAuth",     "UserName",        "Password",
                           "ProxyBasicAuth", "ProxyUserName", "ProxyPassword",   "SSLVersion"};
    const auto props = client.GetPublishedProperties();
    // ASSERT, because the loop indexes names by the number of properties and a longer list would
    // run past the array.
    ASSERT_EQ(props.size(), std::size(names));
    for (size_t i = 0; i < props.size(); ++i) {
        EXPECT_STREQ(props[i].Name, names[i]);
        const TPropertyValue v = props[i].Get(client);
        const std::string name = names[i];
        // HostPort is the one property with a default of its own, 80. The others start as 0, false
        // or an empty string according to their kind.
        if (name == "HostPort")
            EXPECT_EQ(std::get<int32_t>(v), 80);
        else if (props[i].Kind == TPropertyKind::pkInteger)
            EXPECT_EQ(std::get<int32_t>(v), 0) << name;
        else if (props[i].Kind == TPropertyKind::pkBoolean)
            EXPECT_FALSE(std::get<bool>(v)) << name;
        else
            EXPECT_EQ(std::get<std::string>(v), "") << name;
    }

    // Stored and restored like any component's.
    client.setHostName("h.example");
    client.setHostPort(8080);
    client.setSSLEnabled(true);
    client.setSSLMethod(TSSLVersion::svTLSv1_3);
    client.setProxyBasicAuthPassword("it's");
    TComponentSettings settings;
    client.WriteSettings(settings);
    TRPCClient copy;
    copy.SetName("Client");
    // Goes through the text form rather than the settings object, so quoting is tested too: the
    // apostrophe in the password has to survive both ways.
    copy.ReadSettings(TComponentSettings::FromText(settings.ToText()));
    EXPECT_EQ(copy.getHostName(), "h.example");
    EXPECT_EQ(copy.getHostPort(), 8080);
    EXPECT_TRUE(copy.getSSLEnabled());
    EXPECT_EQ(copy.getSSLMethod(), TSSLVersion::svTLSv1_3);
    EXPECT_EQ(copy.getProxyBasicAuthPassword(), "it's");
    // The restored value must also reach the caller, since that is the object that makes the
    // connection.
    EXPECT_EQ(copy.getCaller().HostName, "h.example");

    TComponentSettings bad;
    bad.SetValue("Client", "SSLVersion", int32_t{3});
    EXPECT_THROW(copy.ReadSettings(bad), EPropertyError);
    // A refused value raises and leaves the former setting as it was.
    EXPECT_EQ(copy.getSSLMethod(), TSSLVersion::svTLSv1_3);
}

TEST(ComponentRegistry, RegisterListsTheClientThenTheServerUnderXml) {
    // The registry is shared by the whole process, so the test empties it before and after.
    // Otherwise the counts would depend on which tests ran earlier.
    ClearComponentRegistry();
    Rpcserver::Register();
    Rpcserver::Register();  // again: nothing changes
    EXPECT_EQ(GetComponentGroups(), std::vector<std::string>{"XML"});
    // Group names are matched without regard to case: "xml" finds the group listed as "XML".
    const auto classes = GetRegisteredComponents("xml");
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].ClassName, "TRPCClient");
    EXPECT_EQ(classes[1].ClassName, "TRPCServer");

    TComponent owner(nullptr);
    // Creates one component through a lookup by class name and the other through the listed entry.
    // Both ways must give the right class and add it to the owner.
    TComponent* client = FindComponentClass("TRPCClient")->Create(&owner);
    TComponent* server = classes[1].Create(&owner);
    EXPECT_NE(dynamic_cast<TRPCClient*>(client), nullptr);
    EXPECT_NE(dynamic_cast<TRPCServer*>(server), nullptr);
    EXPECT_EQ(owner.ComponentCount(), 2);
    // Class names, unlike group names, are matched with their case, so "TRpcClient" does not find
    // "TRPCClient".
    EXPECT_FALSE(FindComponentClass("TRpcClient").has_value());
    EXPECT_TRUE(GetRegisteredComponents("other").empty());
    ClearComponentRegistry();
}

}  // namespace
}  // namespace vlx
