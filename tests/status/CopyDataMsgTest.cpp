#include "status/CopyDataMsg.h"

#include <gtest/gtest.h>

#include "base/Lib_Log.h"
#include "support/TestSupport.h"

// Without a push channel nothing drains the message queue: a flood of copied-data texts fills
// it, and every text beyond is refused, with one log line for the whole run of refusals.
TEST(CopyDataMsg, FullQueueRefusesAndLogsOnce) {
    testsupport::TempFolders folders;
    Logging::Configure(folders.DataDir());
    int taken = 0;
    QString answer;
    for (int i = 0; i < 5000; ++i) {
        answer = CopyDataMsg(QStringLiteral("NewMqttMessage:print/ABC=P/%1;").arg(i % 4));
        if (answer != QStringLiteral("OK"))
            break;
        ++taken;
    }
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 5000) << "the queue never refused";
    EXPECT_EQ(answer, QString());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(CopyDataMsg(QStringLiteral("NewMqttMessage:print/ABC=P/1;")), QString());
    const QString log = testsupport::ReadText(Logging::LogFilePath(folders.DataDir()));
    Logging::Shutdown();
    EXPECT_EQ(log.count(QStringLiteral("消息队列已满，拒绝了收到的消息。")), 1);
}
