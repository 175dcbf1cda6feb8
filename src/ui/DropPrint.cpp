/*
 * Lets printer cards take dropped files: Watch turns on drops and routes each card's drag events
 * through eventFilter, which accepts a drag only when the card has a print queue and the data
 * carries local files, and on the drop hands them to Print. Print starts one background task per
 * drop that writes the files in order to the queue and logs each one that fails; finished tasks
 * are pruned when the next drop arrives.
 */
#include "ui/DropPrint.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include "base/Lib_Log.h"
#include "drivers/Lib_Printer.h"
#include "ui/FramePrinterInfo.h"

TDropPrint::TDropPrint(QObject* parent) : QObject(parent) {}

// The tasks join their threads: a print in progress is finished before the window goes.
TDropPrint::~TDropPrint() = default;

void TDropPrint::Watch(TFramePrinterInfo* card) {
    // Both are needed: without accepting drops the card gets no drag events to filter.
    card->setAcceptDrops(true);
    card->installEventFilter(this);
}

QStringList TDropPrint::LocalFiles(const QMimeData* data) {
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        // Folders and paths that no longer exist are left out.
        if (QFileInfo(path).isFile())
            files << path;
    }
    return files;
}

bool TDropPrint::Busy() const {
    for (const auto& task : m_Tasks)
        if (task->Busy())
            return true;
    return false;
}

bool TDropPrint::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return QObject::eventFilter(watched, event);
    auto* card = qobject_cast<TFramePrinterInfo*>(watched);
    auto* drop = static_cast<QDropEvent*>(event);
    const QString instance = card ? card->m_PrinterInfo.DestPrintDriverInstance : QString();
    const QStringList files = LocalFiles(drop->mimeData());
    // Refused drags are still consumed, so the card's own handlers never see them.
    if (instance.isEmpty() || files.isEmpty()) {
        drop->ignore();
        return true;
    }
    // Accepted on enter and move too, so the cursor shows the drop as allowed before it happens.
    drop->acceptProposedAction();
    if (type == QEvent::Drop)
        Print(instance, files);
    return true;
}

void TDropPrint::Print(const QString& instance, const QStringList& files) {
    ++m_Drops;
    // Finished tasks are dropped here; running ones stay, and the list keeps each task at a fixed
    // address while it runs.
    m_Tasks.remove_if([](const auto& task) { return !task->Busy(); });
    auto& task = m_Tasks.emplace_back(std::make_unique<TBackgroundTask>());
    task->Run<int>(
        this,
        [instance, files] {
            for (const QString& file : files)
                if (Lib_WriteFileToPrinter(instance, file) <= 0)
                    TLog::Warn(QStringLiteral("拖放的文件没有送到打印机（%1）：%2").arg(instance, file));
            return 0;
        },
        [](int) {});
}
