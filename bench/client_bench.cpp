// Client speed over loopback, measured beside Python's xmlrpc.client in the
// same run: calls per second of the typical call (a methodCall whose one
// parameter is a struct holding VLXMLRPCKey) against our own server, with a
// connection per call and with one kept-alive connection, and the
// cost of a cache hit (digest, stat, read, parse) for a 1 KB and a 1 MB
// answer beside the same call answered over HTTP.
//
// The Python figures come from one child process making the calls in a loop
// and timing them itself (manual time), once over one kept-alive connection
// and once with a connection per call as ours makes; a bare-socket loop gives
// the floor of any client that connects once per call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "xmlrpc/RPCClient.h"
#include "xmlrpc/RPCServer.h"
#include "xmlrpc/XmlRpcClient.h"

namespace {

using namespace vlx;

constexpr const char* kKey = "VLX0123456789ABCDEFGH";

// Our server with GetCount (answers a struct of string members, as the
// host's queries do) and Blob (answers a string of the requested size).
class TBenchServer {
public:
    TBenchServer() {
        FServer.setAndRegisterHandler(
            "GetCount",
            [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
                const IRpcStructRef params = list[0]->GetAsStruct();
                if (params->GetKeys("VLXMLRPCKey")->GetAsString() != kKey) {
                    out.SetError(42, "Access denied");
                    return;
                }
                IRpcStructRef r(new TRpcStruct);
                r->AddItem("Count", "1234");
                out.AddItem(r);
            },
            "struct (struct)", "The record count");
        FServer.setAndRegisterHandler(
            "Blob",
            [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
                out.AddItem(std::string_view(std::string(
                    static_cast<size_t>(list[0]->GetAsStruct()->GetKeys("Size")->GetAsInteger()),
                    'x')));
            },
            "string (struct)", "A text of the given size");
        FServer.setPort(0);
        FServer.setActive(true);
    }
    ~TBenchServer() { FServer.setActive(false); }
    int32_t Port() const { return FServer.GetServer().GetBoundPort(); }

private:
    TRPCServer FServer{nullptr};
};

TBenchServer& Server() {
    static TBenchServer server;
    return server;
}

void TypicalCall(benchmark::State& state, bool keepAlive) {
    TRPCClient client;
    client.setHostName("127.0.0.1");
    client.setHostPort(Server().Port());
    client.setEndPoint("/RPC2");
    client.setKeepAlive(keepAlive);
    for (auto _ : state) {
        IRpcStructRef params(new TRpcStruct);
        params->AddItem("VLXMLRPCKey", kKey);
        client.setMethodName("GetCount");
        client.addParam(params);
        if (client.Execute()) {
            state.SkipWithError("the call failed");
            break;
        }
    }
    if (keepAlive && client.getCaller().ConnectionsOpened() != 1)
        state.SkipWithError("the connection was not kept");
    state.SetItemsProcessed(state.iterations());
}
// A new connection per call (the default), and one kept-alive connection.
// Loopback latency depends on where the scheduler puts the two threads (a
// wake-up on another, idle core costs tens of microseconds), so each runs
// five times and the median is the figure.
void BM_TypicalCall_TRPCClient(benchmark::State& state) {
    TypicalCall(state, false);
}
void BM_TypicalCall_TRPCClientKeepAlive(benchmark::State& state) {
    TypicalCall(state, true);
}
BENCHMARK(BM_TypicalCall_TRPCClient)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TypicalCall_TRPCClientKeepAlive)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// With "keep" one proxy serves every call (its connection is kept alive);
// with "fresh" each call makes its own proxy and so its own connection, as
// our client does.
const char* kPythonClient = R"(
import sys, time, xmlrpc.client
port, count, key, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
url = "http://127.0.0.1:%d/RPC2" % port
proxy = xmlrpc.client.ServerProxy(url)
proxy.GetCount({"VLXMLRPCKey": key})
start = time.perf_counter()
for _ in range(count):
    if mode == "fresh":
        with xmlrpc.client.ServerProxy(url) as p:
            p.GetCount({"VLXMLRPCKey": key})
    else:
        proxy.GetCount({"VLXMLRPCKey": key})
print(time.perf_counter() - start)
)";

void PythonClient(benchmark::State& state, const char* mode) {
    const int count = 2000;
    const std::string script = std::filesystem::temp_directory_path() /
                               ("vlx_client_bench_" + std::to_string(getpid()) + ".py");
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fputs(kPythonClient, f);
        std::fclose(f);
    }
    const std::string command = "python3 " + script + " " + std::to_string(Server().Port()) + " " +
                                std::to_string(count) + " " + kKey + " " + mode;
    for (auto _ : state) {
        FILE* p = popen(command.c_str(), "r");
        double seconds = 0;
        if (p == nullptr || std::fscanf(p, "%lf", &seconds) != 1 || seconds <= 0) {
            if (p != nullptr) pclose(p);
            state.SkipWithError("python3 did not report a time");
            break;
        }
        pclose(p);
        state.SetIterationTime(seconds / count);
    }
    std::remove(script.c_str());
    state.SetItemsProcessed(state.iterations());
}
void BM_TypicalCall_PythonClientKeepAlive(benchmark::State& state) {
    PythonClient(state, "keep");
}
void BM_TypicalCall_PythonClientFreshConnection(benchmark::State& state) {
    PythonClient(state, "fresh");
}
// Each iteration is one Python run of `count` calls, reported per call; five
// runs, the median the figure, as for ours.
BENCHMARK(BM_TypicalCall_PythonClientKeepAlive)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TypicalCall_PythonClientFreshConnection)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The floor of any client that opens a connection per call: the same request
// bytes, prepared once, over a bare socket (connect, send, read to the end,
// close), nothing built or parsed.
void BM_TypicalCall_BareSocketFloor(benchmark::State& state) {
    const TRef<TRpcFunction> f(new TRpcFunction);
    f->SetObjectMethod("GetCount");
    IRpcStructRef params(new TRpcStruct);
    params->AddItem("VLXMLRPCKey", kKey);
    f->AddItem(params);
    const std::string body = f->GetRequestXML();
    const std::string request =
        "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
        "Content-Type: text/xml\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(Server().Port()));
    char buffer[16384];
    for (auto _ : state) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t got = 0;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size()))
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                got += static_cast<size_t>(n);
        close(fd);
        if (got == 0) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypicalCall_BareSocketFloor)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

// The Blob call of the given answer size, through the cache (a hit every time
// after the first) or over HTTP.
void CallBlob(benchmark::State& state, bool cached) {
    TRpcCaller caller;
    caller.HostName = "127.0.0.1";
    caller.HostPort = Server().Port();
    caller.EndPoint = "/RPC2";
    const int32_t size = static_cast<int32_t>(state.range(0));
    const auto call = [&] {
        IRpcFunctionRef f(new TRpcFunction);
        f->SetObjectMethod("Blob");
        IRpcStructRef params(new TRpcStruct);
        params->AddItem("Size", size);
        f->AddItem(params);
        return cached ? caller.Execute(f, 60) : caller.Execute(f);
    };
    if (call()->GetAsString().size() != static_cast<size_t>(size)) {
        state.SkipWithError("wrong answer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(call());
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_Blob_CacheHit(benchmark::State& state) {
    CallBlob(state, true);
}
void BM_Blob_Http(benchmark::State& state) {
    CallBlob(state, false);
}
BENCHMARK(BM_Blob_CacheHit)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Blob_Http)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The cache of this run lives in a directory of its own, removed at the end.
    char base[] = "/tmp/vlx-client-bench-XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    setenv("TMPDIR", base, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return 0;
}
