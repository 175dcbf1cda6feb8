#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "CloudSim.h"
#include "base/Config.h"
#include "cloud/RemoteCall.h"

namespace {

// A self-signed certificate for 127.0.0.1 (key and certificate as PEM files).
bool MakeCertificate(const QString& certPath, const QString& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* cert = X509_new();
    if (!key || !cert)
        return false;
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

TEST(Tls, CertificatesAreChecked) {
    testsupport::TempFolders folders;
    const QString cert = folders.DataDir() + QStringLiteral("/cert.pem");
    const QString key = folders.DataDir() + QStringLiteral("/key.pem");
    ASSERT_TRUE(MakeCertificate(cert, key));
    testsupport::NubisimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key}, &error))
        << error.toStdString();
    ASSERT_TRUE(sim.BaseUrl().startsWith(QStringLiteral("https://")));
    const QString url = sim.BaseUrl() + QStringLiteral("/mcp/v2/sys/QueryPrinterStatus?app_id=") + sim.AppID +
                        QStringLiteral("&access_token=") + sim.Token + QStringLiteral("&device_id=AB12");

    // A certificate nobody vouches for is refused before anything is sent.
    QString reply;
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Get(url, reply, 10000), -2);
    // Trusted through the configured CA file, the same server answers.
    SaveSetting(Keys::CloudServerCAFile, cert);
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Get(url, reply, 10000), 200);
    EXPECT_TRUE(reply.contains(QStringLiteral("\"return_code\":0")));
    ASSERT_EQ(sim.RequestsTo(QStringLiteral("/QueryPrinterStatus")).size(), 1u);
}

} // namespace
