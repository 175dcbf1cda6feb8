/*
 * Checks that the access token reaches neither the log nor stderr. The first test runs three calls
 * that carry the token against six address and answer cases, with debug output on. StderrCapture
 * redirects file descriptor 2 to a temporary file for each case. The second test checks the
 * masking function and the debug-line formatter directly.
 */
#include <cstdio>

#include <QFile>
#include <QTemporaryFile>

#include <unistd.h>

#include "CloudSim.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/LogSecrets.h"
#include "base/NubiError.h"
#include "cloud/AppInfo.h"
#include "cloud/NetPrinter.h"
#include "cloud/NetPrinterStatus.h"
#include "cloud/RemoteCall.h"

namespace {

using testsupport::ClosedLoopbackPort;

// Everything written to stderr while the object lives.
class StderrCapture {
public:
    // Flushing first keeps output buffered earlier out of the file; dup keeps the original
    // descriptor so it can be put back.
    StderrCapture() {
        m_File.open();
        std::fflush(stderr);
        m_Saved = ::dup(2);
        ::dup2(m_File.handle(), 2);
    }
    ~StderrCapture() { Restore(); }
    QString Text() {
        // Restoring first flushes and detaches the file, so everything written is on disk before
        // it is read.
        Restore();
        QFile f(m_File.fileName());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    // m_Saved set to -1 makes a second call, from Text and then the destructor, do nothing.
    void Restore() {
        if (m_Saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_Saved, 2);
        ::close(m_Saved);
        m_Saved = -1;
    }
    QTemporaryFile m_File;
    int m_Saved = -1;
};

class SecretLogTest : public CloudSimTest {
protected:
    // Runs the calls that carry the token (query in the URL, form POST in the body, the status
    // query) against the configured address.
    void CallService() {
        TNetPrinter printer;
        TTJobQueryResult job;
        job.ID = QStringLiteral("ORDER1");
        // The task status query may throw; its message goes to the log so that text is checked as
        // well.
        try {
            printer.QueryPrintTaskStatus(QStringLiteral("AB12345678"), job);
        } catch (const NubiError& e) {
            TLog::Error(e.Message());
        }
        QString reply;
        TNetPrinter::DoRemoteCall_Post(QStringLiteral("BindPrinter"), QStringLiteral("AB12345678"), reply,
                                       rptDeviceID, QString());
        TTServerResult ret;
        TNetPrinterStatus::QueryPrinterStatusLogged(QStringLiteral("AB12345678"), ret);
    }
};

} // namespace

TEST_F(SecretLogTest, TokenNeverReachesLogStderrOrDebugOutput) {
    const QString token = sim.Token;
    // TLS against a port that speaks plain HTTP fails the handshake.
    const QString https = QStringLiteral("https://127.0.0.1:%1").arg(sim.Port()); // plain HTTP there
    // The answer repeats app_id and the token in the message and in return_data, so any code that
    // logs the answer must mask it.
    const QString echo =
        QStringLiteral(R"({"return_code":40002,"return_msg":"bad request: app_id=%1&access_token=%2",)"
                       R"("return_data":{"access_token":"%2","query":"%2"}})")
            .arg(sim.AppID, token);
    // The same answer from every endpoint the calls use.
    auto everywhere = [](nlohmann::json rule) {
        // Copies one rule per endpoint, changing only its path.
        nlohmann::json rules = nlohmann::json::array();
        for (const char* path : {"QueryPrintTaskStatus", "BindPrinter", "QueryPrinterStatus"}) {
            rule["path"] = path;
            rules.push_back(rule);
        }
        return rules;
    };
    struct Case {
        const char* name;
        QString address;
        nlohmann::json script; // null: none
    } cases[] = {
        {"empty address", QString(), nullptr},
        {"address without scheme", sim.HostPort(), nullptr},
        {"unreachable", QStringLiteral("http://127.0.0.1:%1").arg(ClosedLoopbackPort()), nullptr},
        {"HTTP 500", sim.BaseUrl(), everywhere({{"status", 500}, {"body", "internal error"}})},
        {"TLS failure", https, nullptr},
        {"request echoed", sim.BaseUrl(), everywhere({{"body", echo.toStdString()}})},
    };
    Flags::SetDebugOutput(true);
    for (const Case& c : cases) {
        SaveSetting(Keys::CloudServerAddress, c.address);
        // Resets scripts and recorded requests so one case does not carry into the next.
        ASSERT_TRUE(sim.Reset());
        if (!c.script.is_null()) {
            ASSERT_TRUE(sim.Script(c.script));
        }
        // A new capture per case, so each case's stderr is checked on its own.
        StderrCapture err;
        CallService();
        const QString stderrText = err.Text();
        const QString log = Log();
        EXPECT_FALSE(log.contains(token)) << c.name << "\n" << log.toStdString();
        EXPECT_FALSE(stderrText.contains(token)) << c.name << "\n" << stderrText.toStdString();
    }
    Flags::SetDebugOutput(false);
    // The calls did reach the log (the check above is not vacuous).
    EXPECT_TRUE(Log().contains(QStringLiteral("access_token=***")));
}

// The masking itself: parameters, members, registered values and their encoded form.
TEST(SecretMasking, RedactsEveryFormOfASecret) {
    Logging::AddSecret(QStringLiteral("s3cr+t/Tok"));
    Logging::AddSecret(QStringLiteral("ab")); // too short to be taken
    // The pairs cover a query parameter, a JSON member with spaces around the colon, a value with
    // an escaped quote, a registered value, its percent-encoded form ("+" as %2B, "/" as %2F), and
    // a too-short value left untouched.
    const std::pair<const char*, const char*> cases[] = {
        {"x?app_id=1&access_token=abc&y=2", "x?app_id=1&access_token=***&y=2"},
        {R"({"access_token" : "abc", "n":1})", R"({"access_token" : "***", "n":1})"},
        {R"({"password2":"p\"w"})", R"({"password2":"***"})"},
        {"echo s3cr+t/Tok here", "echo *** here"},
        {"encoded s3cr%2Bt%2FTok here", "encoded *** here"},
        {"ab stays", "ab stays"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Logging::Redact(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    // The debug-line formatter masks registered values as well.
    EXPECT_EQ(DebugOutputLine(QStringLiteral("t=s3cr+t/Tok"), 3, QStringLiteral("P:")),
              QStringLiteral("[Info ]P: t=***"));
}
