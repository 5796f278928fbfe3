// Builds a method call and its response with the XML-RPC value model and
// prints both documents as they go on the wire (CR LF line ends).
#include <cstdio>
#include <string>

#include "platform/DateUtils.h"
#include "xmlrpc/XmlRpcTypes.h"

int main() {
    using namespace vlx;
    try {
        // A call of GetRecord with the parameter struct every bridge method takes.
        IRpcFunctionRef call = new TRpcFunction;
        call->SetObjectMethod("GetRecord");
        IRpcStructRef params = new TRpcStruct;
        params->AddItem("VLXMLRPCKey", "my-access-key");
        params->AddItem("Index", 3);
        call->AddItem(params);

        // Its answer: a struct of string members, plus a list of mixed values.
        IRpcFunctionRef answer = new TRpcFunction;
        IRpcStructRef record = new TRpcStruct;
        record->AddItem("Name", "Ada & Charles <Analytical Engines>");
        record->AddItem("Badge", "1815-1852");
        IRpcArrayRef extras = new TRpcArray;
        extras->AddItem(7);
        extras->AddItem(2.5);
        extras->AddItem(true);
        extras->AddItemDateTime(EncodeDate(1998, 7, 17) + EncodeTime(14, 8, 55, 0));
        extras->AddItemBase64Str("badge bytes");
        record->AddItem("Extras", extras);
        answer->AddItem(record);

        const std::string request = call->GetRequestXML();
        const std::string response = answer->GetResponseXML();
        std::fwrite(request.data(), 1, request.size(), stdout);
        std::fwrite(response.data(), 1, response.size(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "documents_example: %s\n", e.what());
        return 1;
    }
}
