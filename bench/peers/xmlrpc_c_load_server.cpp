// The xmlrpc-c peer of the load benchmark: serves GetCount (one struct with
// VLXMLRPCKey in, a struct of three strings out) on a loopback port that the
// system chooses, printed as "PORT <n>". Configured for a fair comparison:
// 256 connections and no limit on the requests per kept-alive connection
// (the library's defaults are 15 connections and 30 requests each).
// Runs until killed, or for --lifetime seconds (default 600).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/server_abyss.hpp>

namespace {

class GetCount : public xmlrpc_c::method {
public:
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
        const std::map<std::string, xmlrpc_c::value> in = params.getStruct(0);
        if (in.find("VLXMLRPCKey") == in.end())
            throw xmlrpc_c::fault("Invalid access key", static_cast<xmlrpc_c::fault::code_t>(42));
        std::map<std::string, xmlrpc_c::value> out;
        out["Count"] = xmlrpc_c::value_string("1250");
        out["Database"] = xmlrpc_c::value_string("badges");
        out["Status"] = xmlrpc_c::value_string("ready");
        *result = xmlrpc_c::value_struct(out);
    }
};

}  // namespace

int main(int argc, char** argv) {
    unsigned lifetime = 600;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--lifetime") == 0) lifetime = std::atoi(argv[i + 1]);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) {
        std::perror("xmlrpc_c_load_server");
        return 1;
    }
    xmlrpc_c::registry registry;
    registry.addMethod("GetCount", xmlrpc_c::methodPtr(new GetCount));
    xmlrpc_c::serverAbyss server(xmlrpc_c::serverAbyss::constrOpt()
                                     .registryP(&registry)
                                     .socketFd(fd)
                                     .maxConn(256)
                                     .keepaliveMaxConn(UINT_MAX)
                                     .keepaliveTimeout(10));
    std::printf("PORT %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    alarm(lifetime);
    server.run();
    return 0;
}
