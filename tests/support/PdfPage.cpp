/*
 * Builds a minimal one-page PDF as bytes. It writes a content stream of filled rectangles, then
 * four numbered objects (catalogue, page tree, page, stream), then a cross-reference table of each
 * object's byte offset and a trailer pointing at that table. The offsets are read from the growing
 * buffer itself, so the table stays right whatever width the numbers have.
 */
#include "support/PdfPage.h"

namespace testsupport {

QByteArray PdfPage(double width, double height, const QList<QRectF>& boxes) {
    // Fixed notation with two decimals: a box (10, 20, 30, 40) becomes "10.00 20.00 30.00 40.00 re
    // f".
    auto number = [](double v) { return QByteArray::number(v, 'f', 2); };
    QByteArray content = "0 g\n";
    for (const QRectF& b : boxes)
        content += number(b.x()) + ' ' + number(b.y()) + ' ' + number(b.width()) + ' ' + number(b.height()) +
                   " re f\n";
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(width) + ' ' + number(height) +
            "] /Resources << >> /Contents 4 0 R >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // Object i+1 starts here; the first one, after the 9-byte header, gets offset 9, written
        // below as 0000000009.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype o : offsets)
        pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

} // namespace testsupport
