/*
 * Removes a bound cloud printer. It supplies the question shown before waiting jobs are dropped,
 * deletes the printer's print queue, and runs the whole unbinding in a fixed order: waiting jobs,
 * queue, registration, history, and finally the saved job lists.
 */
#include "app/UnbindPrinter.h"

#include "app/CloudPrintService.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "jobs/JobManager.h"

namespace UnbindPrinter {

QString WaitingJobsQuestion(int count) {
    return QStringLiteral(
               "当前云打印机尚有%1个任务等待传输，必须先清除这些打印任务才能删除！\r\n是否清除这些任务？")
        .arg(count);
}

void RemoveQueue(const TTPrinterInfo& printer) {
    const QString queue = printer.DestPrintDriverInstance;
    if (!queue.isEmpty() && Lib_ExistPrinter(queue)) {
        QString message;
        // Deletion counts as done only when the call returns the queue's own name; the driver
        // manager's message is appended when it gave one.
        if (TPrintDriverManager::DeletePrintDriverInstance(queue, message) != queue) {
            QString text = QStringLiteral("删除打印驱动%1失败，请稍后重新操作。").arg(queue);
            if (!message.isEmpty())
                text += QStringLiteral("\r\n\r\n错误信息：") + message;
            throw NubiError(text);
        }
    }
}

TUnbound Unbind(TCloudPrintService& service, TJobManager& jobs, const TTPrinterInfo& printer) {
    TUnbound out;
    // Waiting jobs go first. If RemoveQueue then throws, they are already gone, while the
    // registration and the history remain.
    out.removedJobs = jobs.GetWorkingJobCount(printer.SN);
    if (out.removedJobs > 0)
        jobs.RemoveAllWorkingJob(printer.SN);
    RemoveQueue(printer);
    service.DeletePrinter(printer.SN);
    out.removedHistory = jobs.ClearHistoryJob(printer.SN);
    // A failed save is only logged, so the unbinding still returns its counts.
    try {
        jobs.SaveJobList();
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("保存任务列表失败：%1").arg(QString::fromUtf8(e.what())));
    }
    return out;
}

} // namespace UnbindPrinter
