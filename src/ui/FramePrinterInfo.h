/*
 * Declares the printer card. The owner sets m_PrinterInfo and m_LocalNetWorkStatus and then calls
 * ShowInfo, and hears clicks through m_OnRunTool and Ctrl double clicks through
 * m_OnPrinterCommand. The accessors expose the child controls.
 */
#pragma once

#include <functional>

#include <QFrame>

#include "domain/PrinterInfo.h"
#include "ui/ActionButton.h"

class QLabel;

// One printer card. Cards are created once and refilled with another printer's record.
class TFramePrinterInfo : public QFrame {
    Q_OBJECT
public:
    // Size of the whole card; the white inner panel is 20 px shorter.
    static constexpr int kWidth = 726;
    static constexpr int kHeight = 208;
    // Longest name shown before it is cut and ended with "...".
    static constexpr int kNameMax = 20;

    explicit TFramePrinterInfo(QWidget* parent = nullptr);

    // Changes to the record show only after ShowInfo.
    TTPrinterInfo m_PrinterInfo;
    // Receives the clicked control; Tag gives its action, 1 to 6.
    std::function<void(QWidget*)> m_OnRunTool;
    // Read only for the name tooltip, which marks the driver as unbound when it is false.
    bool m_LocalNetWorkStatus = false;
    // Ctrl + double click on the name (1: print queue) or the SN (6: document defaults).
    std::function<void(int action, const QString& instance)> m_OnPrinterCommand;

    void ShowInfo();
    void Set_PrinterStatusInfo(int NetType, int Code, const QString& Text);
    void RunPrinterTool(QWidget* Sender);

    // The action tag of a control (0 when it has none).
    static int Tag(const QObject* control);

    QLabel* NameLabel() const { return m_Name; }
    QLabel* SnLabel() const { return m_SN; }
    QLabel* Status1Label() const { return m_Status1; }
    QLabel* Status2Label() const { return m_Status2; }
    // n is 1 to 5 and is not checked.
    TActionButton* Tool(int n) const { return m_Tools[n - 1]; } // 1..5
    QLabel* ToolLabel(int n) const { return m_ToolLabels[n - 1]; }
    TActionButton* TypePicture() const { return m_TypePicture; }
    TActionButton* DriverOpPicture() const { return m_DriverOp; }
    TActionButton* DriverVersionPicture() const { return m_DriverVersion; }
    QWidget* Inner() const { return m_Inner; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TActionButton* MakeTool(int tag, const QString& picture, const QString& caption);
    TActionButton* PictureButton(QRect geometry, const QString& picture, const QString& name);
    void SetTag(QWidget* control, int tag);
    void SetToolHover(int index, bool on);

    QWidget* m_Inner;
    QLabel* m_Name;
    QLabel* m_SN;
    QLabel* m_Status1;
    QLabel* m_Status2;
    TActionButton* m_TypePicture;
    TActionButton* m_DriverOp;
    TActionButton* m_DriverVersion;
    // Index = action tag − 1.
    TActionButton* m_Tools[5];
    QLabel* m_ToolLabels[5];
};
