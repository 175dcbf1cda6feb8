#pragma once

#include <functional>

#include <QColor>

#include "ui/ActionButton.h"

// One entry of the main window's navigator: 142 x 90, a picture over a caption. The selected
// entry is drawn #7235EA and ignores hover; another one turns #8958FF under the mouse.
class TNavEntry : public TActionButton {
public:
    static inline const QColor kSelected{0x7235EA};
    static inline const QColor kHover{0x8958FF};

    TNavEntry(QWidget* parent, const QString& picture, const QString& caption, QColor base);

    void SetSelected(bool selected);
    bool Selected() const { return m_Selected; }
    QColor Colour() const { return Fill(); }
    QColor Base() const { return m_Base; }
    std::function<void()> OnClick;

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    QColor m_Base;
    bool m_Selected = false;
};
