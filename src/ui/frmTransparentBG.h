#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

// The dimming overlay: covers the main window and shows another window modally on top of it;
// its own result is that window's result.
class TFormTransparentBG : public QDialog {
    Q_OBJECT
public:
    explicit TFormTransparentBG(QWidget* parent = nullptr);

    QPointer<QDialog> m_Form;       // the window to show on the overlay
    QPointer<QWidget> m_ParentForm; // a window to cover exactly (optional)

    int exec() override;
    void done(int r) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    void OnTimer();

    QTimer m_Timer;
    QPixmap m_Backdrop;
};
