/*
 * Builds the expected documents with the library's own TRpcFunction and gives the fixture its
 * posting helper.
 */
#include "support/server_fixture.h"

namespace vlx::test {

// Before Start there is no Connection, which counts as no reply. The failure is not fatal, so the
// test goes on with a default THttpReply.
THttpReply LoopbackServerTest::Post(std::string_view body) {
    auto reply = Connection ? Connection->Post(body) : std::nullopt;
    if (!reply) {
        ADD_FAILURE() << "no reply from the loopback server";
        return THttpReply{};
    }
    return *reply;
}

std::string CallXml(std::string_view name, const std::function<void(TRpcFunction&)>& fill) {
    const TRef<TRpcFunction> f(new TRpcFunction);
    f->SetObjectMethod(name);
    if (fill) fill(*f);
    return f->GetRequestXML();
}

std::string ResponseXml(const std::function<void(TRpcFunction&)>& fill) {
    const TRef<TRpcFunction> f(new TRpcFunction);
    if (fill) fill(*f);
    return f->GetResponseXML();
}

std::string FaultXml(int32_t code, std::string_view message) {
    const TRef<TRpcFunction> f(new TRpcFunction);
    f->SetError(code, message);
    return f->GetResponseXML();
}

}  // namespace vlx::test
