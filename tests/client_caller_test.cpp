// The HTTP caller against a loopback server that records every request and
// answers with canned bytes: the URL, the headers, authentication, proxies,
// failures, and the answer cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/client_support.h"
#include "support/server_fixture.h"
#include "xmlrpc/XmlRpcClient.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {
namespace {

using test::Body;
using test::Header;
using test::HttpAnswer;
using test::RequestLine;
using test::TRecordingServer;

std::string IntAnswer(int32_t n) {
    return HttpAnswer(test::ResponseXml([n](TRpcFunction& f) { f.AddItem(n); }));
}

IRpcFunctionRef Call(const std::string& method, int32_t param) {
    IRpcFunctionRef f(new TRpcFunction);
    f->SetObjectMethod(method);
    f->AddItem(param);
    return f;
}

class CallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Caller.HostName = "127.0.0.1";
        Caller.HostPort = Server.Port();
        Caller.EndPoint = "/RPC2";
    }
    TRecordingServer Server{IntAnswer(1)};
    TRpcCaller Caller;
};

TEST(CallerUrl, FollowsTheUrlTable) {
    const struct {
        bool Ssl;
        int32_t Port;
        const char* EndPoint;
        const char* Url;
    } rows[] = {
        {false, 80, "/RPC2", "http://vlx.example/RPC2"},
        {false, 8080, "/RPC2", "http://vlx.example:8080/RPC2"},
        {false, 443, "/RPC2", "http://vlx.example:443/RPC2"},
        {true, 443, "/RPC2", "https://vlx.example/RPC2"},
        {true, 80, "/RPC2", "https://vlx.example:80/RPC2"},
        {true, 8443, "/x", "https://vlx.example:8443/x"},
        {false, 80, "RPC2", "http://vlx.exampleRPC2"},
        {false, 8080, "RPC2", "http://vlx.example:8080RPC2"},
        {false, 80, "", "http://vlx.example"},
    };
    for (const auto& r : rows) {
        TRpcCaller c;
        c.HostName = "vlx.example";
        c.SSLEnabled = r.Ssl;
        c.HostPort = r.Port;
        c.EndPoint = r.EndPoint;
        EXPECT_EQ(c.GetUrl(), r.Url);
    }
}

// A recording server named as the proxy sees the absolute URL of a plain
// HTTP call, and the host and port of the tunnel a TLS call asks for.
TEST(CallerUrl, TheUrlOnTheWireAsAProxyReceivesIt) {
    const struct {
        bool Ssl;
        int32_t Port;
        const char* EndPoint;
        const char* RequestLine;
    } rows[] = {
        {false, 80, "/RPC2", "POST http://vlx.example/RPC2 HTTP/1.1"},
        {false, 8080, "/RPC2", "POST http://vlx.example:8080/RPC2 HTTP/1.1"},
        {false, 80, "RPC2", "POST http://vlx.exampleRPC2/ HTTP/1.1"},
        {true, 443, "/RPC2", "CONNECT vlx.example:443 HTTP/1.1"},
        {true, 80, "/RPC2", "CONNECT vlx.example:80 HTTP/1.1"},
    };
    for (const auto& r : rows) {
        TRecordingServer proxy(r.Ssl ? HttpAnswer("", 403, "Forbidden") : IntAnswer(5));
        TRpcCaller c;
        c.HostName = "vlx.example";
        c.SSLEnabled = r.Ssl;
        c.HostPort = r.Port;
        c.EndPoint = r.EndPoint;
        c.ProxyName = "127.0.0.1";
        c.ProxyPort = proxy.Port();
        if (r.Ssl) {
            EXPECT_THROW(c.Post("<?xml version=\"1.0\"?>"), EHttpError) << r.RequestLine;
        } else {
            EXPECT_EQ(c.Execute(Call("m", 1))->GetAsInteger(), 5);
        }
        ASSERT_EQ(proxy.RequestCount(), 1u) << r.RequestLine;
        EXPECT_EQ(RequestLine(proxy.LastRequest()), r.RequestLine);
        EXPECT_EQ(Header(proxy.LastRequest(), "Proxy-Authorization"), std::nullopt);
    }
}

