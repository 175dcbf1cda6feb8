/*
 * Opens the job list or the settings of a printer queue. It checks that the spooler knows the
 * queue, asks the spooler for the queue's web page, and prefers system-config-printer started
 * against the scheduler of that page. When the tool is not found or does not start, the page opens
 * in the default browser; each failure before that is logged as a warning.
 */
#include "ui/PrinterPages.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "base/Lib_Log.h"
#include "platform/ISpooler.h"

namespace PrinterPages {

void Open(const QString& queue, Page page) {
    // An empty name or an unknown queue only logs a warning.
    if (queue.isEmpty() || !Spooler().GetPrinter(queue)) {
        TLog::Warn(QStringLiteral("打印机不存在，无法打开它的页面：%1").arg(queue));
        return;
    }
    // The flag asks the spooler for the document-defaults page instead of the queue page.
    const QUrl web(Spooler().WebPage(queue, page == DocumentDefaults));
    if (!web.isValid() || web.isEmpty()) {
        TLog::Warn(QStringLiteral("当前打印系统没有打印队列页面：%1").arg(queue));
        return;
    }
    // findExecutable searches the directories of PATH.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("system-config-printer"));
    if (!tool.isEmpty()) {
        QProcess process;
        process.setProgram(tool);
        // Jobs opens the job list; any other page opens the printer's settings.
        process.setArguments(page == Jobs ? QStringList{QStringLiteral("--show-jobs"), queue}
                                          : QStringList{QStringLiteral("--configure-printer"), queue});
        // The tool asks the scheduler that holds our queues.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CUPS_SERVER"), QStringLiteral("%1:%2").arg(web.host()).arg(web.port(631)));
        process.setProcessEnvironment(env);
        // Detached, so the tool outlives this call; if it fails to start, the browser is tried.
        if (process.startDetached())
            return;
    }
    if (!QDesktopServices::openUrl(web))
        TLog::Warn(QStringLiteral("无法打开打印队列页面：%1").arg(web.toString()));
}

} // namespace PrinterPages
