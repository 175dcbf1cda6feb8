#include <QFile>

#include "CloudSim.h"
#include "base/Config.h"
#include "cloud/RemoteCall.h"
#include "support/TestCertificate.h"

namespace {

TEST(Tls, CertificatesAreChecked) {
    testsupport::TempFolders folders;
    const QString cert = folders.DataDir() + QStringLiteral("/cert.pem");
    const QString key = folders.DataDir() + QStringLiteral("/key.pem");
    ASSERT_TRUE(testsupport::MakeCertificate(cert, key));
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