TEST_F(CallerTest, PostsTheRequestWithTheFixedHeaders) {
    const std::string request = Call("Add", 1)->GetRequestXML();
    EXPECT_EQ(Caller.Post(request), test::ResponseXml([](TRpcFunction& f) { f.AddItem(1); }));
    ASSERT_EQ(Server.RequestCount(), 1u);
    const std::string got = Server.LastRequest();
    EXPECT_EQ(RequestLine(got), "POST /RPC2 HTTP/1.1");
    EXPECT_EQ(Header(got, "Host"), "127.0.0.1:" + std::to_string(Server.Port()));
    EXPECT_EQ(Header(got, "Accept"), "*/*");
    EXPECT_EQ(Header(got, "Content-Type"), "text/xml");
    EXPECT_EQ(Header(got, "Connection"), "Keep-Alive");
    EXPECT_EQ(Header(got, "Content-Length"), std::to_string(request.size()));
    EXPECT_EQ(Header(got, "Expect"), std::nullopt);
    EXPECT_EQ(Header(got, "Authorization"), std::nullopt);
    EXPECT_EQ(Header(got, "Proxy-Authorization"), std::nullopt);
    EXPECT_EQ(Body(got), request);
}

TEST_F(CallerTest, ALargeBodyGoesWithoutWaitingForAContinue) {
    const std::string request = "<?xml version=\"1.0\"?>" + std::string(3 << 20, 'x');
    Caller.Post(request);
    const std::string got = Server.LastRequest();
    EXPECT_EQ(Header(got, "Expect"), std::nullopt);
    EXPECT_EQ(Header(got, "Content-Length"), std::to_string(request.size()));
    EXPECT_EQ(Body(got), request);
}

