// The toolkit's client inside a Windows program: calls the XML-RPC server at
// 127.0.0.1:PORT/RPC2 (a Python server on the Linux side of Wine) and prints
// one line per answer, for tests/windows/host_test.py to compare.
//
//   client_call PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "xmlrpc/RPCClient.h"
#include "xmlrpc/XmlRpcTypes.h"

using namespace vlx;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: client_call PORT\n");
        return 2;
    }
    try {
        TRPCClient client;
        client.setHostName("127.0.0.1");
        client.setHostPort(std::atoi(argv[1]));
        client.setEndPoint("/RPC2");

        // An array in, an integer out.
        IRpcArrayRef numbers(new TRpcArray);
        for (int32_t i = 1; i <= 100; ++i) numbers->AddItem(i);
        client.setMethodName("sum");
        client.addParam(numbers);
        if (client.Execute()) return std::printf("sum failed\n"), 1;
        std::printf("sum %d\n", client.getLastResult()->GetAsInteger());

        // A struct in, the same struct back: text that needs escaping, a
        // float, a flag and a large text.
        IRpcStructRef record(new TRpcStruct);
        record->AddItem("text", std::string("a<b>&\"c\""));
        record->AddItem("float", 2.5);
        record->AddItem("flag", true);
        record->AddItem("large", std::string(200000, 'x'));
        client.setMethodName("echo");
        client.addParam(record);
        if (client.Execute()) return std::printf("echo failed\n"), 1;
        const IRpcStructRef back = client.getLastResult()->GetAsStruct();
        std::printf("echo %s %g %d %zu\n", back->GetKeys("text")->GetAsString().c_str(),
                    back->GetKeys("float")->GetAsFloat(),
                    back->GetKeys("flag")->GetAsBoolean() ? 1 : 0,
                    back->GetKeys("large")->GetAsString().size());

        // A fault.
        client.setMethodName("fail");
        client.addParam(int32_t{7});
        const bool error = client.Execute();
        std::printf("fail %d %d %s\n", error ? 1 : 0, client.getLastResult()->GetErrorCode(),
                    client.getLastResult()->GetErrorMsg().c_str());
    } catch (const std::exception& e) {
        std::printf("exception %s\n", e.what());
        return 1;
    }
    return 0;
}
