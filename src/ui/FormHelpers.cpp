/*
 * Implements the shared helpers of the borderless windows: SVG pictures rendered at the screen's
 * scale, plain-text message boxes, rounded masks, palette colours, window moves and two event
 * filters. An image button stores its home position as an 8-digit text property when TImageButton
 * is built. Hover, press and release then place the image 1 or 2 pixels right and down from that
 * home, and leaving puts it back. TDragArea arms on a left press and hands the window to the
 * window manager only after the mouse has moved the drag distance.
 */
#include "ui/FormHelpers.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QSvgRenderer>
#include <QWidget>
#include <QWindow>

namespace FormHelpers {

namespace {
// Name of the dynamic property that holds an image's home text.
const char kHomeProperty[] = "nubiHome";

// Places the image d pixels right and down of its home: home "00120034" with d = 2 moves it to
// (14, 36). A widget that never had StoreHome has an empty home, so it is not moved.
void MoveBy(QWidget* image, int d) {
    const QString home = HomeText(image);
    if (home.size() <= 7)
        return;
    // The first four characters are the zero-padded left, the next four the top.
    image->move(home.left(4).toInt() + d, home.mid(4, 4).toInt() + d);
}
} // namespace

QMessageBox::StandardButton PlainMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                            const QString& text, QMessageBox::StandardButtons buttons) {
    // A local box, so exec runs a nested modal loop and the box is gone when the function returns.
    QMessageBox box(icon, title, text, buttons, parent);
    // Plain text, so characters such as '<' and '&' in the message appear as typed.
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QPixmap Picture(const QString& name, QSize size) {
    // Without an application object the scale is 1; at scale 2 a 20 x 20 request becomes a 40 x 40
    // pixel buffer.
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pm(size * dpr);
    // Transparent first, so areas the SVG does not paint stay see-through.
    pm.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/pictures/%1.svg").arg(name));
    QPainter p(&pm);
    // Scales the whole SVG to the painter's device, i.e. the full pixmap.
    renderer.render(&p);
    // The painter has to finish before the pixmap is changed and returned.
    p.end();
    // With the ratio set, widgets lay the pixmap out at its logical size.
    pm.setDevicePixelRatio(dpr);
    return pm;
}

QIcon PictureIcon(const QString& name) {
    // Unlike Picture, the icon renders the SVG on demand at each size it is asked for.
    return QIcon(QStringLiteral(":/pictures/%1.svg").arg(name));
}

void OnAppTitleMouseDown(QWidget* w) {
    // window() climbs to the top-level widget; with no native window handle yet, nothing happens.
    if (QWindow* window = w->window()->windowHandle())
        window->startSystemMove();
}

void RoundControl(QWidget* control, int W, int H) {
    // The rectangle is read now, so after a resize the mask must be set again.
    QRectF r = control->rect();
    if (control->isWindow())
        r.adjust(1, 1, -1, -1);
    QPainterPath path;
    // W x H is the whole corner ellipse, so the radii are half: W = H = 16 gives 8 px radii.
    path.addRoundedRect(r, W / 2.0, H / 2.0);
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        edit->setTextMargins(5, 0, 5, 0);
    // QRegion takes an integer polygon, so the curve is flattened before it becomes the mask.
    control->setMask(QRegion(path.toFillPolygon().toPolygon()));
    control->update();
}

void SetColours(QWidget* w, const QColor& background, const QColor& text) {
    QPalette pal = w->palette();
    // An invalid colour (the default argument) leaves that palette role unchanged.
    if (background.isValid()) {
        pal.setColor(QPalette::Window, background);
        // Without auto-fill the Window colour is not painted behind a child widget.
        w->setAutoFillBackground(true);
    }
    if (text.isValid())
        pal.setColor(QPalette::WindowText, text);
    w->setPalette(pal);
}

void StoreHome(QWidget* image) {
    // "%.4d%.4d" with x = 12 and y = 340 gives "00120340".
    image->setProperty(kHomeProperty, QString::asprintf("%.4d%.4d", image->x(), image->y()));
}

QString HomeText(const QWidget* image) {
    return image->property(kHomeProperty).toString();
}

void OnImageMouseEnter(QWidget* image) {
    MoveBy(image, 1);
}
void OnImageMouseLeave(QWidget* image) {
    MoveBy(image, 0);
}
void OnImageMouseDown(QWidget* image) {
    MoveBy(image, 2);
}
void OnImageMouseUp(QWidget* image) {
    MoveBy(image, 1);
}

TImageButton::TImageButton(QWidget* image) : QObject(image), m_Image(image) {
    image->installEventFilter(this);
    image->setCursor(Qt::PointingHandCursor);
    StoreHome(image);
}

// Events of any other object are left alone.
bool TImageButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_Image)
        return false;
    switch (event->type()) {
    case QEvent::Enter:
        OnImageMouseEnter(m_Image);
        break;
    case QEvent::Leave:
        OnImageMouseLeave(m_Image);
        break;
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            OnImageMouseDown(m_Image);
        // Presses of every button are consumed, so the image itself never sees them.
        return true;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            OnImageMouseUp(m_Image);
            // Clicked fires only when the release is inside the image, so dragging off before
            // releasing cancels the click.
            if (m_Image->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
                Q_EMIT clicked();
        }
        return true;
    default:
        break;
    }
    return false;
}

void TDragArea::Watch(QWidget* w) {
    w->installEventFilter(this);
}

// Events of every watched widget are handled alike; one drag state is shared by all of them.
bool TDragArea::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton)
            return false;
        // Global coordinates, so the measured distance is independent of the widget that got the
        // press.
        m_PressedAt = e->globalPosition().toPoint();
        m_Armed = true;
        // The press is consumed, so the widget sees no press before a move starts.
        return true;
    }
    case QEvent::MouseMove: {
        const auto* e = static_cast<QMouseEvent*>(event);
        if (!m_Armed || !(e->buttons() & Qt::LeftButton))
            return false;
        // Manhattan distance: with a drag distance of 10, a move of (6, 5) gives 11 and starts the
        // move.
        if ((e->globalPosition().toPoint() - m_PressedAt).manhattanLength() >=
            QApplication::startDragDistance()) {
            // Disarmed before the handover, so one press starts at most one move.
            m_Armed = false;
            OnAppTitleMouseDown(static_cast<QWidget*>(watched));
        }
        return true;
    }
    case QEvent::MouseButtonRelease:
        m_Armed = false;
        // The release is not consumed, so the widget still gets it.
        return false;
    default:
        return false;
    }
}

} // namespace FormHelpers
