/*
 * Tests TRemoteCall's HTTP helpers and Nubinet's downloads against the simulated service. The
 * plain GET and POST calls return an HTTP status or -2, and the stepped WinHttp-style posts report
 * their progress through a step counter. A failed stepped post throws a NubiError whose message
 * names the step that failed. The checks cover the bytes and headers the simulator received,
 * masking of the token in logged URLs, upload and download through the library path, and the
 * error-text table.
 */
#include "cloud/RemoteCall.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "CloudSim.h"
#include "app/CloudPrintService.h"
#include "base/Timing.h"
#include "cloud/Nubinet.h"

namespace {

using nlohmann::json;
using testsupport::ClosedLoopbackPort;

class RemoteCallTest : public CloudSimTest {
protected:
    // Carries app_id and the access token in the query, as the status query does.
    QString StatusUrl() const {
        return sim.BaseUrl() + QStringLiteral("/mcp/v2/sys/QueryPrinterStatus?app_id=") + sim.AppID +
               QStringLiteral("&access_token=") + sim.Token + QStringLiteral("&device_id=AB12345678");
    }
    // Runs a stepped form POST; returns the error message (empty when none).
    QString Post(quint16 port, const QString& path, QString& reply, unsigned& step,
                 const QString& domain = QStringLiteral("127.0.0.1")) {
        try {
            reply = TRemoteCall::PostParameters_WinHttp(domain, port, path, QStringLiteral("a=1&b=%2b"), step,
                                                        10000, false);
        } catch (const NubiError& e) {
            return e.Message();
        }
        return {};
    }
    // QFile closes when f leaves scope, so the content is on disk before the caller reads it.
    static QString WriteFile(const QString& path, const QByteArray& content) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
};

TEST_F(RemoteCallTest, GetReturnsStatusAndBody) {
    QString reply;
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Get(StatusUrl(), reply, 10000), 200);
    EXPECT_TRUE(reply.contains(QStringLiteral("\"status_code\":1"))) << reply.toStdString();

    ASSERT_TRUE(
        sim.Script({{"path", "QueryPrinterStatus"}, {"status", 202}, {"body", "later"}, {"times", 1}}));
    // A 2xx status other than 200 is returned with its body and logged as unusual.
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Get(StatusUrl(), reply, 10000), 202);
    EXPECT_EQ(reply, QStringLiteral("later"));
    EXPECT_TRUE(Log().contains(QStringLiteral("通讯可能不太正常，HTTP ResponseCode = 202")));
}

TEST_F(RemoteCallTest, GetFailuresGiveMinusTwoAndLogTheUrlWithoutToken) {
    QString reply = QStringLiteral("old");
    const QString refused =
        QStringLiteral("http://127.0.0.1:%1/x?access_token=secret1").arg(ClosedLoopbackPort());
    // A refused connection gives -2 and clears the earlier reply.
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Get(refused, reply, 10000), -2);
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_TRUE(Log().contains(QStringLiteral("GetJsonFromHttp_Get 获取数据异常1: ")));
    // The logged URL keeps the parameter name but masks the token's value.
    EXPECT_TRUE(Log().contains(QStringLiteral("/x?access_token=***")));
    EXPECT_FALSE(Log().contains(QStringLiteral("secret1")));

    // An error status: no body handed back.
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Get(sim.BaseUrl() + QStringLiteral("/nothing/here"), reply, 10000),
              -2);
    EXPECT_TRUE(reply.isEmpty());

    // No answer within the read time-out.
    const auto readTimeOut = Timing::Scaled(std::chrono::milliseconds(10000)).count();
    ASSERT_TRUE(sim.Script({{"path", "QueryPrinterStatus"}, {"delay_ms", readTimeOut * 3}, {"times", 1}}));
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Get(StatusUrl(), reply, 10000), -2);

    // An address left empty in the settings sends nothing at all.
    const size_t before = sim.Requests().size();
    EXPECT_EQ(
        TRemoteCall::GetJsonFromHttp_Get(QStringLiteral("/mcp/v2/sys/QueryPrinterStatus?x=1"), reply, 10000),
        -2);
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Post(QStringLiteral("http:///mcp/v2/sys/BindPrinter"),
                                                QStringLiteral("a"), reply, 10000),
              -2);
    EXPECT_EQ(sim.Requests().size(), before);
}

