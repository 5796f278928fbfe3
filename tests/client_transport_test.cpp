// The caller through real peers: a forwarding proxy in Python (with and
// without proxy authentication) and Python's XML-RPC server over TLS with a
// throwaway CA made by the openssl command.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/client_support.h"
#include "support/client_values.h"
#include "support/server_fixture.h"
#include "xmlrpc/XmlRpcClient.h"

namespace vlx {
namespace {

// Builds the call object that the tests hand straight to Execute. With text left null no parameter
// is added, which is how whoami and tlsversion are called.
IRpcFunctionRef Call(const char* method, const char* text = nullptr) {
    IRpcFunctionRef f(new TRpcFunction);
    f->SetObjectMethod(method);
    if (text != nullptr) f->AddItem(text);
    return f;
}

// Sets up a backend and a caller aimed at it through a proxy on the same host. ProxyPort is left
// to the tests, since a proxy's port is known only once its peer has started.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Backend.Register("echo", test::EchoMethod);
        Caller.HostName = "127.0.0.1";
        // Start yields the port the caller must use, so it has to run before the caller is
        // complete, and here it follows the registration of echo.
        Caller.HostPort = Backend.Start();
        Caller.EndPoint = "/RPC2";
        Caller.ProxyName = "127.0.0.1";
    }
    test::TLoopbackServer Backend;
    TRpcCaller Caller;
};

TEST_F(ProxyTest, CallsGoThroughANamedProxy) {
    test::TPythonPeer proxy({"proxy"});
    Caller.ProxyPort = proxy.Port();
    Caller.ProxyUserName = "u";  // not sent: ProxyBasicAuth is off
    Caller.ProxyPassword = "p";
    EXPECT_EQ(Caller.Execute(Call("echo", "via proxy"))->GetAsString(), "via proxy");
    // The last field of the proxy's line is where credentials would show. The "-" proves that
    // setting a user name and password alone sends nothing.
    EXPECT_EQ(proxy.ReadLine(),
              "PROXY POST http://127.0.0.1:" + std::to_string(Caller.HostPort) + "/RPC2 -");
}

TEST_F(ProxyTest, ProxyBasicAuthSendsTheProxyCredentials) {
    test::TPythonPeer proxy({"proxy", "Aladdin:open sesame"});
    Caller.ProxyPort = proxy.Port();
    Caller.ProxyUserName = "Aladdin";
    Caller.ProxyPassword = "open sesame";

    try {
        Caller.Execute(Call("echo", "x"));
        // Reached only if Execute did not throw.
        ADD_FAILURE() << "the proxy let an unauthenticated call through";
    } catch (const EHttpError& e) {
        EXPECT_EQ(e.StatusCode(), 407);
        EXPECT_NE(std::string(e.what()).find("407 Proxy Authentication Required"),
                  std::string::npos)
            << e.what();
    }
    // The refused call also left a line at the proxy. It must be read here, or the ReadLine after
    // the authorised call would return this one instead.
    EXPECT_EQ(proxy.ReadLine().value_or("").substr(0, 11), "PROXY POST ");

    Caller.ProxyBasicAuth = true;
    EXPECT_EQ(Caller.Execute(Call("echo", "authorised"))->GetAsString(), "authorised");
    const std::string line = proxy.ReadLine().value_or("");
    // The encoded credentials contain no space, so the last space is the one after "Basic". Five
    // characters back from it is the "B", where the comparison starts.
    EXPECT_EQ(line.substr(line.rfind(' ') - 5), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    // ProxyBasicAuth is still on, so credentials are sent but do not match. This shows that the
    // proxy checks their value and not just their presence.
    Caller.ProxyPassword = "wrong";
    EXPECT_THROW(Caller.Execute(Call("echo", "x")), EHttpError);
}

// The certificates are made once and shared by the suite, while the caller is new for each test.
// StartServer must run first, as it points the caller at the peer.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Certs = new test::TTempDir;
        std::string output;
        ASSERT_EQ(test::RunPythonPeer({"mkcerts", Certs->Path()}, output), 0) << output;
    }
    static void TearDownTestSuite() { delete Certs; }

    static std::string File(const char* name) { return Certs->File(name); }
    // Starts a TLS peer, aims Caller at it and gives the peer to the test, which keeps it in a
    // local for its whole length. SSLRootCertFile is not set here, so the tests choose which roots
    // to trust.
    std::unique_ptr<test::TPythonPeer> StartServer(bool requireClientCert) {
        std::vector<std::string> args = {"tls", File("server.pem"), File("server.key")};
        // The extra CA argument makes the server demand a client certificate.
        if (requireClientCert) args.push_back(File("ca.pem"));
        auto server = std::make_unique<test::TPythonPeer>(args);
        Caller.HostName = "127.0.0.1";
        Caller.HostPort = server->Port();
        Caller.EndPoint = "/RPC2";
        Caller.SSLEnabled = true;
        return server;
    }

    static test::TTempDir* Certs;
    TRpcCaller Caller;
};
test::TTempDir* TlsTest::Certs = nullptr;

TEST_F(TlsTest, TheServerIsVerifiedAgainstTheGivenRoots) {
    const auto server = StartServer(false);
    // The system's roots do not know the throwaway CA.
    try {
        Caller.Execute(Call("echo", "x"));
        ADD_FAILURE() << "an unknown CA was accepted";
    } catch (const EHttpError& e) {
        // Checking the text keeps an unrelated EHttpError, such as a refused connection, from
        // passing as a verification failure.
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    Caller.SSLRootCertFile = File("ca.pem");
    const struct {
        TSSLVersion Version;
        const char* Protocol;
    } versions[] = {{TSSLVersion::svNegotiate, "TLSv1.3"},
                    {TSSLVersion::svTLSv1_2, "TLSv1.2"},
                    {TSSLVersion::svTLSv1_3, "TLSv1.3"}};
    // A kept-alive caller gets the version asked for too: a change of it
    // makes a new connection.
    for (const bool keepAlive : {false, true})
        for (const auto& v : versions) {
            // With KeepAlive on, a reused connection would show up here: the second row would
            // still report TLSv1.3 from the first, and the third would report TLSv1.2.
            Caller.KeepAlive = keepAlive;
            Caller.SSLVersion = v.Version;
            EXPECT_EQ(Caller.Execute(Call("echo", "over TLS"))->GetAsString(), "over TLS");
            EXPECT_EQ(Caller.Execute(Call("tlsversion"))->GetAsString(), v.Protocol);
        }
    EXPECT_EQ(Caller.Execute(Call("whoami"))->GetAsString(), "-");  // no client certificate

    // A root file that is not the issuer fails the same way.
    Caller.SSLRootCertFile = File("client.pem");
    // KeepAlive is still true from the loop, so this also shows that a changed root file is not
    // passed over by reusing the open connection.
    EXPECT_THROW(Caller.Execute(Call("echo", "x")), EHttpError);
}

TEST_F(TlsTest, TheClientCertificateIsPresentedWhenSet) {
    const auto server = StartServer(true);
    Caller.SSLRootCertFile = File("ca.pem");
    // The root is already right, so the missing client certificate is what makes this call fail.
    EXPECT_THROW(Caller.Execute(Call("whoami")), EHttpError);
    Caller.SSLCertFile = File("client.pem");
    Caller.SSLKeyFile = File("client.key");
    EXPECT_EQ(Caller.Execute(Call("whoami"))->GetAsString(), "vlx test client");
}

}  // namespace
}  // namespace vlx
