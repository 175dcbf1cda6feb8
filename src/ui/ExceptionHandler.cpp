/*
 * Gathers fatal-error reporting: CallStack turns the current backtrace into demangled text lines,
 * and Report logs a message with a stack at Fatal and then passes the message to ShowBox.
 * TNubiApplication::notify routes exceptions escaping an event handler into Report so the event
 * loop continues, while InstallTerminateHandler logs the current exception, or a plain terminate,
 * with the stack and aborts. The application constructor also sets the font and loads Qt's Chinese
 * texts.
 */
#include "ui/ExceptionHandler.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <QFont>
#include <QLibraryInfo>
#include <QMessageBox>

#include <cxxabi.h>
#include <execinfo.h>

#include "base/Lib_Log.h"

namespace UnhandledException {

namespace {
constexpr int kMaxFrames = 64;

// "module(mangled+0x1f) [0x4005d2]" -> "demangled (module)".
QString FrameText(const char* symbol) {
    const QString line = QString::fromLocal8Bit(symbol);
    const qsizetype open = line.indexOf(QLatin1Char('('));
    const qsizetype plus = line.indexOf(QLatin1Char('+'), open);
    if (open < 0 || plus <= open + 1)
        return line;
    const QByteArray mangled = line.mid(open + 1, plus - open - 1).toLatin1();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status), &std::free);
    // A name that fails to demangle is shown in its mangled form.
    const QString function =
        status == 0 && name ? QString::fromUtf8(name.get()) : QString::fromLatin1(mangled);
    return function + QStringLiteral(" (") + line.left(open) + QLatin1Char(')');
}

QString MessageOf(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知异常");
    }
}
} // namespace

// Opened without blocking and deleted when closed; it may be replaced, or emptied so that Report
// only logs.
std::function<void(const QString&)> ShowBox = [](const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Veradyne云打印"), message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
};

QString CallStack(int skipFrames) {
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
    QString stack;
    // The frames up to this function's own belong to the unwinder: normally just this one, but
    // a sanitizer's interception of backtrace() adds its own frame before it.
    int first = 1;
    // Only the first four frames are searched for CallStack's own mangled name; if none matches,
    // the stack starts after frame 0.
    for (int i = 0; symbols && i < n && i < 4; ++i) {
        if (std::strstr(symbols.get()[i], "UnhandledException9CallStack")) {
            first = i + 1;
            break;
        }
    }
    // skipFrames drops that many callers as well, for example 1 leaves out the reporting function
    // itself.
    for (int i = first + skipFrames; symbols && i < n; ++i)
        stack += FrameText(symbols.get()[i]) + QStringLiteral("\r\n");
    return stack;
}

void Report(const QString& message, const QString& stack) {
    TLog::Fatal(QStringLiteral("软件发生异常：") + message + QStringLiteral("\r\n") + stack +
                QStringLiteral("\r\n"));
    if (ShowBox)
        ShowBox(message);
}

void InstallTerminateHandler() {
    std::set_terminate([] {
        const std::exception_ptr p = std::current_exception();
        TLog::Fatal(QStringLiteral("软件发生异常：") + (p ? MessageOf(p) : QStringLiteral("std::terminate")) +
                    QStringLiteral("\r\n") + CallStack() + QStringLiteral("\r\n"));
        // Aborts after logging, so no further handler runs.
        std::abort();
    });
}

} // namespace UnhandledException

TNubiApplication::TNubiApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 10));
    // The windows speak Chinese; Qt's own texts (standard buttons, file dialogs) follow.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // When the translation file cannot be loaded, Qt's own texts stay untranslated.
    if (m_QtTexts.load(QStringLiteral("qtbase_zh_CN"), folder))
        installTranslator(&m_QtTexts);
}

// After a report, false is returned as for an unhandled event, and the event loop keeps running.
bool TNubiApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        UnhandledException::Report(QString::fromUtf8(e.what()), UnhandledException::CallStack());
    } catch (...) {
        UnhandledException::Report(QStringLiteral("未知异常"), UnhandledException::CallStack());
    }
    return false;
}
