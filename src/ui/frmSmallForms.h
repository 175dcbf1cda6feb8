#pragma once

#include <QDialog>
#include <QLabel>

#include "ui/ActionButton.h"

class QLabel;
class QPushButton;
class QTextBrowser;

// The common frame of the borderless windows: a 64 px title strip (#F7F7F7) with a centred
// title and a close button over a white content panel; the strip and title move the window.
class TFormBase2 : public QDialog {
    Q_OBJECT
public:
    explicit TFormBase2(QWidget* parent = nullptr, QSize size = QSize(600, 400));

    void SetTitle(const QString& title);
    QWidget* Content() const { return m_Content; }
    QLabel* TitleLabel() const { return m_Title; }
    QPushButton* CloseButton() const { return m_Close; }
    static void RoundControl(QWidget* control, int W, int H);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void LayoutParts();

    QWidget* m_Strip;
    QLabel* m_Title;
    QPushButton* m_Close;
    QWidget* m_Content;
};

// The older message dialog (used by the LAN search): OK (retry when Modal is 5) and Cancel.
class TFormMessageBox : public QDialog {
    Q_OBJECT
public:
    static constexpr int ResultOK = 1;
    static constexpr int ResultCancel = 2;
    static constexpr int ResultRetry = 4;

    explicit TFormMessageBox(QWidget* parent = nullptr);

    int Modal = 0;
    void SetMainTitle(const QString& text);
    void SetContext(const QString& text);

    QWidget* OkImage() const { return m_OkImage; }
    QWidget* CancelImage() const { return m_CancelImage; }
    QPushButton* CloseButton() const { return m_Close; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    QLabel* m_MainTitle;
    QLabel* m_Context;
    TActionButton* m_OkImage;
    TActionButton* m_CancelImage;
    QPushButton* m_Close;
};

// Licence (0) or privacy policy (1), as rich text.
class TFormAgreement : public QDialog {
    Q_OBJECT
public:
    explicit TFormAgreement(QWidget* parent = nullptr);

    int m_AgreementID = 0;

    QTextBrowser* View() const { return m_View; }
    QLabel* TitleLabel() const { return m_Title; }
    // Loads the text of m_AgreementID; throws NubiError when it cannot be read.
    void LoadText();

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* m_Title;
    QPushButton* m_Close;
    QTextBrowser* m_View;
};
