#pragma once

class QCoreApplication;

// SIGINT and SIGTERM end the event loop (through a self-pipe, so the handler itself does
// nothing unsafe); the program then shuts down in its normal order.
void QuitOnTerminationSignals(QCoreApplication& app);
