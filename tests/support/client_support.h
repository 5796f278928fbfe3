// Fixtures of the client tests: a temporary directory, an environment
// variable set for one scope, a loopback HTTP server that records each request
// and answers with canned bytes, and Python peers run as child processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vlx::test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }
    // Path() + "/" + name.
    std::string File(std::string_view name) const;

private:
    std::string FPath;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of
// the scope, then restores the earlier state.
class TScopedEnv {
public:
    TScopedEnv(const char* name, std::optional<std::string> value);
    ~TScopedEnv();
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string FName;
    std::optional<std::string> FOld;
};

void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);
// Sets the file's modification (and access) time to now minus ageSeconds.
void SetFileAge(const std::string& path, int64_t ageSeconds);
// The names in a directory (without . and ..), sorted.
std::vector<std::string> ListDir(const std::string& path);

// A complete HTTP/1.1 answer: status line, Content-Type text/xml,
// Content-Length, Connection close, then the body.
std::string HttpAnswer(std::string_view body, int status = 200, std::string_view reason = "OK");

// Parts of a recorded request: the request line, a header's value (name
// compared ignoring case; nullopt when absent), the body.
std::string RequestLine(std::string_view request);
std::optional<std::string> Header(std::string_view request, std::string_view name);
std::string Body(std::string_view request);

// A loopback HTTP server on an ephemeral port of 127.0.0.1. Each connection
// carries one request; the server records its bytes and sends the current
// answer. It stops and joins in its destructor; reads and writes give up
// after a few seconds, so a silent client cannot hang it.
class TRecordingServer {
public:
    explicit TRecordingServer(std::string answer = HttpAnswer(""));
    ~TRecordingServer();
    TRecordingServer(const TRecordingServer&) = delete;
    TRecordingServer& operator=(const TRecordingServer&) = delete;

    int Port() const { return FPort; }
    void SetAnswer(std::string answer);
    std::vector<std::string> Requests() const;
    size_t RequestCount() const;
    std::string LastRequest() const;

private:
    void Run();
    void Serve(int fd);
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;
    std::string FAnswer;
    std::vector<std::string> FRequests;
    std::thread FThread;
};

// A loopback HTTP server on an ephemeral port of 127.0.0.1 whose every
// connection is handled by a script: the handler gets the socket and the
// connection's number (0, 1, ...) and uses the helpers below to read
// requests, answer, keep silent or close. Connections are served one after
// the other on one thread. The destructor stops the server (every helper
// returns early then) and joins it.
class TScriptedServer {
public:
    using THandler = std::function<void(TScriptedServer& server, int fd, int connection)>;
    explicit TScriptedServer(THandler handler);
    ~TScriptedServer();
    TScriptedServer(const TScriptedServer&) = delete;
    TScriptedServer& operator=(const TScriptedServer&) = delete;

    int Port() const { return FPort; }
    // The next whole request on fd (head and Content-Length body), recorded;
    // nullopt when the peer closed or the server is stopping.
    std::optional<std::string> ReadRequest(int fd);
    // Sends all the bytes; false when the peer is gone.
    bool Send(int fd, std::string_view bytes);
    // Waits, silent, until the peer closes or the server stops.
    void Hold(int fd);
    // Waits ms milliseconds (less when the server stops).
    void Pause(int ms);
    // Every request read so far, in order, with the number of its connection.
    std::vector<std::pair<int, std::string>> Requests() const;
    // Connections accepted so far.
    int Connections() const { return FConnections; }

private:
    void Run();
    THandler FHandler;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    mutable std::mutex FLock;
    std::vector<std::pair<int, std::string>> FRequests;
    std::thread FThread;
};

// An HTTP/1.1 answer like HttpAnswer's, but without "Connection: close":
// the connection stays open for the next request.
std::string KeptAliveAnswer(std::string_view body);

// tests/support/client_peer.py run with python3 as a child process. A server
// mode prints "PORT <n>" first; the constructor waits for it (up to 30 s).
// The peer exits when its standard input closes: the destructor closes it,
// waits a bounded time and kills the child (by its pid) if it is still there.
class TPythonPeer {
public:
    explicit TPythonPeer(const std::vector<std::string>& args);
    ~TPythonPeer();
    TPythonPeer(const TPythonPeer&) = delete;
    TPythonPeer& operator=(const TPythonPeer&) = delete;

    int Port() const { return FPort; }
    // The next line the peer printed (without its line break), waiting up to
    // timeoutMs; nullopt on timeout or end of output.
    std::optional<std::string> ReadLine(int timeoutMs = 10000);

private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    int FPort = 0;
    std::string FBuffer;
};

// Runs tests/support/client_peer.py to its end (bounded by timeoutSeconds,
// killed beyond it); returns its exit status (-1 when killed) and fills
// output with what it printed on standard output and standard error.
int RunPythonPeer(const std::vector<std::string>& args, std::string& output,
                  int timeoutSeconds = 120);

}  // namespace vlx::test
