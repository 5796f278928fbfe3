// vlx_echo_server [--port N] [--lifetime SECONDS] [--help]
//
// Serves, with introspection on:
//   echo(values...)          answers one value: the parameter as it came for
//                            one parameter, an array of the parameters for
//                            none or several
//   fault(int code, string)  answers the fault with that code and text
//   raise(string)            raises an error with that text (fault 999)
//   GetCount(struct)         the typical bridge call: a struct holding
//                            VLXMLRPCKey, answered with a struct of three
//                            strings (fault 42 when the key is missing)
// Prints "PORT <n>" on stdout once it listens (port 0, the default, lets the
// system choose), then runs until SIGINT or SIGTERM, or for --lifetime
// seconds (default 600), and switches off letting running calls finish.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "xmlrpc/RPCServer.h"

namespace {

using namespace vlx;

constexpr const char* kUsage =
    "usage: vlx_echo_server [--port N] [--lifetime SECONDS]\n"
    "\n"
    "An XML-RPC server on the toolkit's server component, introspection on.\n"
    "\n"
    "  echo(values...)          answers one value: the parameter itself for one\n"
    "                           parameter, an array of the parameters, in order,\n"
    "                           for none or several\n"
    "  fault(int code, string)  answers the fault with that code and text\n"
    "  raise(string)            raises an error with that text (fault 999)\n"
    "  GetCount(struct)         answers a struct of three strings when the struct\n"
    "                           holds VLXMLRPCKey, else fault 42\n"
    "\n"
    "  --port N            the port to listen on (0, the default: the system\n"
    "                      chooses); \"PORT <n>\" is printed once it listens\n"
    "  --lifetime SECONDS  stop after this long (default 600); SIGINT and\n"
    "                      SIGTERM stop it earlier\n";

void CopyInto(IRpcCustomArray& out, const TRpcResult& item) {
    switch (item.GetDataType()) {
        case dtInteger:
            out.AddItem(item.GetAsInteger());
            break;
        case dtBoolean:
            out.AddItem(item.GetAsBoolean());
            break;
        case dtFloat:
            out.AddItem(item.GetAsFloat());
            break;
        case dtString:
            out.AddItem(std::string_view(item.GetAsString()));
            break;
        case dtDateTime:
            out.AddItemDateTime(item.GetAsDateTime());
            break;
        case dtBase64:
            out.AddItemBase64Raw(item.GetAsBase64Raw());
            break;
        case dtStruct:
            out.AddItem(item.GetAsStruct());
            break;
        case dtArray:
            out.AddItem(item.GetAsArray());
            break;
        default:
            break;
    }
}

// A response carries one value: several parameters come back as one array.
void Echo(TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& r) {
    if (list.Count() == 1) {
        CopyInto(r, *list[0]);
        return;
    }
    const IRpcArrayRef all(new TRpcArray);
    for (int32_t i = 0; i < list.Count(); ++i) CopyInto(*all, *list[i]);
    r.AddItem(all);
}

void Fault(TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& r) {
    r.SetError(list[0]->GetAsInteger(), list[1]->GetAsString());
}

void Raise(TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction&) {
    throw Exception(list[0]->GetAsString());
}

void GetCount(TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& r) {
    const IRpcStructRef params = list[0]->GetAsStruct();
    if (!params->KeyExists("VLXMLRPCKey")) {
        r.SetError(42, "Invalid access key");
        return;
    }
    const TRef<TRpcStruct> answer(new TRpcStruct);
    answer->AddItem("Count", "1250");
    answer->AddItem("Database", "badges");
    answer->AddItem("Status", "ready");
    r.AddItem(IRpcStructRef(answer.get()));
}

}  // namespace

int main(int argc, char** argv) {
    int32_t port = 0;
    long lifetime = 600;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--lifetime") == 0)
            lifetime = std::atol(argv[i + 1]);
    }
    // Block the stop signals before the listener's threads exist, so that
    // only the wait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    TRPCServer server(nullptr);
    server.setAndRegisterHandler("echo", Echo, "any (any...)",
                                 "Returns its one parameter, or an array of its parameters");
    server.setAndRegisterHandler("fault", Fault, "fault (int code, string text)",
                                 "Answers the fault given");
    server.setAndRegisterHandler("raise", Raise, "fault (string text)",
                                 "Raises an error with the text given");
    server.setAndRegisterHandler("GetCount", GetCount, "struct (struct key)",
                                 "Returns a struct of three strings");
    server.setPort(port);
    server.setIntrospection(true);
    try {
        server.setActive(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vlx_echo_server: %s\n", e.what());
        return 1;
    }
    std::printf("PORT %d\n", server.GetServer().GetBoundPort());
    std::fflush(stdout);
    // Wait for a stop signal or the end of the lifetime; an interruption
    // (a debugger attaching, for one) waits on for the time left.
    const time_t deadline = std::time(nullptr) + lifetime;
    for (;;) {
        const time_t left = deadline - std::time(nullptr);
        if (left <= 0) break;
        const timespec limit{left, 0};
        if (sigtimedwait(&stop, nullptr, &limit) >= 0 || errno != EINTR) break;
    }
    server.setActive(false);
    return 0;
}
