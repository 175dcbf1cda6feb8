#pragma once

#include <QString>

// The printing system's own views of a print queue: the desktop's printer tool when it is
// installed, else the CUPS web interface. The embedded printing system has neither.
namespace PrinterPages {

enum Page { Jobs, Properties, DocumentDefaults };

// Main thread. Programs are started with an argument list; the queue name is never part of a
// command line.
void Open(const QString& queue, Page page);

} // namespace PrinterPages
