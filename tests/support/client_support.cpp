/*
 * Gives HTTP client tests real endpoints to talk to: loopback servers that each run on their own
 * thread, and Python child processes reached through pipes, next to helpers for files, environment
 * variables and HTTP text. Both server classes listen before their thread starts, so a client may
 * connect as soon as the constructor returns. Their Run loops poll in 50 ms slices to notice
 * FStop, and recorded requests are shared with the test under FLock. Stopping has a fixed order:
 * set FStop, join the thread, close the listening socket.
 */
#include "support/client_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/SysUtils.h"

extern char** environ;

namespace vlx::test {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite the
// value.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string PeerScript() {
    return std::string(VLXMLRPC_SOURCE_DIR) + "/tests/support/client_peer.py";
}

// Starts python3 with the peer script and args; the child's stdin reads from
// *in (when not null) and its stdout (and stderr when mergeErr) writes to
// *out.
pid_t Spawn(const std::vector<std::string>& args, int* in, int* out, bool mergeErr) {
    int inPipe[2] = {-1, -1}, outPipe[2];
    // O_CLOEXEC closes the original pipe ends in the child, while the dup2 copies at 0, 1 and 2
    // survive the exec. If the child kept the write end of its own stdin pipe, it would never see
    // end of input.
    if (in != nullptr && pipe2(inPipe, O_CLOEXEC) != 0) Fail("pipe");
    if (pipe2(outPipe, O_CLOEXEC) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in != nullptr) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (mergeErr) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    // -u turns off Python's output buffering; otherwise a short line printed to a pipe could sit
    // in the child while the parent waits for it.
    std::vector<std::string> argv = {"python3", "-u", PeerScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer into argv's strings, so argv must stay unchanged until the spawn call
    // has returned.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. While it still held a write end of the output pipe,
    // reading that pipe would never reach end of file.
    if (in != nullptr) close(inPipe[0]);
    close(outPipe[1]);
    if (rc != 0) {
        // posix_spawnp returns its error number instead of setting errno, which Fail reads.
        errno = rc;
        Fail("posix_spawnp python3");
    }
    if (in != nullptr) *in = inPipe[1];
    *out = outPipe[0];
    return pid;
}

// Waits for the child up to timeoutMs, then kills it; returns its exit
// status or -1 when it had to be killed.
int Reap(pid_t pid, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A child ended by a signal of its own also yields -1, so -1 doesn't prove that the
        // timeout was reached.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // SIGKILL can't be ignored, so this blocking wait ends soon; it collects the child, which
    // would otherwise remain a zombie.
    waitpid(pid, &status, 0);
    return -1;
}

// A socket listening on 127.0.0.1 at a free port, which it sets.
int ListenOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname below
    // reads back the choice.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
    if (listen(fd, 64) != 0) Fail("listen");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// --- Files -------------------------------------------------------------------

TTempDir::TTempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/vlx-client-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("mkdtemp");
    FPath = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // Gives the owner full access to the top directory again, in case a test took it away, since
    // entries can't be removed from a directory without write permission. The error_code overloads
    // report failures without throwing out of the destructor.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FPath, ec);
}

std::string TTempDir::File(std::string_view name) const {
    return FPath + "/" + std::string(name);
}

TScopedEnv::TScopedEnv(const char* name, std::optional<std::string> value) : FName(name) {
    // Copies the old value, because setenv and unsetenv may invalidate the pointer from getenv. A
    // variable that was set but empty is restored as empty, not removed.
    if (const char* old = std::getenv(name)) FOld = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

TScopedEnv::~TScopedEnv() {
    if (FOld)
        setenv(FName.c_str(), FOld->c_str(), 1);
    else
        unsetenv(FName.c_str());
}

void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // For an empty file this insertion sets the fail bit of s, yet str() still returns the empty
    // string, so an empty file is no error.
    s << f.rdbuf();
    return s.str();
}

void SetFileAge(const std::string& path, int64_t ageSeconds) {
    struct timespec now;
    // File times are wall-clock times, hence CLOCK_REALTIME. A negative ageSeconds gives a time in
    // the future.
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    times[0].tv_sec -= ageSeconds;
    times[1].tv_sec -= ageSeconds;
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) Fail("utimensat " + path);
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

