#pragma once

#include <functional>

#include <QApplication>
#include <QString>
#include <QTranslator>

// Exceptions that reach the application: logged at Fatal with the call stack, then shown.
namespace UnhandledException {

// The caller's call stack, one demangled frame a line (each ended by "\r\n").
QString CallStack(int skipFrames = 0);
// "软件发生异常：" + message + "\r\n" + stack + an empty line, logged at Fatal; then the box.
void Report(const QString& message, const QString& stack);
// Shows the message; a non-modal box by default so a failed handler cannot stack up nested
// event loops. Tests replace it.
extern std::function<void(const QString&)> ShowBox;
// std::terminate logs the same way before the process ends.
void InstallTerminateHandler();

} // namespace UnhandledException

// The tray program's application object: an exception escaping an event handler is reported
// and the event loop goes on. It sets the program's font and Chinese texts for Qt's own controls.
class TNubiApplication : public QApplication {
public:
    TNubiApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

private:
    QTranslator m_QtTexts;
};
