#include "platform/ChainEngine_win.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include <vector>

namespace vlx {

namespace {

// A certificate of OpenSSL's as a Windows certificate context (nullptr when
// it cannot be encoded).
PCCERT_CONTEXT ToWindows(X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return nullptr;
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    if (i2d_X509(certificate, &p) != length) return nullptr;
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(length));
}

// What a chain's trust status bits say, as the closest OpenSSL verification
// error; X509_V_OK when no bit but an unknown or unreachable revocation
// status is set (the policy below ignores those, as browsers do).
int ChainStatusError(DWORD status) {
    status &= ~DWORD{CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION};
    if (status == 0) return X509_V_OK;
    if ((status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0)
        return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    if ((status & CERT_TRUST_IS_REVOKED) != 0) return X509_V_ERR_CERT_REVOKED;
    if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return X509_V_ERR_CERT_HAS_EXPIRED;
    if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return X509_V_ERR_INVALID_PURPOSE;
    return X509_V_ERR_CERT_UNTRUSTED;
}

// The OpenSSL verification error that tells best what the policy found.
int OpenSslError(DWORD error) {
    switch (error) {
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        case static_cast<DWORD>(CERT_E_CHAINING):
            return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
        case static_cast<DWORD>(CERT_E_EXPIRED):
            return X509_V_ERR_CERT_HAS_EXPIRED;
        case static_cast<DWORD>(CRYPT_E_REVOKED):
            return X509_V_ERR_CERT_REVOKED;
        case static_cast<DWORD>(CERT_E_WRONG_USAGE):
            return X509_V_ERR_INVALID_PURPOSE;
        case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
            return X509_V_ERR_CERT_SIGNATURE_FAILURE;
        default:
            return X509_V_ERR_CERT_UNTRUSTED;
    }
}

// Takes the place of X509_verify_cert for the connection: 1 with the
// context's error X509_V_OK when Windows trusts the chain, else 0 with the
// closest OpenSSL error.
int VerifyChain(X509_STORE_CTX* context, void*) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_UNTRUSTED);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (leaf == nullptr) return 0;
    PCCERT_CONTEXT certificate = ToWindows(leaf);
    if (certificate == nullptr) return 0;
    // The intermediates that the server sent, for the engine to build on.
    HCERTSTORE sent =
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context); sent != nullptr)
        for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i)
            if (PCCERT_CONTEXT c = ToWindows(sk_X509_value(untrusted, i))) {
                CertAddCertificateContextToStore(sent, c, CERT_STORE_ADD_ALWAYS, nullptr);
                CertFreeCertificateContext(c);
            }
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    int result = 0;
    if (CertGetCertificateChain(nullptr, certificate, nullptr, sent, &parameters,
                                CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain)) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = nullptr;  // curl checks the name itself
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        // As browsers do: a revoked certificate fails, an unknown or
        // unreachable revocation status does not.
        policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        // The chain's own status first: every error of it fails the
        // connection whatever a policy makes of it (an incomplete chain, a
        // root the store does not trust, a distrusted certificate).
        const int chainError = ChainStatusError(chain->TrustStatus.dwErrorStatus);
        if (chainError != X509_V_OK) {
            X509_STORE_CTX_set_error(context, chainError);
        } else if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                                    &status)) {
            const DWORD error = status.dwError;
            // Revocation that could not be checked is no failure (the chain's
            // status above has already refused a revoked certificate).
            if (error == 0 || error == static_cast<DWORD>(CERT_E_REVOCATION_FAILURE) ||
                error == static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE) ||
                error == static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK)) {
                X509_STORE_CTX_set_error(context, X509_V_OK);
                result = 1;
            } else {
                X509_STORE_CTX_set_error(context, OpenSslError(error));
            }
        }
        CertFreeCertificateChain(chain);
    }
    if (sent != nullptr) CertCloseStore(sent, 0);
    CertFreeCertificateContext(certificate);
    return result;
}

CURLcode OnSslContext(CURL*, void* sslContext, void*) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &VerifyChain, nullptr);
    return CURLE_OK;
}

}  // namespace

void VerifyThroughChainEngine(CURL* h) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
}

}  // namespace vlx
