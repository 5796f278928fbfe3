#include "xmlrpc/XmlRpcServer.h"

#include <memory>

#include "vlxmlrpc_config.h"

namespace vlx {

namespace {

constexpr int32_t kSessionTimeout = 10000;  // milliseconds

// The first parameter as text, without leading and trailing blanks and
// control characters. Raises the list's index error when there is none and
// "Item is not a string type" when it is no string.
std::string TrimmedFirstParameter(const TRpcResultList& list) {
    const std::string text = list.Items(0)->GetAsString();
    size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return text.substr(begin, end - begin);
}

void AddIntrospectionHandler(TRpcServer& server, const char* name,
                             void (TRpcServer::*operation)(TConnectionThread*, const std::string&,
                                                           TRpcResultList&, TRpcFunction&),
                             const char* signature, const char* help) {
    auto handler = std::make_unique<TRpcMethodHandler>();
    handler->Name = name;
    handler->Method = BindRPCMethod(&server, operation);
    handler->Signature = signature;
    handler->Help = help;
    server.RegisterMethodHandler(handler.release());
}

}  // namespace

const char* TRpcServer::ServerIdentification() noexcept {
    return "vlxmlrpc/" VLXMLRPC_VERSION;
}

TRpcServer::TRpcServer() = default;

TRpcServer::~TRpcServer() {
    FServer.SetActive(false);
}

void TRpcServer::RegisterMethodHandler(TRpcMethodHandler* handler) {
    std::unique_ptr<TRpcMethodHandler> owned(handler);
    if (FServer.Active())
        throw Exception("Cannot register a method handler while the server is active");
    if (!owned) {
        FHandlers.Add(std::move(owned));
        return;
    }
    // Indexed first: when the list cannot take it, the handler goes with
    // owned and no entry is left pointing to it.
    const auto [at, added] = FHandlerIndex.try_emplace(owned->Name, owned.get());
    try {
        FHandlers.Add(std::move(owned));
    } catch (...) {
        if (added) FHandlerIndex.erase(at);
        throw;
    }
}

void TRpcServer::SetActive(bool value) {
    if (value == FActive) return;
    if (value)
        StartServer();
    else
        StopServer();
    FActive = value;
}

void TRpcServer::StartServer() {
    FServer.SetDefaultPort(FListenPort);
    FServer.SetRequestHandler(
        [this](TConnectionThread& thread, const THttpRequest& request, THttpResponse& response) {
            DataPosted(thread, request, response);
        });
    FServer.SetSessionTimeout(kSessionTimeout);
    if (FEnableIntrospection && FindHandler("system.listMethods") == nullptr) {
        AddIntrospectionHandler(*this, "system.listMethods", &TRpcServer::SystemListMethods,
                                "array (no params)",
                                "Returns a list  of all methods registered with the server");
        AddIntrospectionHandler(*this, "system.methodHelp", &TRpcServer::SystemMethodHelp,
                                "string (string method_name)",
                                "Returns any help text supplied for this method");
        AddIntrospectionHandler(*this, "system.methodSignature", &TRpcServer::SystemMethodSignature,
                                "array of arrays (string method_name)",
                                "Returns an array of know signatures for this method");
    }
    FServer.SetActive(true);
}

void TRpcServer::StopServer() {
    FServer.SetActive(false);
}

const TRpcMethodHandler* TRpcServer::FindHandler(const std::string& name) const noexcept {
    const auto it = FHandlerIndex.find(name);
    return it != FHandlerIndex.end() ? it->second : nullptr;
}

namespace {

// The parser a connection keeps for all its requests, so that nothing of the
// XML machinery is made per request and no lock is shared between
// connections. It lives with the connection, not in a thread-local object:
// on some platforms a thread-local object's destructor can run after its
// storage is gone, and connection threads end all the time.
constexpr size_t kKeptParserTextLimit = 256 * 1024;

struct TConnectionParser : TObject {
    TRpcServerParser Parser;
};

TRpcServerParser& ConnectionParser(TConnectionThread& thread) {
    if (auto* kept = dynamic_cast<TConnectionParser*>(thread.GetLocal())) return kept->Parser;
    auto made = std::make_unique<TConnectionParser>();
    TRpcServerParser& parser = made->Parser;
    thread.SetLocal(std::move(made));
    return parser;
}

}  // namespace

void TRpcServer::DataPosted(TConnectionThread& thread, const THttpRequest& request,
                            THttpResponse& response) {
    // Counted, so that a handler taking a reference of its own cannot end
    // the container's life early.
    const TRef<TRpcFunction> result(new TRpcFunction);
    std::unique_ptr<TRpcResultList> params;
    try {
        // A large body gets a parser of its own, freed with it: a kept parser
        // keeps its copy of the largest text it has read, which would hold
        // memory outside the listener's budget for as long as the
        // connection stays open.
        std::unique_ptr<TRpcServerParser> large;
        if (request.Body.size() > kKeptParserTextLimit)
            large = std::make_unique<TRpcServerParser>();
        TRpcServerParser& parser = large ? *large : ConnectionParser(thread);
        parser.Parse(request.Body);
        params = parser.GetParameters();
        const TRpcMethodHandler* handler = FindHandler(parser.GetMethodName());
        if (handler == nullptr) {
            params.reset();
            result->SetError(kServerFault, kNotRegistered);
        } else {
            if (!handler->Method) throw Exception(kNoOperation);
            handler->Method(&thread, handler->Name, *params, *result);
            params.reset();
        }
        result->GetResponseXML(response.Body);
    } catch (const Exception& e) {
        result->SetError(kServerFault, e.Message());
        params.reset();
        result->GetResponseXML(response.Body);
    }
    response.ContentType = "text/xml";
    response.Server = ServerIdentification();
}

void TRpcServer::SystemListMethods(TConnectionThread*, const std::string&, TRpcResultList&,
                                   TRpcFunction& Return) {
    const TRef<TRpcArray> names(new TRpcArray);
    for (const auto& handler : FHandlers) names->AddItem(std::string_view(handler->Name));
    Return.AddItem(IRpcArrayRef(names.get()));
}

void TRpcServer::SystemMethodHelp(TConnectionThread*, const std::string&, TRpcResultList& List,
                                  TRpcFunction& Return) {
    const std::string name = TrimmedFirstParameter(List);
    const std::string* answer = &name;
    for (const auto& handler : FHandlers)
        if (handler->Name == name) answer = &handler->Help;
    Return.AddItem(std::string_view(*answer));
}

void TRpcServer::SystemMethodSignature(TConnectionThread*, const std::string&, TRpcResultList& List,
                                       TRpcFunction& Return) {
    const std::string name = TrimmedFirstParameter(List);
    const TRef<TRpcArray> signatures(new TRpcArray);
    for (const auto& handler : FHandlers)
        if (handler->Name == name) signatures->AddItem(std::string_view(handler->Signature));
    const TRef<TRpcArray> outer(new TRpcArray);
    outer->AddItem(IRpcArrayRef(signatures.get()));
    Return.AddItem(IRpcArrayRef(outer.get()));
}

}  // namespace vlx
