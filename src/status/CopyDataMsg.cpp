#include "status/CopyDataMsg.h"

#include <atomic>

#include "base/AnsiCodec.h"
#include "base/Lib_Log.h"
#include "status/MqttStatus_T.h"

namespace {
const QString kPrefix = QStringLiteral("NewMqttMessage:");
}

QString CopyDataMsg(const QString& text) {
    TLog::Warn(QStringLiteral("收到新消息：") + text);
    if (!text.startsWith(kPrefix) || !text.endsWith(QLatin1Char(';'))) {
        for (int i = 0; i < 3; ++i)
            TLog::Warn(QStringLiteral("不能处理的消息！"));
        return {};
    }
    // The topic starts right after the whole prefix; only the first "=" separates it from the
    // payload, so a payload may itself contain "=". Without "=" the payload is empty.
    const QString body = text.mid(kPrefix.size(), text.size() - kPrefix.size() - 1);
    const qsizetype eq = body.indexOf(QLatin1Char('='));
    const QString topic = eq < 0 ? body : body.left(eq);
    const QString payload = eq < 0 ? QString() : body.mid(eq + 1);
    // A full queue refuses the text: the sender hears so, and the log says it once per run of
    // refusals (a flooding sender must not flood the log as well).
    static std::atomic<bool> refusing{false};
    if (!TMqttStatus_T::QueueMessage(AnsiCodec::FromUnicode(topic).constData(),
                                     AnsiCodec::FromUnicode(payload).constData())) {
        if (!refusing.exchange(true))
            TLog::Warn(QStringLiteral("消息队列已满，拒绝了收到的消息。"));
        return {};
    }
    refusing = false;
    return QStringLiteral("OK");
}
