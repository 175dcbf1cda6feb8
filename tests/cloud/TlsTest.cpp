#include <QFile>

#include "CloudSim.h"
#include "base/Config.h"
#include "cloud/NetPrinter.h"
#include "cloud/RPC_Print.h"
#include "cloud/RemoteCall.h"
#include "maintenance/Lib_LogUpload.h"
#include "support/TestCertificate.h"

namespace {

// A nubisim that speaks TLS only, with a certificate nobody vouches for until the test says so.
class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::MakeCertificate(cert, key));
        QString error;
        ASSERT_TRUE(sim.Start({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key}, &error))
            << error.toStdString();
    }

    testsupport::TempFolders folders;
    const QString cert = folders.DataDir() + QStringLiteral("/cert.pem");
    const QString key = folders.DataDir() + QStringLiteral("/key.pem");
    testsupport::NubisimProcess sim;
};

TEST_F(Tls, CertificatesAreChecked) {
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

// An https service address holds for every call and every fallback: the simulator speaks TLS
// only, so a request that arrives came over https.
TEST_F(Tls, ConfiguredHttpsIsNeverDowngraded) {
    sim.ConfigureClient();
    SaveSetting(Keys::CloudServerCAFile, cert);
    SaveSetting(Keys::LogServerAddress, sim.BaseUrl());
    Logging::Configure(folders.DataDir());
    const QString sn = QStringLiteral("AB12345678");
    const QString job = folders.DataDir() + QStringLiteral("/J1.zlib");
    {
        QFile f(job);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("job");
    }
    auto arrived = [&](const QString& path) { return sim.RequestsTo(path).size(); };

    TNetPrinter printer;
    QString reply;
    EXPECT_EQ(printer.DoRemoteCall_PrintEsc(sn, reply, "data", QStringLiteral("J1")), 200);
    EXPECT_EQ(arrived(QStringLiteral("/PrintPcESC")), 1u);
    EXPECT_EQ(TNetPrinter::DoRemoteCall_PrintEscDirect(sn, reply, "data", QStringLiteral("J2")), 200);
    EXPECT_EQ(arrived(QStringLiteral("/PrintPcESC")), 2u);
    for (const char* priority : {"0", "1"}) { // stepped upload first, then the transfer library first
        SaveSetting(Keys::PriorityUploadControl, QString::fromLatin1(priority));
        EXPECT_EQ(printer.DoRemoteCall_PrintFileEsc(sn, 1, reply, job, QStringLiteral("J3")), 200)
            << priority;
    }
    EXPECT_EQ(arrived(QStringLiteral("/PrintESCFile")), 2u);
    EXPECT_EQ(TNetPrinter::DoRemoteCall_Get(QStringLiteral("QueryPrinterStatus"), sn, reply, rptDeviceID, {}),
              200);
    EXPECT_EQ(TNetPrinter::DoRemoteCall_Post(QStringLiteral("UnBindPrinter"), sn, reply, rptDeviceID, {}),
              200);
    EXPECT_EQ(CloudServiceInfo::GetPcDriveInfo(reply), 200);
    TServer_DriverInfo driver;
    EXPECT_GT(TRPC_Print::Get_PrinterDriverInfo(sn, driver), 0);
    EXPECT_EQ(arrived(QLatin1Char('/') + sn), 1u);
    EXPECT_TRUE(LogUpload::UploadLogFile(sn));
    EXPECT_EQ(arrived(QStringLiteral("/UpLogFile")), 1u);

    // The stepped upload cannot take an address with a path; its fallback keeps the scheme.
    SaveSetting(Keys::CloudServerAddress, sim.BaseUrl() + QStringLiteral("/gateway"));
    EXPECT_EQ(printer.DoRemoteCall_PrintEsc(sn, reply, "data", QStringLiteral("J4")), 200);
    const auto sent = sim.RequestsTo(QStringLiteral("/gateway/mcp/v2/sys/PrintPcESC"));
    EXPECT_EQ(sent.size(), 1u);
    Logging::Shutdown();
}

} // namespace
