/*
 * Sends a printer's test print either through its print queue or over TCP to the receiver on its
 * loopback port. Send first looks up the queue and the resolution of its driver, then takes one of
 * two roads. A high-resolution driver or a large job limit gets a whole page: the printing
 * system's own test page, or, without a queue, the model's catalogue page. Every other printer
 * gets the catalogue page or a short text built here. Every failure raises NubiError with a text
 * for the user.
 */
#include "app/TestPrint.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTcpSocket>

#include "base/AnsiCodec.h"
#include "base/NubiError.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "platform/ISpooler.h"

namespace TestPrint {

namespace {

// Drivers above this resolution print documents themselves, not ESC/POS text.
constexpr int kTextResolution = 360;
// From this compressed job size on a printer takes pages, not text.
constexpr qint64 kTestPageSize = 10485760;

// Reads the whole file into memory and raises NubiError when it cannot be opened.
QByteArray ReadAll(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw NubiError(QStringLiteral("the test page %1 cannot be read").arg(file));
    return f.readAll();
}

// Straight to the receiver, the road a queue on the port would take.
void SendToPort(int port, const QByteArray& data) {
    // A port of 0 or less cannot be reached, so this fails before any socket is opened.
    if (port <= 0)
        throw NubiError(QStringLiteral("the printer has no loopback port"));
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    // Each wait here and in the loop below lasts at most 3000 ms.
    if (!socket.waitForConnected(3000))
        throw NubiError(QStringLiteral("the receiver does not listen on port %1").arg(port));
    socket.write(data);
    // Flushes until the buffer is empty or a wait fails or times out, which ends the loop.
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(3000)) {
    }
    // Success is judged before disconnecting, so the connection is closed even when this then
    // throws.
    const bool sent = socket.bytesToWrite() == 0;
    socket.disconnectFromHost();
    if (!sent)
        throw NubiError(QStringLiteral("the test print could not be sent to port %1").arg(port));
}

} // namespace

// Empty when the catalogue does not know the serial number, the entry names no page, or the named
// path is not a regular file in the driver folder.
QString CatalogueTestPage(TInboxDriverInfo& catalogue, const QString& sn) {
    TTInboxDriverInfo entry;
    if (!catalogue.GetDriverInfoFromSN(sn, entry) || entry.TestPageFile.isEmpty())
        return {};
    const QString file = TInboxDriverInfo::DriverDir() + QLatin1Char('/') + entry.TestPageFile;
    return QFileInfo(file).isFile() ? file : QString();
}

TSent Send(TInboxDriverInfo& catalogue, const TTPrinterInfo& p, const QString& testText) {
    // Reads the catalogue on the caller's thread, then delegates to the overload that takes the
    // page path.
    return Send(CatalogueTestPage(catalogue, p.SN), p, testText);
}

TSent Send(const QString& page, const TTPrinterInfo& p, const QString& testText) {
    const QString queue = p.DestPrintDriverInstance;
    // A queue counts only when it is named and the printing system still has it.
    const bool hasQueue = !queue.isEmpty() && Lib_ExistPrinter(queue);
    const QString driver = hasQueue ? Lib_GetPrinterDriverName(queue) : QString();
    TSent out;
    // Without a driver the resolution stays 0, so only the job limit can then choose the page
    // road.
    out.dpi = driver.isEmpty() ? 0 : TPrintDriverManager::GetSystemDriverMaxRes(driver);
    out.via = hasQueue ? queue : QStringLiteral("127.0.0.1:%1").arg(p.SrcLocalPort);

    // For example, a 600 dpi driver takes the page road. A 300 dpi driver with a limit of 10485760
    // does too. A 300 dpi driver with a limit of 1048576 falls through to the text road below.
    if (out.dpi > kTextResolution || p.JobCompressMaxSize >= kTestPageSize) {
        if (hasQueue) {
            if (Lib_PrintTestPage(queue) <= 0)
                throw NubiError(QStringLiteral("the print queue %1 did not take the test page: %2")
                                    .arg(queue, SpoolerLastErrorText()));
            out.kind = QStringLiteral("test page");
        } else {
            // No printing system to make the page: the model's own page stands in for it.
            if (page.isEmpty())
                throw NubiError(
                    QStringLiteral("the printer takes a test page and has neither a print queue nor a "
                                   "test page in its driver package"));
            SendToPort(p.SrcLocalPort, ReadAll(page));
            out.kind = QStringLiteral("catalogue test page");
            out.file = page;
        }
        out.message = QStringLiteral("test page sent to %1").arg(out.via);
        return out;
    }

    QByteArray data;
    if (!page.isEmpty()) {
        data = ReadAll(page);
    } else {
        const QString crlf = QStringLiteral("\r\n");
        // The text is the fixed control prefix, the configured test text, and the current time in
        // the system's short format, each on its own line, followed by seven blank lines.
        QString text = QStringLiteral("\x1b@\x1b"
                                      "C\x05") +
                       crlf + testText + crlf +
                       QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
        for (int i = 0; i < 7; ++i)
            text += crlf;
        // AnsiCodec turns characters the configured charset cannot hold into "?".
        data = AnsiCodec::FromUnicode(text);
    }
    if (hasQueue) {
        // The raw bytes go to the queue only for the generated text. A page goes by its path, but
        // ReadAll above has already run, so an unreadable page fails before the queue is tried.
        const int job = page.isEmpty()
                            ? Lib_WriteRawStringToPrinter(queue, data, QStringLiteral("云打印测试文字"))
                            : Lib_WriteFileToPrinter(queue, page);
        if (job <= 0)
            throw NubiError(QStringLiteral("the print queue %1 did not take the test print").arg(queue));
    } else {
        SendToPort(p.SrcLocalPort, data);
    }
    out.kind = page.isEmpty() ? QStringLiteral("test text") : QStringLiteral("catalogue test page");
    out.file = page;
    out.message = QStringLiteral("测试打印任务已发送，请留意打印机情况。");
    return out;
}

} // namespace TestPrint