TEST_F(CallerTest, SendsServerCredentialsOnlyWithBasicAuth) {
    Caller.UserName = "Aladdin";
    Caller.Password = "open sesame";
    Caller.Post("<?xml?>");
    EXPECT_EQ(Header(Server.LastRequest(), "Authorization"), std::nullopt);
    Caller.BasicAuth = true;
    Caller.Post("<?xml?>");
    EXPECT_EQ(Header(Server.LastRequest(), "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST_F(CallerTest, UsesNoProxyUnlessOneIsNamed) {
    TRecordingServer proxy(IntAnswer(2));
    Caller.ProxyPort = proxy.Port();
    Caller.ProxyBasicAuth = true;
    Caller.ProxyUserName = "u";
    Caller.ProxyPassword = "p";
    // Neither the proxy settings nor the environment's proxy variables route
    // the call while ProxyName is empty.
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    test::TScopedEnv e1("http_proxy", proxyUrl), e2("HTTP_PROXY", proxyUrl),
        e3("all_proxy", proxyUrl), e4("no_proxy", std::nullopt);
    EXPECT_EQ(Caller.Execute(Call("m", 1))->GetAsInteger(), 1);
    EXPECT_EQ(proxy.RequestCount(), 0u);
    EXPECT_EQ(RequestLine(Server.LastRequest()), "POST /RPC2 HTTP/1.1");
    EXPECT_EQ(Header(Server.LastRequest(), "Proxy-Authorization"), std::nullopt);

    Caller.ProxyName = "127.0.0.1";
    EXPECT_EQ(Caller.Execute(Call("m", 1))->GetAsInteger(), 2);
    ASSERT_EQ(proxy.RequestCount(), 1u);
    EXPECT_EQ(Header(proxy.LastRequest(), "Proxy-Authorization"), "Basic dTpw");
    Caller.ProxyBasicAuth = false;
    Caller.Execute(Call("m", 1));
    EXPECT_EQ(Header(proxy.LastRequest(), "Proxy-Authorization"), std::nullopt);
    EXPECT_EQ(Server.RequestCount(), 1u);
}

TEST_F(CallerTest, ExecuteOfATextKeepsTheAnswerAndParsesIt) {
    Server.SetAnswer(
        HttpAnswer("<?xml version=\"1.0\"?>\n<methodResponse><params><param>"
                   "<value><string>hi</string></value></param></params>"
                   "</methodResponse>"));
    const IRpcResultRef r = Caller.Execute(std::string("<?xml version=\"1.0\"?><methodCall/>"));
    EXPECT_EQ(r->GetAsString(), "hi");
    EXPECT_NE(Caller.LastResponse.find("<string>hi</string>"), std::string::npos);
}

TEST_F(CallerTest, UnusableAnswersAreErrorResults) {
    const struct {
        std::string Answer;
        int32_t Code;
        const char* Message;
    } cases[] = {
        {HttpAnswer(""), 600, "The xml-rpc server returned a empty response"},
        {HttpAnswer(" \r\n\t "), 600, "The xml-rpc server returned a empty response"},
        {HttpAnswer("<html>no XML here</html>"), 601,
         "Invalid payload received from xml-rpc server"},
        // A Content-Length that counts characters instead of bytes cuts the
        // answer short: what arrived is no answer, even where it ends after
        // a whole value.
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 120\r\nConnection: "
         "close\r\n\r\n" +
             test::ResponseXml([](TRpcFunction& f) { f.AddItem(std::string_view("caf\xE9")); }),
         601,
         "Invalid payload received from xml-rpc server: the document ends early, before its root "
         "element is closed"},
    };
    for (const auto& c : cases) {
        Server.SetAnswer(c.Answer);
        const IRpcFunctionRef f = Call("m", 1);
        const IRpcResultRef r = Caller.Execute(f);
        ASSERT_TRUE(r->IsError()) << c.Answer;
        EXPECT_EQ(r->GetErrorCode(), c.Code);
        EXPECT_EQ(r->GetErrorMsg(), c.Message);
        EXPECT_EQ(f->Count(), 0);  // a completed call clears the function
    }
    EXPECT_EQ(Server.RequestCount(), 4u);
}

// A real answer cut at every byte, as a server or a connection that breaks
// off delivers it: never a value, always the error result 600 or 601.
TEST_F(CallerTest, AnAnswerCutShortAtAnyByteIsNoAnswer) {
    test::TLoopbackServer real;
    real.Register(
        "Get", [](TConnectionThread*, const std::string&, TRpcResultList&, TRpcFunction& out) {
            const IRpcStructRef st(new TRpcStruct);
            st->AddItem("Name", std::string_view("Ada & <Charles>"));
            st->AddItem("Count", 12);
            st->AddItemDateTime("When", EncodeDate(1998, 7, 17) + EncodeTime(14, 8, 55, 0));
            out.AddItem(st);
        });
    TRpcCaller direct;
    direct.HostName = "127.0.0.1";
    direct.HostPort = real.Start();
    const std::string answer = direct.Post(Call("Get", 1)->GetRequestXML());
    ASSERT_GT(answer.size(), 200u);
    for (size_t len = 0; len <= answer.size(); ++len) {
        Server.SetAnswer(HttpAnswer(answer.substr(0, len)));
        const IRpcResultRef r = Caller.Execute(Call("Get", 1));
        const bool whole = answer.substr(len).find_first_not_of("\r\n") == std::string::npos;
        if (whole) {
            EXPECT_EQ(r->GetAsStruct()->GetKeys("Count")->GetAsInteger(), 12) << len;
            continue;
        }
        ASSERT_TRUE(r->IsError()) << len;
        EXPECT_TRUE(r->GetErrorCode() == 600 || r->GetErrorCode() == 601) << len;
    }
}

TEST_F(CallerTest, TransportFailuresRaiseAndLeaveEverythingAsItWas) {
    Caller.Execute(std::string("<?xml?>"));
    const std::string before = Caller.LastResponse;
    const auto expectFailure = [&](const char* needle, int32_t status) {
        const IRpcFunctionRef f = Call("Keep", 7);
        try {
            Caller.Execute(f);
            ADD_FAILURE() << "no exception for " << needle;
        } catch (const EHttpError& e) {
            EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(Caller.GetUrl()), std::string::npos) << e.what();
            EXPECT_EQ(e.StatusCode(), status);
        }
        EXPECT_EQ(f->GetObjectMethod(), "Keep");
        EXPECT_EQ(f->Count(), 1);
        EXPECT_EQ(Caller.LastResponse, before);
    };
    Server.SetAnswer(HttpAnswer("<?xml?>gone", 404, "Not Found"));
    expectFailure("404 Not Found", 404);
    Server.SetAnswer(HttpAnswer("", 500, "Internal Server Error"));
    expectFailure("500 Internal Server Error", 500);
    // Only 200 is an answer: a redirect is not followed, and its body (or
    // that of any other status) is never taken for one.
    const std::string body = test::ResponseXml([](TRpcFunction& f) { f.AddItem(9); });
    Server.SetAnswer(
        "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Type: text/xml\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    expectFailure("failed: 302 Found", 302);
    Server.SetAnswer(HttpAnswer(body, 301, "Moved Permanently"));
    expectFailure("failed: 301 Moved Permanently", 301);
    Server.SetAnswer(HttpAnswer(body, 201, "Created"));
    expectFailure("failed: 201 Created", 201);
    Server.SetAnswer("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    expectFailure("failed: 204 No Content", 204);

    Caller.MaxResponseSize = 1000;
    Server.SetAnswer(HttpAnswer("<?xml?>" + std::string(2000, 'x')));
    expectFailure("the answer exceeds the limit of 1000 bytes", 0);
    // Without a Content-Length the limit is met while reading.
    Server.SetAnswer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<?xml?>" +
                     std::string(5000, 'x'));
    expectFailure("the answer exceeds the limit of 1000 bytes", 0);
    Caller.MaxResponseSize = 5007;  // a body of exactly the limit is accepted
    EXPECT_EQ(Caller.Post(std::string(10, 'x')).size(), 5007u);

    int freePort;
    {
        TRecordingServer closed;
        freePort = closed.Port();
    }
    Caller.HostPort = freePort;
    expectFailure("Couldn't connect to server", 0);
}

TEST_F(CallerTest, AParseErrorLeavesTheFunctionAsItWas) {
    Server.SetAnswer(
        HttpAnswer("<?xml version=\"1.0\"?><methodResponse><params><param><value>"
                   "<int>x</int></value></param></params></methodResponse>"));
    const IRpcFunctionRef f = Call("Keep", 7);
    EXPECT_THROW(Caller.Execute(f), EConvertError);
    EXPECT_EQ(f->GetObjectMethod(), "Keep");
    EXPECT_EQ(f->Count(), 1);
}

// --- The answer cache ----------------------------------------------------------

class CacheTest : public CallerTest {
protected:
    void SetUp() override {
        CallerTest::SetUp();
        CacheDir = GetTempDir();
    }
    std::vector<std::string> CacheFiles() const { return test::ListDir(CacheDir); }

    test::TTempDir Tmp;
    test::TScopedEnv Env{"TMPDIR", Tmp.Path()};
    std::string CacheDir;
};

TEST_F(CacheTest, ASecondIdenticalCallWithinTheLifetimeIsServedFromTheFile) {
    const IRpcFunctionRef first = Call("Get", 1);
    const std::string request = first->GetRequestXML();
    EXPECT_EQ(Caller.Execute(first, 10)->GetAsInteger(), 1);
    EXPECT_EQ(first->Count(), 0);
    Server.SetAnswer(IntAnswer(2));
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 1);
    EXPECT_EQ(Server.RequestCount(), 1u);

    const std::string file = Caller.CacheFileName(request);
    const std::string url = "http://127.0.0.1:" + std::to_string(Server.Port()) + "/RPC2";
    EXPECT_EQ(Caller.CacheKey(request), std::to_string(url.size()) + " " + url + "\n" + request);
    EXPECT_EQ(file, CacheDir + Hash128AsHex(MD5Hash(Caller.CacheKey(request))) + ".csh");
    EXPECT_EQ(test::ReadFile(file), test::ResponseXml([](TRpcFunction& f) { f.AddItem(1); }));
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{file.substr(CacheDir.size())});
    EXPECT_EQ(Caller.LastResponse, "");  // the cached variant leaves it alone

    // Past the lifetime the call goes out again and the file is rewritten.
    test::SetFileAge(file, 11 * 60);
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 2);
    EXPECT_EQ(Server.RequestCount(), 2u);
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 2);
    EXPECT_EQ(Server.RequestCount(), 2u);
    EXPECT_EQ(CacheFiles().size(), 1u);  // no temporary file left behind
}

