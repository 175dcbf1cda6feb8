/*
 * Logs each notice at Info: the balloon as title and text, and one line per job result with ID,
 * printer SN, status and result message, using the status text when that message is empty.
 */
#include "jobs/Notifier.h"

#include "base/Lib_Log.h"

void TLogNotifier::BalloonHint(const QString& title, const QString& text) {
    TLog::Info(QStringLiteral("%1：%2").arg(title, text));
}

void TLogNotifier::ShowJobResult(int showType, const std::vector<TTJobInfo>& jobs) {
    for (const TTJobInfo& job : jobs) {
        const QString detail = job.result_msg.isEmpty() ? JobStatusText(job.Status) : job.result_msg;
        TLog::Info(QStringLiteral("打印任务反馈%1：任务%2（%3）%4=%5")
                       .arg(showType == 1 ? QStringLiteral("（多机打印）") : QString(), job.ID, job.PrinterSN)
                       .arg(job.Status)
                       .arg(detail));
    }
}
