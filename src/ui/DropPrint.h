#pragma once

#include <list>
#include <memory>

#include <QObject>
#include <QStringList>

#include "ui/BackgroundTask.h"

class QMimeData;
class TFramePrinterInfo;

// Files dropped on a printer card go unchanged to the card's print queue, like any print
// (the queue's own port and the print-data listener behind it). Only local files, and only on a
// card whose printer has a print queue. The writing runs on a worker. Main thread only.
class TDropPrint : public QObject {
public:
    explicit TDropPrint(QObject* parent = nullptr);
    ~TDropPrint() override;

    // The card accepts dropped files from now on.
    void Watch(TFramePrinterInfo* card);

    // The local files of a drop, in order; other addresses and folders are left out.
    static QStringList LocalFiles(const QMimeData* data);

    // Drops handed to the workers (for tests), and the workers still writing.
    int Drops() const { return m_Drops; }
    bool Busy() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Print(const QString& instance, const QStringList& files);

    std::list<std::unique_ptr<TBackgroundTask>> m_Tasks;
    int m_Drops = 0;
};