TEST_F(CacheTest, RequestsDifferingInOneByteUseDifferentFiles) {
    Caller.Execute(Call("Get", 1), 10);
    Caller.Execute(Call("Get", 2), 10);
    Caller.Execute(Call("Gex", 1), 10);
    EXPECT_EQ(Server.RequestCount(), 3u);
    EXPECT_EQ(CacheFiles().size(), 3u);
}

TEST_F(CacheTest, AFaultIsCachedAndServedAsAFault) {
    Server.SetAnswer(HttpAnswer(test::FaultXml(42, "Access denied <key>")));
    for (int i = 0; i < 2; ++i) {
        const IRpcResultRef r = Caller.Execute(Call("Get", 1), 10);
        ASSERT_TRUE(r->IsError());
        EXPECT_EQ(r->GetErrorCode(), 42);
        EXPECT_EQ(r->GetErrorMsg(), "Access denied <key>");
    }
    EXPECT_EQ(Server.RequestCount(), 1u);
}

// An answer the parser refuses (empty, not XML, cut short) is returned but
// not kept: it could never be served.
TEST_F(CacheTest, AnUnusableAnswerIsNotKept) {
    const std::string whole = test::ResponseXml([](TRpcFunction& f) { f.AddItem(3); });
    const struct {
        std::string Answer;
        int32_t Code;
    } cases[] = {
        {HttpAnswer(""), 600},
        {HttpAnswer("<html>no XML here</html>"), 601},
        {HttpAnswer(whole.substr(0, whole.size() - 10)), 601},
    };
    size_t requests = 0;
    for (const auto& c : cases) {
        Server.SetAnswer(c.Answer);
        for (int i = 0; i < 2; ++i) {
            const IRpcResultRef r = Caller.Execute(Call("Get", 1), 10);
            ASSERT_TRUE(r->IsError());
            EXPECT_EQ(r->GetErrorCode(), c.Code);
            EXPECT_EQ(Server.RequestCount(), ++requests);
        }
        EXPECT_TRUE(CacheFiles().empty());
    }
}

