/*
 * Makes a self-signed EC certificate with OpenSSL. It uses a P-256 key, a v3 certificate whose
 * issuer is its own subject, validity from a minute ago for one hour and a SHA-256 signature, then
 * writes the certificate and key as PEM files.
 */
#include "support/TestCertificate.h"

#include <string>

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace testsupport {

bool MakeCertificate(const QString& certPath, const QString& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* cert = X509_new();
    if (!key || !cert)
        return false;
    // Version field 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // This certificate is both issuer and subject, so extensions that refer to the issuer resolve
    // to itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const char* ext : {"subjectAltName", "basicConstraints"}) {
        const char* value = std::string(ext) == "subjectAltName" ? "IP:127.0.0.1" : "critical,CA:TRUE";
        X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext, value);
        X509_add_ext(cert, e, -1);
        X509_EXTENSION_free(e);
    }
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* c = fopen(QFile::encodeName(certPath).constData(), "w");
    FILE* k = fopen(QFile::encodeName(keyPath).constData(), "w");
    ok = ok && c && k && PEM_write_X509(c, cert) &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (c)
        fclose(c);
    if (k)
        fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace testsupport
