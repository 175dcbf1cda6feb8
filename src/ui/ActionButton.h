#pragma once

#include <QAbstractButton>
#include <QColor>

class QPushButton;

// A picture, panel or caption that acts on a click. It is a button to the accessibility layer
// (role and name), sits in the tab chain, draws a frame while it has the keyboard focus, and
// Enter, Return or Space press it. Mouse clicks do not take the focus, so the frame only shows
// for keyboard use.
class TActionButton : public QAbstractButton {
public:
    explicit TActionButton(QWidget* parent, const QString& name = {});

    // The accessible name (also the tooltip when no other tooltip is set).
    void SetName(const QString& name);
    // The background, empty for none.
    void SetFill(const QColor& fill);
    QColor Fill() const { return m_Fill; }
    // The focus frame colour: light on dark backgrounds.
    void SetFocusColour(const QColor& c) { m_FocusColour = c; }
    // The picture, drawn centred at iconSize().
    void SetPicture(const QString& picture);

protected:
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    QColor m_Fill;
    QColor m_FocusColour{0x8958FF};
};

// The same keyboard rules for a plain push button of ours: Enter and Return press it also
// outside dialogs, and its style sheet gains a frame while it has the keyboard focus.
void MakeKeyboardButton(QPushButton* button, const QString& name);

// The focus frame of our buttons, for style sheets that style a QPushButton.
QString FocusFrameStyle();