// The entry is the server's: the same call with the same key to another
// server, port, end point or scheme has an entry of its own, and a file
// named by the request alone (as older versions named them) is not used.
TEST_F(CacheTest, TheSameCallToAnotherServerHasAnEntryOfItsOwn) {
    TRecordingServer other(IntAnswer(2));
    const std::string request = Call("Get", 1)->GetRequestXML();
    test::WriteFile(CacheDir + Hash128AsHex(MD5Hash(request)) + ".csh",
                    test::ResponseXml([](TRpcFunction& f) { f.AddItem(-1); }));
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 1);
    Caller.HostPort = other.Port();
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 2);
    Caller.HostPort = Server.Port();
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 1);
    EXPECT_EQ(Server.RequestCount(), 1u);
    EXPECT_EQ(other.RequestCount(), 1u);
    EXPECT_EQ(CacheFiles().size(), 3u);

    std::set<std::string> names;
    TRpcCaller c;
    const auto name = [&](const std::function<void()>& change) {
        change();
        names.insert(c.CacheFileName(request));
    };
    name([&] { c.HostName = "a.example"; });
    name([&] { c.HostName = "b.example"; });
    name([&] { c.HostPort = 8080; });
    name([&] { c.EndPoint = "/RPC2"; });
    name([&] { c.SSLEnabled = true; });
    EXPECT_EQ(names.size(), 5u);
    // Settings of the route, not of the server, name the same entry.
    name([&] {
        c.ProxyName = "proxy.example";
        c.BasicAuth = true;
        c.UserName = "u";
        c.KeepAlive = true;
    });
    EXPECT_EQ(names.size(), 5u);
}

