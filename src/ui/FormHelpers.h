#pragma once

#include <QColor>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QString>

class QLabel;
class QWidget;

// Helpers shared by the borderless windows: pictures, moving by a title strip, rounded
// corners, and images used as buttons that sink when pressed.
namespace FormHelpers {

// A picture of ours (":/pictures/<name>.svg") rendered at `size` for the screen's scale.
QPixmap Picture(const QString& name, QSize size);
QIcon PictureIcon(const QString& name);

// Starts moving the window that holds `w` (the window manager takes over the drag).
void OnAppTitleMouseDown(QWidget* w);

// Clips `control` to a rounded rectangle with corner ellipse W x H (1 px inside its edges for
// top-level windows). Masks need no compositor, so the corners are clean on any desktop. Line
// edits get 5 px of text margin on each side so the corners never cut text.
void RoundControl(QWidget* control, int W, int H);

// A modal message box whose text is never read as markup (it may hold outside text); returns
// the button pressed.
QMessageBox::StandardButton PlainMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                            const QString& text,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Background and text colours of a widget through its palette.
void SetColours(QWidget* w, const QColor& background, const QColor& text = QColor());

// Image buttons remember their home position as "%04d%04d" (left, top); a home text of 7
// characters or fewer turns the effect off.
void StoreHome(QWidget* image);
QString HomeText(const QWidget* image);
void OnImageMouseEnter(QWidget* image);
void OnImageMouseLeave(QWidget* image);
void OnImageMouseDown(QWidget* image);
void OnImageMouseUp(QWidget* image);

// Drives the four helpers above from the mouse events of one image; emits clicked on release
// inside the image.
class TImageButton : public QObject {
    Q_OBJECT
public:
    explicit TImageButton(QWidget* image);
    bool eventFilter(QObject* watched, QEvent* event) override;
Q_SIGNALS:
    void clicked();

private:
    QWidget* m_Image;
};

// Starts moving the window when the left button is pressed on any of the watched widgets and
// the mouse moves. Waiting for the move leaves clicks and double clicks to the widget: once the
// window manager moves the window it takes the mouse, and they would never arrive.
class TDragArea : public QObject {
public:
    using QObject::QObject;
    void Watch(QWidget* w);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPoint m_PressedAt;
    bool m_Armed = false;
};

} // namespace FormHelpers