// --- HTTP text ---------------------------------------------------------------

std::string HttpAnswer(std::string_view body, int status, std::string_view reason) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

std::string RequestLine(std::string_view request) {
    // Without a line break find gives npos, and the whole text is returned.
    return std::string(request.substr(0, request.find("\r\n")));
}

std::optional<std::string> Header(std::string_view request, std::string_view name) {
    const size_t end = request.find("\r\n\r\n");
    std::string_view head = request.substr(0, end);
    // pos stands on the line break before the next header, so the request line itself is never
    // matched. In "POST / HTTP/1.1\r\nHost: a\r\n\r\n" it starts at 15, the line from 17 is "Host:
    // a", and the value without its leading space is "a". The first matching header wins.
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        const size_t start = pos + 2;
        const size_t next = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, next == std::string_view::npos ? head.npos : next - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameText(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        pos = next;
    }
    return std::nullopt;
}

std::string Body(std::string_view request) {
    const size_t end = request.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(request.substr(end + 4));
}

// --- Recording server --------------------------------------------------------

TRecordingServer::TRecordingServer(std::string answer) : FAnswer(std::move(answer)) {
    FListen = ListenOnLoopback(FPort);
    // Started in the body, after all members are constructed and FPort is set, so Port() needs no
    // lock.
    FThread = std::thread([this] { Run(); });
}

TRecordingServer::~TRecordingServer() {
    FStop = true;
    // Run still uses FListen until it returns, so the join must come before the close.
    FThread.join();
    close(FListen);
}

void TRecordingServer::SetAnswer(std::string answer) {
    // An answer already copied by Serve is unaffected; the new one applies from the next copy on.
    std::lock_guard<std::mutex> lock(FLock);
    FAnswer = std::move(answer);
}

std::vector<std::string> TRecordingServer::Requests() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
}

size_t TRecordingServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests.size();
}

std::string TRecordingServer::LastRequest() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests.empty() ? std::string() : FRequests.back();
}

void TRecordingServer::Run() {
    while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        close(fd);
    }
}

void TRecordingServer::Serve(int fd) {
    // The 5 seconds limit each single recv or send, not the connection as a whole.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string request;
    char buffer[65536];
    // The total size of the request, unknown until the blank line arrives. With the blank line at
    // offset 96 and Content-Length 20 it becomes 96 + 4 + 20 = 120; without that header the body
    // counts as empty.
    size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // On a close, error or timeout, whatever has arrived, even nothing, is still recorded and
        // answered.
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        if (wanted == std::string::npos) {
            const size_t end = request.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto length = Header(request, "Content-Length");
            wanted = end + 4 + (length ? std::stoul(*length) : 0);
        }
    }
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Recorded before sending, so a client that has its answer finds the request already
        // counted. The answer is copied so that the lock isn't held during the send.
        FRequests.push_back(request);
        answer = FAnswer;
    }
    size_t sent = 0;
    while (sent < answer.size()) {
        // MSG_NOSIGNAL turns a vanished client into an error return; SIGPIPE would by default end
        // the whole test process. A send may take only part of the bytes, hence the loop.
        const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // Let the client read the answer before the socket closes under it.
    pollfd p{fd, POLLIN, 0};
    // Closing a socket with unread input can reset the connection and cost the client its answer.
    // Draining ends at the client's close, after 50 ms of silence or after 100 rounds.
    for (int i = 0; i < 100 && poll(&p, 1, 50) > 0; ++i)
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
}

// --- Scripted server ---------------------------------------------------------

TScriptedServer::TScriptedServer(THandler handler) : FHandler(std::move(handler)) {
    FListen = ListenOnLoopback(FPort);
    FThread = std::thread([this] { Run(); });
}

TScriptedServer::~TScriptedServer() {
    FStop = true;
    FThread.join();
    close(FListen);
}

void TScriptedServer::Run() {
    while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The first connection gets number 0, while Connections() already returns 1 when its
        // handler runs.
        const int connection = FConnections++;
        // The handler borrows fd: Run closes it on return, so returning is how a script ends the
        // connection. An exception leaving the handler would terminate the process, as it runs on
        // the server's thread.
        FHandler(*this, fd, connection);
        close(fd);
    }
}