TEST_F(CacheTest, TheFileHoldsTheAnswerAsCrLfLines) {
    const struct {
        const char* Answer;
        const char* File;
    } cases[] = {
        {"<?xml?>\n<a>\r<b>\r\n</a>", "<?xml?>\r\n<a>\r\n<b>\r\n</a>\r\n"},
        {"<?xml?><a/>\n\n", "<?xml?><a/>\r\n\r\n"},
        {"<?xml?><a/>\r\n", "<?xml?><a/>\r\n"},
        {"\n<?xml?><a/>", "\r\n<?xml?><a/>\r\n"},
        {"<?xml?><a/>\n\r", "<?xml?><a/>\r\n\r\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Whole answers (the root element closed), so that they are kept.
        Server.SetAnswer(HttpAnswer(c.Answer));
        const IRpcFunctionRef f = Call("Lines", ++n);
        const std::string file = Caller.CacheFileName(f->GetRequestXML());
        Caller.Execute(f, 10);
        EXPECT_EQ(test::ReadFile(file), c.File) << c.Answer;
    }
}

// Only a regular file of one name whose text is a whole answer is served.
// Anything else is as good as no file: the call goes to the server, and its
// answer replaces the entry (a link is replaced itself, never written
// through).
TEST_F(CacheTest, OnlyAWholeAnswerInAPlainFileIsServed) {
    const std::string file = Caller.CacheFileName(Call("Get", 1)->GetRequestXML());
    const std::string served = test::ResponseXml([](TRpcFunction& r) { r.AddItem(1); });
    const std::string planted = test::ResponseXml([](TRpcFunction& r) { r.AddItem("planted"); });
    test::WriteFile(file, planted);
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsString(), "planted");
    EXPECT_EQ(Server.RequestCount(), 0u);

    const std::string elsewhere = Tmp.File("elsewhere.xml");
    const struct {
        const char* Name;
        std::function<void()> Make;
    } entries[] = {
        {"torn value",
         [&] {
             test::WriteFile(file,
                             "<?xml version=\"1.0\"?><methodResponse><params><param><value>"
                             "<int>torn");
         }},
        {"cut inside a struct", [&] { test::WriteFile(file, planted.substr(0, 90)); }},
        {"garbage", [&] { test::WriteFile(file, "garbage"); }},
        {"empty", [&] { test::WriteFile(file, ""); }},
        {"a NUL byte", [&] { test::WriteFile(file, std::string(1, '\0') + planted); }},
        {"a pipe without a writer", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        {"a symbolic link to a whole answer",
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0); }},
        {"a second name of a whole answer",
         [&] { ASSERT_EQ(link(elsewhere.c_str(), file.c_str()), 0); }},
    };
    size_t requests = 0;
    for (const auto& entry : entries) {
        unlink(file.c_str());
        test::WriteFile(elsewhere, planted);
        entry.Make();
        const IRpcResultRef r = Caller.Execute(Call("Get", 1), 10);
        EXPECT_EQ(r->GetAsInteger(), 1) << entry.Name;
        EXPECT_EQ(Server.RequestCount(), ++requests) << entry.Name;
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0) << entry.Name;
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << entry.Name;
        EXPECT_EQ(test::ReadFile(file), served) << entry.Name;
        EXPECT_EQ(test::ReadFile(elsewhere), planted) << entry.Name;
        // The replaced entry is served from now on.
        EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 1) << entry.Name;
        EXPECT_EQ(Server.RequestCount(), requests) << entry.Name;
    }
}

// A real cache file, written by a real call, cut at every byte: never served
// unless what is left still closes the answer's root element; otherwise the
// server answers and the file is whole again.
TEST_F(CacheTest, ACacheFileCutShortAtAnyByteIsNeverServed) {
    Server.SetAnswer(HttpAnswer(test::ResponseXml([](TRpcFunction& f) {
        const IRpcStructRef st(new TRpcStruct);
        st->AddItem("Name", std::string_view("Ada & <Charles>"));
        st->AddItem("Count", 12);
        const IRpcArrayRef a(new TRpcArray);
        a->AddItem(1.5);
        a->AddItemBase64Str("hi");
        st->AddItem("List", a);
        f.AddItem(st);
    })));
    const auto describe = [](const IRpcResultRef& r) {
        if (r->IsError()) return "error " + std::to_string(r->GetErrorCode());
        const IRpcStructRef st = r->GetAsStruct();
        return st->GetKeys("Name")->GetAsString() + "/" +
               std::to_string(st->GetKeys("Count")->GetAsInteger()) + "/" +
               st->GetKeys("List")->GetAsArray()->GetItems(1)->GetAsBase64Str();
    };
    EXPECT_EQ(describe(Caller.Execute(Call("Get", 1), 10)), "Ada & <Charles>/12/hi");
    const std::string file = Caller.CacheFileName(Call("Get", 1)->GetRequestXML());
    const std::string whole = test::ReadFile(file);
    const size_t rootEnd = whole.rfind("</methodResponse>") + 17;
    size_t requests = 1, served = 0;
    for (size_t len = 0; len < whole.size(); ++len) {
        test::WriteFile(file, whole.substr(0, len));
        EXPECT_EQ(describe(Caller.Execute(Call("Get", 1), 10)), "Ada & <Charles>/12/hi") << len;
        if (len >= rootEnd) {
            ++served;
        } else {
            ++requests;
            EXPECT_EQ(test::ReadFile(file), whole) << len;
        }
        EXPECT_EQ(Server.RequestCount(), requests) << len;
    }
    EXPECT_EQ(served, whole.size() - rootEnd);
}

