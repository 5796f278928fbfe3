// Verification of a TLS server's certificate through Windows' own chain
// engine, for the HTTP client's connections that name no root file. Private
// to the Windows implementation of the client.
#pragma once

#include <curl/curl.h>

namespace vlx {

// Makes curl's OpenSSL connections of h verify the server's chain with
// CertGetCertificateChain and the SSL policy instead of OpenSSL's store:
// roots that Windows installs on demand, intermediates it fetches, the
// Disallowed store and revocation (a revoked certificate fails; an unknown
// or unreachable revocation status does not) all count as on Windows. The
// host name is still checked by curl.
void VerifyThroughChainEngine(CURL* h);

}  // namespace vlx