TEST_F(RemoteCallTest, PostSendsTheFormBodyAsItIs) {
    QString reply;
    const QString body = QStringLiteral("app_id=1&device_codes=AB#12&x=%2b");
    // The call reports -2 here, yet the simulator received the body byte for byte with "#" and
    // "%2b" intact.
    EXPECT_EQ(TRemoteCall::GetJsonFromHttp_Post(sim.BaseUrl() + QStringLiteral("/mcp/v2/sys/Echo"), body,
                                                reply, 10000),
              -2);
    const auto sent = sim.RequestsTo(QStringLiteral("/Echo"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testsupport::NubisimProcess::Body(sent[0]), body.toLatin1());
    EXPECT_EQ(Header(sent[0], "Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
    EXPECT_TRUE(Log().contains(QStringLiteral("GetJsonFromHttp_Post 过程中发生异常1：")));
}

TEST_F(RemoteCallTest, SteppedPostSucceeds) {
    ASSERT_TRUE(sim.Script({{"path", "/form"}, {"body", "{\"return_code\":0}"}}));
    QString reply;
    // Starts away from any real step so the check shows the call wrote it.
    unsigned step = 99;
    EXPECT_EQ(Post(static_cast<quint16>(sim.Port()), QStringLiteral("/form"), reply, step), QString());
    EXPECT_EQ(reply, QStringLiteral("{\"return_code\":0}"));
    EXPECT_EQ(step, 8u);
    const auto sent = sim.RequestsTo(QStringLiteral("/form"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testsupport::NubisimProcess::Body(sent[0]), QByteArray("a=1&b=%2b"));
    EXPECT_EQ(Header(sent[0], "User-Agent"), QStringLiteral("Nubiscope post print data"));
    EXPECT_EQ(Header(sent[0], "Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
}

TEST_F(RemoteCallTest, SteppedPostReportsTheFailingStep) {
    // The message number is the step plus one: a refused connect leaves step 1 and reports "2", a
    // connection closed after the request leaves 4 and reports "5", and a cut-off body leaves 5
    // and reports "6".
    struct Row {
        const char* name;
        json rule; // null: nothing listens
        QString domain;
        unsigned step; // WorkingStep after the failure
        QString message;
    } rows[] = {
        {"connection refused", nullptr, QStringLiteral("127.0.0.1"), 1,
         QStringLiteral("POST发送数据失败 2，不能创建Connect: Can not connect.")},
        {"no host", nullptr, QString(), 1,
         QStringLiteral("POST发送数据失败 2，不能创建Connect: Invalid URL.")},
        {"closed after the request",
         {{"path", "/form"}, {"close", true}, {"times", 1}},
         QStringLiteral("127.0.0.1"),
         4,
         QStringLiteral("POST发送数据失败 5，不能接收服务器Response(: Invalid Server Response.")},
        {"body broken off",
         {{"path", "/form"}, {"body", "0123456789"}, {"truncate", 4}, {"times", 1}},
         QStringLiteral("127.0.0.1"),
         5,
         QStringLiteral("POST发送数据失败 6，不能查询服务器数据大小: Connection error.")},
    };
    for (const Row& r : rows) {
        quint16 port = static_cast<quint16>(sim.Port());
        // A null rule means nothing listens, so the row uses a closed port instead of scripting
        // the simulator.
        if (r.rule.is_null())
            port = static_cast<quint16>(ClosedLoopbackPort());
        else
            ASSERT_TRUE(sim.Script(r.rule));
        QString reply = QStringLiteral("untouched");
        unsigned step = 99;
        EXPECT_EQ(Post(port, QStringLiteral("/form"), reply, step, r.domain), r.message) << r.name;
        EXPECT_EQ(step, r.step) << r.name;
        EXPECT_EQ(reply, QStringLiteral("untouched")) << r.name;
        EXPECT_TRUE(Log().contains(r.message)) << r.name;
    }
    // Both the closed and the broken exchange had sent the whole request.
    const auto sent = sim.RequestsTo(QStringLiteral("/form"));
    // The two rows with a listener each recorded one full request.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(testsupport::NubisimProcess::Body(sent[0]), QByteArray("a=1&b=%2b"));
}

TEST_F(RemoteCallTest, SteppedPostWithoutReplyGivesUpAfterThreePasses) {
    ASSERT_TRUE(sim.Script({{"path", "/form"}, {"no_body", true}}));
    QString reply;
    unsigned step = 0;
    QElapsedTimer t;
    t.start();
    // No exception is thrown here; the reply is set to a fixed message and the step still reaches
    // 8.
    EXPECT_EQ(Post(static_cast<quint16>(sim.Port()), QStringLiteral("/form"), reply, step), QString());
    EXPECT_EQ(reply, QStringLiteral("服务器没有返回数据 9。"));
    EXPECT_EQ(step, 8u);
    // The lower bound on time shows the passes wait between tries instead of failing at once.
    EXPECT_GE(t.elapsed(), Timing::Scaled(std::chrono::milliseconds(1500)).count());
}

TEST_F(RemoteCallTest, MultipartPostCarriesTheFileExactly) {
    // Holds NUL, escape, CR LF and a dash sequence; the explicit length keeps the bytes past the
    // NUL.
    const QByteArray content("\x00\x01\x1b@binary\r\n--x\xff", 15);
    const QString path = WriteFile(folders.DataDir() + QStringLiteral("/AB_LOG.zip"), content);
    unsigned step = 0;
    // The path has no leading slash and carries its own query, which arrives separated from the
    // path.
    const QString reply =
        TRemoteCall::PostFile_WinHttp(QStringLiteral("127.0.0.1"), static_cast<quint16>(sim.Port()),
                                      QStringLiteral("mcp/sys/UpLogFile?printer_codes=AB12"), path,
                                      QStringLiteral("file_content"), step, 10000, false);
    EXPECT_EQ(step, 8u);
    EXPECT_TRUE(reply.contains(QStringLiteral("\"return_code\":0"))) << reply.toStdString();
    const auto sent = sim.RequestsTo(QStringLiteral("/mcp/sys/UpLogFile"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Str(sent[0], "query"), QStringLiteral("printer_codes=AB12"));
    EXPECT_TRUE(Header(sent[0], "Content-Type").startsWith(QStringLiteral("multipart/form-data; boundary=")));
    EXPECT_EQ(Header(sent[0], "User-Agent"), QStringLiteral("Nubiscope post print file"));
    EXPECT_EQ(testsupport::NubisimProcess::FileContent(sent[0], "file_content"), content);
    EXPECT_EQ(QString::fromStdString(sent[0]["files"][0].value("filename", std::string())),
              QStringLiteral("AB_LOG.zip"));
    EXPECT_EQ(QString::fromStdString(sent[0]["files"][0].value("content_type", std::string())),
              QStringLiteral("application/zip"));
    EXPECT_TRUE(Log().contains(QStringLiteral("文件正在使用WinHttp方式上传。")));
}

TEST_F(RemoteCallTest, LibraryUpload) {
    QString reply;
    int status = 0;
    const QString missing = folders.DataDir() + QStringLiteral("/missing.bin");
    // A missing file throws before any request, so the simulator stays empty.
    try {
        TRemoteCall::UploadFile_CURL(sim.BaseUrl() + QStringLiteral("/mcp/v2/sys/PrintESCFile"), missing, {},
                                     status, reply);
        ADD_FAILURE() << "no error for a missing file";
    } catch (const NubiError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("待上传的文件不存在：") + missing);
    }
    EXPECT_TRUE(sim.Requests().empty());

    // The string is given an explicit length of 10, so the NUL and the "data" after it are
    // uploaded too.
    const QByteArray content("ESC\x1b@\0"
                             "data",
                             10);
    const QString path = WriteFile(folders.DataDir() + QStringLiteral("/J1.zlib"), content);
    ASSERT_TRUE(sim.Script({{"path", "/upload"}, {"body", "{\"return_code\":0,\"return_msg\":\"好\"}"}}));
    // The fourth argument names the uploaded file; the function returns 0 on success and the HTTP
    // status separately.
    EXPECT_EQ(TRemoteCall::UploadFile_CURL(sim.BaseUrl() + QStringLiteral("/upload"), path,
                                           QStringLiteral("named.bin"), status, reply),
              0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply, QStringLiteral("{\"return_code\":0,\"return_msg\":\"好\"}"));
    const auto sent = sim.RequestsTo(QStringLiteral("/upload"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testsupport::NubisimProcess::FileContent(sent[0], "file"), content);
    EXPECT_EQ(QString::fromStdString(sent[0]["files"][0].value("filename", std::string())),
              QStringLiteral("named.bin"));
}

TEST_F(RemoteCallTest, LibraryDownload) {
    const QString target = folders.DataDir() + QStringLiteral("/driver.json");
    quint64 last = 0;
    // The callback receives the current and total counts and the id passed last, here 7; after the
    // download the last current count equals the file's size.
    EXPECT_EQ(Nubinet::HttpDownloadFile_2(
                  target, sim.BaseUrl() + QStringLiteral("/api/v1/driver/AB12"),
                  [&](quint64 cur, quint64, unsigned tid) {
                      EXPECT_EQ(tid, 7u);
                      last = cur;
                  },
                  7),
              0);
    const QString text = testsupport::ReadText(target);
    EXPECT_TRUE(text.contains(QStringLiteral("SimPrinter Driver (AB12)"))) << text.toStdString();
    EXPECT_EQ(last, static_cast<quint64>(QFileInfo(target).size()));

    // A missing file on the server leaves nothing behind.
    const QString missing = folders.DataDir() + QStringLiteral("/missing.bin");
    // Returns the HTTP status and removes the partial file.
    EXPECT_EQ(Nubinet::HttpDownloadFile(missing, sim.BaseUrl() + QStringLiteral("/no/such/file")), 404);
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST(WinHttpErrorText, TableAndSystemTexts) {
    // Codes the table knows map to fixed English texts, while codes it lacks, such as 5 and 12185,
    // fall back to the C library's strerror text.
    EXPECT_EQ(TRemoteCall::WinHttpSysErrorMessage(12029), QStringLiteral("Can not connect."));
    EXPECT_EQ(TRemoteCall::WinHttpSysErrorMessage(12184), QStringLiteral("Response Drain Overflow."));
    EXPECT_EQ(TRemoteCall::WinHttpSysErrorMessage(12003), QStringLiteral("Unspecified error."));
    EXPECT_EQ(TRemoteCall::WinHttpSysErrorMessage(12000), QStringLiteral("Unspecified error."));
    EXPECT_EQ(TRemoteCall::WinHttpSysErrorMessage(5), QString::fromLocal8Bit(strerror(5)));
    EXPECT_EQ(TRemoteCall::WinHttpSysErrorMessage(12185), QString::fromLocal8Bit(strerror(12185)));
}

} // namespace