// A cache that cannot be used never fails the call: it goes on uncached.
TEST_F(CacheTest, AFileThatCannotBeReadOrParsedIsPassedOver) {
    const IRpcFunctionRef f = Call("Get", 1);
    const std::string file = Caller.CacheFileName(f->GetRequestXML());
    // A directory in the file's place: neither read nor replaced.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(Caller.Execute(f, 10)->GetAsInteger(), 1);
    EXPECT_EQ(f->Count(), 0);
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 1);
    EXPECT_EQ(Server.RequestCount(), 2u);
    ASSERT_EQ(rmdir(file.c_str()), 0);
    // A torn file whose text raises in the parser: asked again, and replaced.
    test::WriteFile(file,
                    "<?xml version=\"1.0\"?><methodResponse><params><param><value>"
                    "<int>torn");
    Server.SetAnswer(IntAnswer(3));
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 3);
    EXPECT_EQ(Server.RequestCount(), 3u);
    EXPECT_EQ(test::ReadFile(file), test::ResponseXml([](TRpcFunction& r) { r.AddItem(3); }));
}

TEST_F(CacheTest, WorksInAFolderWhoseNameIsNotAscii) {
    const std::string folder = Tmp.File("\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1-\xE6\x97\xA5");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const test::TScopedEnv env("TMPDIR", folder);
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 1);
    Server.SetAnswer(IntAnswer(2));
    EXPECT_EQ(Caller.Execute(Call("Get", 1), 10)->GetAsInteger(), 1);
    EXPECT_EQ(Server.RequestCount(), 1u);
    EXPECT_EQ(test::ListDir(GetTempDir()).size(), 1u);
    EXPECT_EQ(GetTempDir().rfind(folder + "/", 0), 0u);
}

TEST_F(CacheTest, AFolderThatCannotBeUsedLeavesEveryCallUncached) {
    // The private folder's name taken by a file, by a folder open to others,
    // by a link to a folder of ours: each call goes to the server.
    const std::string dir = CacheDir.substr(0, CacheDir.size() - 1);
    const std::string other = Tmp.File("elsewhere");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    const std::function<void()> spoil[] = {
        [&] { test::WriteFile(dir, "x"); },
        [&] {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        },
        [&] { ASSERT_EQ(symlink(other.c_str(), dir.c_str()), 0); },
    };
    size_t posts = 0;
    for (const auto& make : spoil) {
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        make();
        EXPECT_THROW(GetTempDir(), EFileError);
        for (int i = 0; i < 2; ++i) {
            const IRpcFunctionRef f = Call("Get", 1);
            EXPECT_EQ(Caller.Execute(f, 10)->GetAsInteger(), 1);
            EXPECT_EQ(f->Count(), 0);
            EXPECT_EQ(Server.RequestCount(), ++posts);
        }
        EXPECT_TRUE(test::ListDir(other).empty());
    }
}

TEST_F(CacheTest, NoFileIsWrittenWhenTheCallFails) {
    Server.SetAnswer(HttpAnswer("", 503, "Service Unavailable"));
    const IRpcFunctionRef f = Call("Get", 1);
    EXPECT_THROW(Caller.Execute(f, 10), EHttpError);
    Server.SetAnswer(
        HttpAnswer("<?xml?><methodResponse><params><param><value><double>1,2,3"
                   "</double></value></param></params></methodResponse>"));
    EXPECT_THROW(Caller.Execute(f, 10), EConvertError);
    EXPECT_EQ(f->GetObjectMethod(), "Get");
    EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(CacheTest, DeleteOldCacheRemovesOnlyExpiredCacheFiles) {
    const auto make = [&](const char* name, int64_t ageSeconds) {
        test::WriteFile(CacheDir + name, "x");
        test::SetFileAge(CacheDir + name, ageSeconds);
    };
    make("fresh.csh", 60);
    make("old.csh", 2 * 3600);
    make("old.txt", 2 * 3600);
    make("old.csh.bak", 2 * 3600);
    make(".csh", 2 * 3600);
    // A pipe is dated and deleted like a file; opening it must not wait for a writer.
    ASSERT_EQ(mkfifo((CacheDir + "pipe.csh").c_str(), 0600), 0);
    test::SetFileAge(CacheDir + "pipe.csh", 2 * 3600);
    ASSERT_EQ(mkdir((CacheDir + "x.csh").c_str(), 0700), 0);
    test::SetFileAge(CacheDir + "x.csh", 2 * 3600);
    ASSERT_EQ(chmod((CacheDir + "old.csh").c_str(), 0444), 0);  // read-only goes too

    Caller.DeleteOldCache(60);
    EXPECT_EQ(CacheFiles(),
              (std::vector<std::string>{"fresh.csh", "old.csh.bak", "old.txt", "x.csh"}));
    Caller.DeleteOldCache(0);
    EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"old.csh.bak", "old.txt", "x.csh"}));
}

