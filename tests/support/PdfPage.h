#pragma once

#include <QByteArray>
#include <QList>
#include <QRectF>

namespace testsupport {

// A one-page PDF of `width` x `height` pt holding black boxes (x, y from the bottom left, in
// pt), written by hand with the offsets of its cross-reference table, so no tool makes it.
QByteArray PdfPage(double width, double height, const QList<QRectF>& boxes);

} // namespace testsupport
