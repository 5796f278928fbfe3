// The XML-RPC server and its component, end to end over loopback HTTP:
// dispatch, introspection, faults, the component's properties and handler
// building, the active switch, concurrency and bad requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Classes.h"
#include "platform/Component.h"
#include "platform/SysUtils.h"
#include "support/server_fixture.h"
#include "vlxmlrpc_config.h"
#include "xmlrpc/RPCServer.h"
#include "xmlrpc/XmlRpcServer.h"

namespace vlx {
namespace {

using test::CallXml;
using test::FaultXml;
using test::LoopbackServerTest;
using test::ResponseXml;
using test::TRawHttpConnection;

// The tests compare whole response bodies, so both the code 999 and the text count here. It is
// also the answer to system.listMethods on a server that was started without introspection.
const std::string kNotRegistered =
    FaultXml(999, "Requested method was not registered on the server");

// A handler that answers with one fixed string.
TRPCMethod Answer(std::string text) {
    // The text is copied into the closure because the handler runs on a server thread after Answer
    // has returned. Capturing the parameter by reference would leave it dangling.
    return [text](TConnectionThread*, const std::string&, TRpcResultList&, TRpcFunction& r) {
        r.AddItem(std::string_view(text));
    };
}

std::string StringResponse(const std::string& s) {
    return ResponseXml([&](TRpcFunction& f) { f.AddItem(std::string_view(s)); });
}

// The comparison covers order and repeats: {"Dup", "Solo", "Dup"} is a different answer from
// {"Solo", "Dup"}.
std::string ListResponse(const std::vector<std::string>& names) {
    return ResponseXml([&](TRpcFunction& f) {
        TRef<TRpcArray> a(new TRpcArray);
        for (const auto& n : names) a->AddItem(std::string_view(n));
        f.AddItem(IRpcArrayRef(a.get()));
    });
}

// The strings sit in an array inside an array. {"sig 1", "sig 2"} becomes [["sig 1", "sig 2"]],
// and no signatures give [[]], not an empty outer array.
std::string SignatureResponse(const std::vector<std::string>& signatures) {
    return ResponseXml([&](TRpcFunction& f) {
        TRef<TRpcArray> inner(new TRpcArray);
        for (const auto& s : signatures) inner->AddItem(std::string_view(s));
        TRef<TRpcArray> outer(new TRpcArray);
        outer->AddItem(IRpcArrayRef(inner.get()));
        f.AddItem(IRpcArrayRef(outer.get()));
    });
}

std::string CallWithString(const char* method, const std::string& arg) {
    return CallXml(method, [&](TRpcFunction& f) { f.AddItem(std::string_view(arg)); });
}

// Tests register their handlers before the server starts, because an active component throws on
// registration. A test that restarts the server through the component must also replace Connection
// itself.
class RpcServerTest : public LoopbackServerTest {
protected:
    // Three handlers A, B, C answering their own name.
    void RegisterAbc() {
        // The joined "sig A" and "help A" strings are temporaries that last until Register
        // returns, so their pointers are good for that call alone.
        for (const char* n : {"A", "B", "C"})
            Server.Register(n, Answer(n), (std::string("sig ") + n).c_str(),
                            (std::string("help ") + n).c_str());
    }
    // Returns the raw body and not a parsed list, so the same helper can be checked against a list
    // or against kNotRegistered.
    std::string ListMethods() { return Post(CallXml("system.listMethods")).Body; }
};

// These stand in the order in which the server lists them after the user's own handlers. Changing
// the order here breaks the body comparisons.
const std::vector<std::string> kIntrospection = {"system.listMethods", "system.methodHelp",
                                                 "system.methodSignature"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(RpcServerTest, AnswersWithTheHandlersValuesAsTextXmlWithTheServerHeader) {
    Server.Register("Add", [](TConnectionThread* thread, const std::string& name,
                              TRpcResultList& list, TRpcFunction& r) {
        EXPECT_NE(thread, nullptr);
        EXPECT_EQ(name, "Add");
        // Two AddItem calls give a response with two values: 40 + 2 = 42, then the text. The
        // markup characters in the text show that values are escaped on the way out.
        r.AddItem(list[0]->GetAsInteger() + list[1]->GetAsInteger());
        r.AddItem(std::string_view("<&>"));
    });
    Start();
    auto reply = Post(CallXml("Add", [](TRpcFunction& f) {
        f.AddItem(int32_t{40});
        f.AddItem(int32_t{2});
    }));
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Header("content-type"), "text/xml");
    EXPECT_EQ(reply.Header("server"), std::string("vlxmlrpc/") + VLXMLRPC_VERSION);
    EXPECT_EQ(reply.Body, ResponseXml([](TRpcFunction& f) {
                  f.AddItem(int32_t{42});
                  f.AddItem(std::string_view("<&>"));
              }));
}

// Bodies from ResponseXml are built on a TRpcFunction, the type that handlers fill, so a change of
// layout could move both sides of such a comparison together. Here the bytes are spelled out, line
// breaks and blank lines included.
TEST_F(RpcServerTest, TheResponseToOneIntegerIsExactOnTheWire) {
    Server.Register("One", [](TConnectionThread*, const std::string&, TRpcResultList&,
                              TRpcFunction& r) { r.AddItem(int32_t{1}); });
    Start();
    EXPECT_EQ(Post(CallXml("One")).Body,
              "<?xml version=\"1.0\"?>\r\n\r\n<methodResponse>\r\n\r\n   <params>\r\n\r\n"
              "   <param>\r\n\r\n<value><int>1</int></value>\r\n\r\n   </param>\r\n\r\n"
              "   </params>\r\n\r\n</methodResponse>\r\n\r\n");
}

TEST_F(RpcServerTest, ListMethodsGivesRegistrationOrderThenTheIntrospectionNames) {
    RegisterAbc();
    Start();
    const std::string expected = ListResponse(Join({"A", "B", "C"}, kIntrospection));
    EXPECT_EQ(ListMethods(), expected);
    // Stopping and starting again (introspection now off) neither removes
    // nor repeats them.
    Server.Stop();
    Start(false);
    EXPECT_EQ(ListMethods(), expected);
    Server.Stop();
    Start(true);
    EXPECT_EQ(ListMethods(), expected);
    // Three handlers of the test and three for introspection make 6. Nine or twelve would mean
    // that a later start had added the introspection handlers again.
    EXPECT_EQ(Server.Component().GetServer().GetHandlers().Count(), 6);
}

TEST_F(RpcServerTest, IntrospectionIsAddedByTheFirstStartThatHasItOn) {
    RegisterAbc();
    Start(false);
    // system.listMethods is an ordinary registered handler, so without introspection it is as
    // unknown as a misspelled name.
    EXPECT_EQ(ListMethods(), kNotRegistered);
    // Switching it on while active changes nothing until the next start.
    Server.Component().setIntrospection(true);
    EXPECT_EQ(ListMethods(), kNotRegistered);
    Server.Component().setActive(false);
    Server.Component().setActive(true);
    // This restart went through the component, so the fixture's old connection belongs to the
    // stopped server. The port is read again because a new start may bind a different one.
    Connection = std::make_unique<TRawHttpConnection>(Server.Port());
    EXPECT_EQ(ListMethods(), ListResponse(Join({"A", "B", "C"}, kIntrospection)));
}

TEST_F(RpcServerTest, AHandlerNamedListMethodsSuppressesAllThreeIntrospectionHandlers) {
    // A handler of this one name is enough to hold back the whole group. The count of 1 below
    // shows that the other two were not added either, which is why they answer as not registered.
    Server.Register("system.listMethods", Answer("mine"));
    Start();
    EXPECT_EQ(ListMethods(), StringResponse("mine"));
    EXPECT_EQ(Post(CallWithString("system.methodHelp", "x")).Body, kNotRegistered);
    EXPECT_EQ(Post(CallWithString("system.methodSignature", "x")).Body, kNotRegistered);
    EXPECT_EQ(Server.Component().GetServer().GetHandlers().Count(), 1);
}

TEST_F(RpcServerTest, MethodHelpAndSignatureAnswerFromTheRegisteredTexts) {
    Server.Register("Dup", Answer("first"), "sig 1", "help 1");
    Server.Register("Solo", Answer("solo"), "int (no params)", "The solo method");
    Server.Register("Dup", Answer("second"), "sig 2", "help 2");
    Start();
    // The argument is trimmed before the lookup, then matched exactly. With no match, methodHelp
    // returns the trimmed name itself, so "  Unknown " gives "Unknown", while methodSignature
    // returns [[]]. For the name registered twice, help comes from the last entry and signatures
    // from both.
    const struct {
        const char* Method;
        std::string Arg;
        std::string Expected;
    } cases[] = {
        {"system.methodHelp", "Solo", StringResponse("The solo method")},
        {"system.methodHelp", " \t system.listMethods \r\n",
         StringResponse("Returns a list  of all methods registered with the server")},
        {"system.methodHelp", "system.methodSignature",
         StringResponse("Returns an array of know signatures for this method")},
        {"system.methodHelp", "Dup", StringResponse("help 2")},  // the last registered
        {"system.methodHelp", "  Unknown ", StringResponse("Unknown")},
        {"system.methodHelp", "solo", StringResponse("solo")},  // letter case counts
        {"system.methodSignature", "system.methodHelp",
         SignatureResponse({"string (string method_name)"})},
        {"system.methodSignature", "system.listMethods", SignatureResponse({"array (no params)"})},
        {"system.methodSignature", "Dup", SignatureResponse({"sig 1", "sig 2"})},
        {"system.methodSignature", "Unknown", SignatureResponse({})},
        {"system.methodSignature", "\tSolo\n", SignatureResponse({"int (no params)"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + " [" + c.Arg + "]");
        EXPECT_EQ(Post(CallWithString(c.Method, c.Arg)).Body, c.Expected);
    }
    // Calls reach the first of two handlers of one name; both are listed.
    EXPECT_EQ(Post(CallXml("Dup")).Body, StringResponse("first"));
    EXPECT_EQ(ListMethods(), ListResponse(Join({"Dup", "Solo", "Dup"}, kIntrospection)));
}

TEST_F(RpcServerTest, IntrospectionWithoutAStringParameterIsFault999) {
    Start();
    std::string indexMessage;
    try {
        // An empty list raises the same error that the handler meets when it reads its missing
        // first parameter. Taking the message from here spares the test from repeating the
        // platform's wording.
        TRpcResultList().Items(0);
    } catch (const EListError& e) {
        indexMessage = e.what();
    }
    // Without an exception above, the message would stay empty and the comparisons below would
    // look for the wrong fault, so the test stops here.
    ASSERT_FALSE(indexMessage.empty());
    for (const char* method : {"system.methodHelp", "system.methodSignature"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(Post(CallXml(method)).Body, FaultXml(999, indexMessage));
        EXPECT_EQ(Post(CallXml(method, [](TRpcFunction& f) { f.AddItem(int32_t{7}); })).Body,
                  FaultXml(999, "Item is not a string type"));
    }
}

TEST_F(RpcServerTest, MethodNamesAreExactAndUnknownOrMissingOnesAreNotRegistered) {
    Server.Register("Echo", Answer("echo"));
    Server.Register("", Answer("nameless"));
    // A second handler of a name is registered but never called: the first
    // one answers.
    Server.Register("Echo", Answer("second echo"));
    Start();
    // Unlike the argument of system.methodHelp, the called name is not trimmed: " Echo" and "Echo
    // " both miss the handler "Echo".
    const struct {
        std::string Body;
        std::string Expected;
    } cases[] = {
        {CallXml("Echo"), StringResponse("echo")},
        {CallXml("echo"), kNotRegistered},
        {CallXml(" Echo"), kNotRegistered},
        {CallXml("Echo "), kNotRegistered},
        {CallXml("System.listMethods"), kNotRegistered},
        {CallXml("Missing"), kNotRegistered},
        // No methodName element: the empty name, which the nameless handler has.
        {"<?xml version=\"1.0\"?><methodCall><params/></methodCall>", StringResponse("nameless")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        EXPECT_EQ(Post(c.Body).Body, c.Expected);
    }
}

// Nothing of a good call carries over to a body that is no whole call: an
// empty one, one without XML, one cut short, one that a NUL byte would cut
// short (the method of the call cut short is never run).
TEST_F(RpcServerTest, AnEmptyNonXmlOrCutShortBodyRightAfterAGoodCallIsAFault) {
    Server.Register("Echo", Answer("echo"));
    Start();
    const std::string noElement = FaultXml(999, "The request holds no XML element");
    const std::string cutShort =
        FaultXml(999, "The request ends early, before its root element is closed");
    // Byte positions in the messages count from zero, so a NUL appended to a call of N bytes is
    // reported at byte N, which is the call's own size.
    const struct {
        std::string Body;
        std::string Answer;
    } cases[] = {
        {"", noElement},
        {"not xml at all", noElement},
        {"<methodCall><methodName>", cutShort},
        {CallXml("Echo").substr(0, CallXml("Echo").size() - 5), cutShort},
        {CallXml("Echo") + std::string(1, '\0'),
         FaultXml(999, Format("The request holds a NUL byte at byte %zu", CallXml("Echo").size()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        // A good call comes before each bad one, so a method name or parameter left over from it
        // would show up as the answer "echo" instead of a fault.
        EXPECT_EQ(Post(CallXml("Echo")).Body, StringResponse("echo"));
        auto reply = Post(c.Body);
        // A fault is a normal XML-RPC answer and travels with status 200. Error statuses such as
        // 413 and 500 come from the HTTP side, as other tests here show.
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Header("content-type"), "text/xml");
        EXPECT_EQ(reply.Body, c.Answer);
    }
    // A GET has no body: the same answer as an empty one.
    ASSERT_TRUE(Connection->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto get = Connection->Receive();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->Body, noElement);
}

TEST_F(RpcServerTest, HandlerErrorsBecomeFaults) {
    Server.Register("Raises",
                    [](TConnectionThread*, const std::string&, TRpcResultList&, TRpcFunction& r) {
                        // Both values are already in the result when the exception is thrown. The
                        // expected body holds the fault alone, so values added before a failure
                        // must not leak into the answer.
                        r.AddItem(int32_t{1});
                        r.AddItem(std::string_view("discarded"));
                        throw Exception("it failed: <&>");
                    });
    Server.Register("Converts", [](TConnectionThread*, const std::string&, TRpcResultList& list,
                                   TRpcFunction& r) { r.AddItem(list[0]->GetAsInteger()); });
    Server.Register("OwnFault",
                    [](TConnectionThread*, const std::string&, TRpcResultList&, TRpcFunction& r) {
                        r.AddItem(int32_t{5});
                        // A handler can set its own fault without throwing. Its code 42 is kept,
                        // not replaced by 999, and the value 5 added before it does not appear.
                        r.SetError(42, "Access denied");
                    });
    Server.Register("Good", Answer("good"));
    Start();
    const struct {
        std::string Body;
        std::string Expected;
    } cases[] = {
        {CallXml("Raises"), FaultXml(999, "it failed: <&>")},
        {CallWithString("Converts", "s"), FaultXml(999, "Item is not a integer type")},
        {CallXml("OwnFault"), FaultXml(42, "Access denied")},
        // A value that does not convert fails the parse; no handler runs.
        {"<methodCall><methodName>Good</methodName><params><param><value><int>x</int>"
         "</value></param></params></methodCall>",
         FaultXml(999, "'x' is not a valid integer value")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        EXPECT_EQ(Post(c.Body).Body, c.Expected);
        // Each fault is followed by a call that must succeed, so an error state that outlived its
        // own request would be noticed.
        EXPECT_EQ(Post(CallXml("Good")).Body, StringResponse("good"));
    }
    // The expected faults come from FaultXml, so this checks that the helper escapes the message.
    // Otherwise the "Raises" case could match on unescaped markup.
    EXPECT_NE(FaultXml(999, "it failed: <&>").find("it failed: &lt;&amp;&gt;"), std::string::npos);
}

TEST_F(RpcServerTest, AnExceptionOfAnotherKindIsLeftToTheListener) {
    // std::runtime_error is not the platform's Exception, so it is not turned into a fault. The
    // caller gets HTTP status 500, and the next call is served as usual.
    Server.Register("Std", [](TConnectionThread*, const std::string&, TRpcResultList&,
                              TRpcFunction&) { throw std::runtime_error("not ours"); });
    Server.Register("Good", Answer("good"));
    Start();
    auto reply = Post(CallXml("Std"));
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(Post(CallXml("Good")).Body, StringResponse("good"));
}

TEST_F(RpcServerTest, AHandlerWithoutAnOperationIsListedButAnswersAFault) {
    // Setting the name opens a pending handler, and registerHandler stores it with no method. The
    // name is then found when called, so the fault differs from the one for an unknown name.
    Server.Component().setHandlerName("Hollow");
    Server.Component().setHandlerHelp("hollow help");
    Server.Component().registerHandler();
    Start();
    EXPECT_EQ(Post(CallXml("Hollow")).Body,
              FaultXml(999, "Requested method has no operation on the server"));
    EXPECT_EQ(ListMethods(), ListResponse(Join({"Hollow"}, kIntrospection)));
    EXPECT_EQ(Post(CallWithString("system.methodHelp", "Hollow")).Body,
              StringResponse("hollow help"));
}

TEST_F(RpcServerTest, TheComponentBuildsHandlersFieldByField) {
    TRPCServer& c = Server.Component();
    EXPECT_FALSE(c.HasPendingHandler());
    c.registerHandler();  // nothing pending: nothing happens
    c.setHandlerName("First");
    EXPECT_TRUE(c.HasPendingHandler());
    c.registerHandler();
    EXPECT_FALSE(c.HasPendingHandler());
    // Setting a field opens a pending handler even when no name is given, so this one is stored
    // under the empty name.
    c.setHandlerSignature("only a signature");
    c.registerHandler();
    // A null pointer counts as empty text. The name becomes "" and the signature loses
    // "overwritten", which leaves a third handler that has a method and nothing else.
    c.setHandlerName(nullptr);
    c.setHandlerSignature("overwritten");
    c.setHandlerSignature(nullptr);
    c.setHandlerMethod(Answer("third"));
    c.registerHandler();
    c.setAndRegisterHandler("Full", Answer("full"), "string (no params)", "Full help");
    // Four nulls still register a handler, with empty texts and no method. The count of 5 below
    // includes it, while the registerHandler call made with nothing pending added none.
    c.setAndRegisterHandler(nullptr, nullptr, nullptr, nullptr);
    const auto& handlers = c.GetServer().GetHandlers();
    ASSERT_EQ(handlers.Count(), 5);
    const struct {
        const char* Name;
        const char* Signature;
        const char* Help;
        bool HasMethod;
    } expected[] = {
        {"First", "", "", false}, {"", "only a signature", "", false},
        {"", "", "", true},       {"Full", "string (no params)", "Full help", true},
        {"", "", "", false},
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(handlers[i]->Name, expected[i].Name);
        EXPECT_EQ(handlers[i]->Signature, expected[i].Signature);
        EXPECT_EQ(handlers[i]->Help, expected[i].Help);
        EXPECT_EQ(static_cast<bool>(handlers[i]->Method), expected[i].HasMethod);
    }
    Start();
    EXPECT_EQ(Post(CallWithString("system.methodHelp", "Full")).Body, StringResponse("Full help"));
    EXPECT_EQ(Post(CallWithString("system.methodSignature", "Full")).Body,
              SignatureResponse({"string (no params)"}));
    // The first nameless handler has no operation: the empty name is a fault.
    EXPECT_EQ(Post("<methodCall></methodCall>").Body,
              FaultXml(999, "Requested method has no operation on the server"));
    // Registration while active is refused, and the pending handler dropped.
    EXPECT_THROW(c.setAndRegisterHandler("Late", Answer("late"), "", ""), Exception);
    EXPECT_FALSE(c.HasPendingHandler());
    // The reference shows the live list: the 5 handlers from above plus the 3 that Start added for
    // introspection. The refused "Late" is not among them.
    EXPECT_EQ(handlers.Count(), 8);
}

TEST_F(RpcServerTest, ANewComponentReadsItsDefaults) {
    TRPCServer c(nullptr);
    EXPECT_EQ(c.getPort(), 80);
    EXPECT_FALSE(c.getIntrospection());
    EXPECT_FALSE(c.getActive());
    EXPECT_EQ(c.GetServer().GetMaxBodySize(), 16 * 1024 * 1024);
    EXPECT_EQ(c.GetServer().GetMaxConnections(), THttpListener::kDefaultMaxConnections);
    // The bare server and the component differ in their default port: 0 here, 80 for the component
    // above.
    TRpcServer bare;
    EXPECT_EQ(bare.GetListenPort(), 0);
    EXPECT_FALSE(bare.GetEnableIntrospection());
    EXPECT_FALSE(bare.GetActive());
    EXPECT_EQ(bare.GetHandlers().Count(), 0);
}

TEST_F(RpcServerTest, SettingsRestoreThePropertiesInDeclaredOrder) {
    TComponent module(nullptr);
    // The module owns the server and destroys it at the end of the test, so there is no delete
    // here. The name set next is the prefix under which the settings text addresses this
    // component.
    auto* server = new TRPCServer(&module);
    server->SetName("VLServer");
    server->setAndRegisterHandler("A", Answer("a"), "", "");
    // Active comes first in the text, but is applied last: the server starts
    // with the stored port and introspection switch.
    module.ReadComponentSettings(TComponentSettings::FromText(
        "VLServer.Active = True\nVLServer.EnableIntrospection = True\nVLServer.ListenPort = 0\n"));
    ASSERT_TRUE(server->getActive());
    TRawHttpConnection c(server->GetServer().GetBoundPort());
    auto reply = c.Post(CallXml("system.listMethods"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, ListResponse(Join({"A"}, kIntrospection)));
    TComponentSettings written;
    // Writing gives the declared order, whatever order was read. ListenPort is still 0 although
    // the server is bound to a real port, because the stored setting is written and not the port
    // in use.
    server->WriteSettings(written);
    EXPECT_EQ(written.ToText(),
              "VLServer.ListenPort = 0\nVLServer.EnableIntrospection = True\n"
              "VLServer.Active = True\n");
    // This text has no Active line, so reading it stores port 8080 and the introspection switch
    // but leaves the server off, and nothing is bound.
    const TComponentSettings bridgeForm = TComponentSettings::FromText(
        "VLServer.ListenPort = 8080\nVLServer.EnableIntrospection = True\n");
    TRPCServer vl(nullptr);
    vl.SetName("VLServer");
    vl.ReadSettings(bridgeForm);
    EXPECT_EQ(vl.getPort(), 8080);
    EXPECT_TRUE(vl.getIntrospection());
    EXPECT_FALSE(vl.getActive());
}

TEST_F(RpcServerTest, SetActiveToTheCurrentStateChangesNothing) {
    Server.Register("A", Answer("a"));
    TRPCServer& c = Server.Component();
    c.setActive(false);
    EXPECT_FALSE(c.getActive());
    const int32_t port = Start();
    EXPECT_EQ(Post(CallXml("A")).Body, StringResponse("a"));
    c.setPort(1);  // would fail if a second start took place
    c.setActive(true);
    EXPECT_TRUE(c.getActive());
    EXPECT_EQ(Server.Port(), port);
    // The kept-alive connection survived: the listener was not restarted.
    EXPECT_EQ(Post(CallXml("A")).Body, StringResponse("a"));
    // One handler of the test plus three for introspection. A second start is ruled out by the
    // unchanged port and the surviving connection.
    EXPECT_EQ(c.GetServer().GetHandlers().Count(), 4);
}

// The zeroed address asks for port 0, so the system picks a free port at bind and getsockname
// reads it back. The socket is closed before returning so that a server can bind the port itself.
int32_t FreePort() {
    const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    // The port is stored in network byte order. On a little-endian machine port 8080 (hex 1F90)
    // would read as 36895 (hex 901F) without the conversion.
    return ntohs(a.sin6_port);
}

TEST_F(RpcServerTest, ANewPortIsUsedFromTheNextStart) {
    Server.Register("A", Answer("a"));
    const int32_t oldPort = Start();
    const int32_t newPort = FreePort();
    ASSERT_NE(newPort, oldPort);
    TRPCServer& c = Server.Component();
    // A new port on a running server is just stored. getPort gives the new value at once, while
    // the listener stays on the old port until it is switched off and on.
    c.setPort(newPort);
    EXPECT_EQ(c.getPort(), newPort);
    EXPECT_EQ(Server.Port(), oldPort);
    EXPECT_EQ(Post(CallXml("A")).Body, StringResponse("a"));
    EXPECT_FALSE(TRawHttpConnection(newPort).Connected());
    c.setActive(false);
    c.setActive(true);
    EXPECT_EQ(Server.Port(), newPort);
    EXPECT_FALSE(TRawHttpConnection(oldPort).Connected());
    TRawHttpConnection fresh(newPort);
    auto reply = fresh.Post(CallXml("A"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, StringResponse("a"));
}

TEST_F(RpcServerTest, APortThatCannotBeBoundRaisesAndLeavesTheServerOff) {
    // This second server lives to the end of the test, so its port stays taken during the failed
    // start and the later good one.
    test::TLoopbackServer other;
    const int32_t busy = other.Start();
    TRPCServer& c = Server.Component();
    // With introspection on, the failed start gets as far as adding its handlers before the bind
    // fails. That is what makes the count of 3 below meaningful.
    c.setIntrospection(true);
    c.setPort(busy);
    try {
        c.setActive(true);
        // Without this line the test would pass silently if no exception came.
        FAIL() << "started on a port in use";
    } catch (const ESocketError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not bind socket to port " + std::to_string(busy) +
                                             ": Address already in use");
    }
    EXPECT_FALSE(c.getActive());
    // The introspection handlers of the failed attempt stay, once.
    EXPECT_EQ(c.GetServer().GetHandlers().Count(), 3);
    Start();
    EXPECT_EQ(ListMethods(), ListResponse(kIntrospection));
}

// 32 clients, each with its own kept-alive connection, make 200 calls each to
// a handler that sleeps a little; every answer is its own call's, and the
// handlers run side by side.
TEST_F(RpcServerTest, ConcurrentClientsOnKeptAliveConnectionsGetTheirOwnAnswers) {
    constexpr int kClients = 32, kCalls = 200, kOverlap = 8;
    // The clients share one address, so the limit per address must cover 32 of them plus one more
    // for the fixture's own connection, 33 in all.
    Server.Component().GetServer().GetListener().SetMaxConnectionsPerAddress(kClients + 1);
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, maxInside = 0;
    std::atomic<int> calls{0};
    Server.Register(
        "Echo", [&](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& r) {
            const int32_t n = list[0]->GetAsInteger();
            const std::string s = list[1]->GetAsString();
            {
                std::unique_lock<std::mutex> lock(m);
                // maxInside never falls, so once it has reached 8 later calls pass the wait below
                // at once. The first seven handlers wait, and the eighth wakes them. Waiting
                // releases the mutex, which is what lets the others in.
                maxInside = std::max(maxInside, ++inside);
                cv.notify_all();
                // Until enough handlers have been inside at once, wait for them
                // (a deadline only guards against a server that serialises).
                cv.wait_for(lock, std::chrono::seconds(10), [&] { return maxInside >= kOverlap; });
            }
            // The sleep is outside the lock. Holding the mutex here would make the handlers run
            // one after another.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            {
                std::lock_guard<std::mutex> lock(m);
                --inside;
            }
            ++calls;
            r.AddItem(n * 2);
            r.AddItem(std::string_view(s + "!"));
        });
    const int32_t port = Start();
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            TRawHttpConnection conn(port);
            for (int i = 0; i < kCalls; ++i) {
                // Each call has its own number, since i stays below 1000. Client 3 in call 5 sends
                // 3005 and "c3&5" and must get back 6010 and "c3&5!", so an answer meant for
                // another call is detected. The "&" also puts escaping to the test.
                const int32_t n = c * 1000 + i;
                const std::string s = "c" + std::to_string(c) + "&" + std::to_string(i);
                auto reply = conn.Post(CallXml("Echo", [&](TRpcFunction& f) {
                    f.AddItem(n);
                    f.AddItem(std::string_view(s));
                }));
                const std::string expected = ResponseXml([&](TRpcFunction& f) {
                    f.AddItem(n * 2);
                    f.AddItem(std::string_view(s + "!"));
                });
                // A missing or wrong reply ends this client at once. The total of calls then
                // normally falls short of 32 * 200 = 6400 as well.
                if (!reply || reply->Body != expected) {
                    ++wrong;
                    return;
                }
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(calls, kClients * kCalls);
    EXPECT_GE(maxInside, kOverlap);
}

// Destroying an active component (through its owner) switches the server off
// first: a running slow call still gets its proper answer, then the port is
// closed.
TEST_F(RpcServerTest, DestroyingAnActiveComponentLetsRunningCallsFinish) {
    auto owner = std::make_unique<TComponent>(nullptr);
    auto* c = new TRPCServer(owner.get());
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    c->setAndRegisterHandler(
        "Slow",
        [&](TConnectionThread*, const std::string&, TRpcResultList&, TRpcFunction& r) {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            // The lock is given up before the sleep. The 50 ms keep this call running while the
            // main thread goes on to destroy the component.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r.AddItem(std::string_view("done"));
        },
        "", "");
    c->setPort(0);
    c->setActive(true);
    // The port is fetched now because c is gone once its owner is reset, and the last check still
    // needs the number.
    const int32_t port = c->GetServer().GetBoundPort();
    TRawHttpConnection idle(port);
    // No handler is called "none", so the reply is a fault, but any reply proves that the
    // connection is established and now idle.
    ASSERT_TRUE(idle.Post(CallXml("none")));
    std::optional<test::THttpReply> slowReply;
    std::thread client([&] {
        TRawHttpConnection conn(port);
        slowReply = conn.Post(CallXml("Slow"));
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // Destruction must not start before the handler is inside, or the test would not cover a
        // running call.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
        release = true;
        cv.notify_all();
    }
    owner.reset();
    // The client thread writes slowReply, so it may be read only after this join.
    client.join();
    ASSERT_TRUE(slowReply);
    EXPECT_EQ(slowReply->Body, StringResponse("done"));
    EXPECT_TRUE(idle.WaitForClose());
    EXPECT_FALSE(TRawHttpConnection(port).Connected());
}

TEST_F(RpcServerTest, BadRequestsAreRefusedAndTheServerAnswersAfterwards) {
    Server.Register("A", Answer("a"));
    TRPCServer& c = Server.Component();
    c.GetServer().SetMaxBodySize(4096);
    c.GetServer().SetMaxConnections(4);
    // The limit per address equals the overall limit of 4, so connections from one address can use
    // up every place.
    c.GetServer().GetListener().SetMaxConnectionsPerAddress(4);
    const int32_t port = Start();
    {
        TRawHttpConnection big(port);
        // The 5000 characters alone exceed the 4096 bytes allowed for a body, whatever the XML
        // around them adds.
        auto r = big.Post(CallWithString("A", std::string(5000, 'x')));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 413);
    }
    {
        TRawHttpConnection bad(port);
        ASSERT_TRUE(bad.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n"));
        auto r = bad.Receive();
        // Both outcomes are accepted for a negative length: an error status, or a connection
        // closed without a reply.
        if (r) {
            EXPECT_GE(r->Status, 400);
        }
    }
    EXPECT_EQ(Post(CallXml("A")).Body, StringResponse("a"));
    // Four connections are in use (the fixture's and three more), all idle:
    // a fifth takes the place of one idle longer.
    std::vector<std::unique_ptr<TRawHttpConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<TRawHttpConnection>(port));
        ASSERT_TRUE(held.back()->Post(CallXml("A")));
    }
    TRawHttpConnection extra("127.0.0.2", port);
    auto r = extra.Post(CallXml("A"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, StringResponse("a"));
    held.clear();
    // Once the listener has seen them go, their address is served again.
    bool served = false;
    // The listener notices closed connections with some delay, so the call is repeated on a fresh
    // connection each time, with pauses that add up to at most 2 seconds (200 times 10 ms).
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        TRawHttpConnection next(port);
        auto again = next.Post(CallXml("A"));
        served = again && again->Body == StringResponse("a");
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace vlx