// A writer killed half-way leaves "<name>.csh.XXXXXX" behind: such files go
// once older than the lifetime (and a minute at least), unless a writer still
// holds one (it locks the file from creating it until the rename).
TEST_F(CacheTest, DeleteOldCacheRemovesLeftoverTemporaryFilesNoWriterHolds) {
    const auto make = [&](const char* name, int64_t ageSeconds) {
        test::WriteFile(CacheDir + name, "<?xml");
        test::SetFileAge(CacheDir + name, ageSeconds);
    };
    make("A1.csh.Ab12Cd", 2 * 3600);  // left by a killed writer
    make("A2.csh.Ab12Ce", 20 * 60);   // younger than the lifetime
    make("A3.csh.Ab12Cf", 2 * 3600);  // a live writer holds it
    make("A4.csh.Ab12C", 2 * 3600);   // not the form of a temporary file
    make("A5.csh.Ab12C-", 2 * 3600);
    make("A6.csh.Ab12Cg", 20);  // fresh, even with lifetime 0
    const int held = open((CacheDir + "A3.csh.Ab12Cf").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    Caller.DeleteOldCache(60);
    EXPECT_EQ(CacheFiles(),
              (std::vector<std::string>{"A2.csh.Ab12Ce", "A3.csh.Ab12Cf", "A4.csh.Ab12C",
                                        "A5.csh.Ab12C-", "A6.csh.Ab12Cg"}));
    Caller.DeleteOldCache(0);
    EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"A3.csh.Ab12Cf", "A4.csh.Ab12C",
                                                      "A5.csh.Ab12C-", "A6.csh.Ab12Cg"}));
    close(held);  // the writer is gone: its file may go now
    Caller.DeleteOldCache(0);
    EXPECT_EQ(CacheFiles(),
              (std::vector<std::string>{"A4.csh.Ab12C", "A5.csh.Ab12C-", "A6.csh.Ab12Cg"}));
}

}  // namespace
}  // namespace vlx

namespace vlx {
namespace {

// Callers on several threads rewrite one cache file over and over (a
// negative lifetime makes every file expired) while readers open it: each
// reader sees a whole answer, never a torn one.
TEST(CacheConcurrency, ReadersNeverSeeHalfAFile) {
    test::TTempDir tmp;
    test::TScopedEnv env("TMPDIR", tmp.Path());
    test::TLoopbackServer server;
    const std::string big(256 * 1024, 'z');
    server.Register("Big", [&big](TConnectionThread*, const std::string&, TRpcResultList&,
                                  TRpcFunction& out) { out.AddItem(std::string_view(big)); });
    const int32_t port = server.Start();
    const auto call = [] {
        IRpcFunctionRef f(new TRpcFunction);
        f->SetObjectMethod("Big");
        return f;
    };
    TRpcCaller probe;
    probe.HostName = "127.0.0.1";
    probe.HostPort = port;
    const std::string file = probe.CacheFileName(call()->GetRequestXML());
    const std::string whole = test::ResponseXml([&big](TRpcFunction& f) { f.AddItem(big); });

    std::atomic<int> writersLeft{4};
    std::atomic<int> torn{0}, seen{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&] {
            TRpcCaller caller;
            caller.HostName = "127.0.0.1";
            caller.HostPort = port;
            for (int i = 0; i < 15; ++i)
                if (caller.Execute(call(), -1)->GetAsString().size() != big.size()) ++torn;
            --writersLeft;
        });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            // Read until the writers are done (bounded by a deadline, not by a
            // count: under a slow sanitizer a count can run out before the
            // first file exists).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (writersLeft > 0 && std::chrono::steady_clock::now() < deadline) {
                std::string content;
                try {
                    content = test::ReadFile(file);
                } catch (const std::exception&) {
                    continue;  // not written yet
                }
                ++seen;
                if (content != whole) ++torn;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(test::ListDir(GetTempDir()).size(), 1u);  // no temporary file left
}

}  // namespace
}  // namespace vlx