std::optional<std::string> TScriptedServer::ReadRequest(int fd) {
    // Each call starts empty, so on a kept-alive connection requests are told apart when the
    // client waits for an answer before sending the next.
    std::string request;
    size_t wanted = std::string::npos;
    char buffer[65536];
    while (wanted == std::string::npos || request.size() < wanted) {
        if (FStop) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Unlike in TRecordingServer, a request cut short is dropped and not recorded.
        if (n <= 0) return std::nullopt;
        request.append(buffer, static_cast<size_t>(n));
        if (wanted == std::string::npos) {
            const size_t end = request.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto length = Header(request, "Content-Length");
            wanted = end + 4 + (length ? std::stoul(*length) : 0);
        }
    }
    std::lock_guard<std::mutex> lock(FLock);
    // The connection's number is that of the last accepted one: connections
    // are served one at a time.
    FRequests.emplace_back(FConnections - 1, request);
    return request;
}

bool TScriptedServer::Send(int fd, std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void TScriptedServer::Hold(int fd) {
    char buffer[4096];
    while (!FStop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        // Incoming bytes are discarded; only end of stream or an error ends the wait from the
        // client's side.
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

void TScriptedServer::Pause(int ms) {
    // Sleeps in steps of 10 ms to notice FStop, rounding up: 25 takes three steps, about 30 ms.
    for (int waited = 0; waited < ms && !FStop; waited += 10) usleep(10000);
}

std::vector<std::pair<int, std::string>> TScriptedServer::Requests() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
}

std::string KeptAliveAnswer(std::string_view body) {
    // With the connection left open, Content-Length is what tells the client where the body ends.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// --- Python peers ------------------------------------------------------------

TPythonPeer::TPythonPeer(const std::vector<std::string>& args) {
    FPid = Spawn(args, &FIn, &FOut, false);
    const auto first = ReadLine(30000);
    if (!first || first->rfind("PORT ", 0) != 0) {
        // The destructor doesn't run when a constructor throws, so the child is ended here:
        // closing its stdin asks it to exit, and Reap then collects it.
        close(FIn);
        FIn = -1;
        Reap(FPid, 5000);
        FPid = -1;
        throw std::runtime_error("the Python peer did not start: " + first.value_or("(no output)"));
    }
    FPort = std::stoi(first->substr(5));
}

TPythonPeer::~TPythonPeer() {
    // Closing stdin has to precede Reap, or the child would get no signal to leave and be killed
    // after the full wait. FOut stays open meanwhile, so late output doesn't hit a closed pipe.
    if (FIn >= 0) close(FIn);
    if (FPid > 0) Reap(FPid, 10000);
    if (FOut >= 0) close(FOut);
}

std::optional<std::string> TPythonPeer::ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // One read may bring several lines; the rest stays in FBuffer for later calls. After
        // "a\nb" the call returns "a" and keeps "b", which isn't delivered until its line break
        // arrives.
        const size_t nl = FBuffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = FBuffer.substr(0, nl);
            FBuffer.erase(0, nl + 1);
            return line;
        }
        // The remaining time is worked out anew on each pass, so output trickling in without a
        // line break can't stretch the timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd p{FOut, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = read(FOut, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        FBuffer.append(buffer, static_cast<size_t>(n));
    }
}

int RunPythonPeer(const std::vector<std::string>& args, std::string& output, int timeoutSeconds) {
    int out = -1;
    // The child keeps the caller's stdin, and both its output streams share one pipe, in the order
    // written.
    const pid_t pid = Spawn(args, nullptr, &out, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = read(out, buffer, sizeof buffer);
        if (n <= 0) break;
        // Appends to output without clearing it first. Reading as the child runs also keeps the
        // pipe from filling up and blocking it.
        output.append(buffer, static_cast<size_t>(n));
    }
    close(out);
    // Reached at end of output or on timeout; either way the child has one more second to exit
    // before it is killed.
    return Reap(pid, 1000);
}

}  // namespace vlx::test
