#pragma once

#include <functional>
#include <vector>

#include <QDialog>
#include <QTimer>

#include "domain/JobInfo.h"

class IDriverCatalogue;
class QLabel;
class QPushButton;

// The job result notice at the bottom right of the screen: one ended job (type 0) or every part
// of a team-work group (type 1). A good outcome closes itself after eleven ticks; any other
// waits for the user. Shown without taking the focus. Main thread only.
class TFormCloudJobResult : public QDialog {
    Q_OBJECT
public:
    static constexpr int kHeight = 277;

    // `catalogue` gives the size limits named in the text of a job that was too large (may be null).
    explicit TFormCloudJobResult(IDriverCatalogue* catalogue = nullptr, QWidget* parent = nullptr);

    int m_ShowType = 0;
    TTJobInfo m_JobInfo;
    std::vector<TTJobInfo> m_JobInfoList;
    // Whether the main window is showing; while it is not, the notice is raised on its first ticks.
    std::function<bool()> MainWindowShowing;

    // Prepares the window for m_ShowType and its job(s) and shows it.
    void ShowResult();
    void HideWindow();
    // The text for one job.
    QString JobStatusInfo(const TTJobInfo& job) const;
    // What the job manager does to show a result: hides a notice still showing, lets the events
    // run, then shows the new one.
    void Present(int showType, const std::vector<TTJobInfo>& jobs);

    // Parts, for tests.
    enum Picture { picSuccess, picFailure, picNotice };
    bool PictureShown(Picture p) const;
    QLabel* ResultTitle() const { return m_ResultTitle; }
    QLabel* Information() const { return m_Info; }
    QPushButton* HideButton() const { return m_Hide; }
    bool CountingDown() const { return m_Timer.isActive(); }
    int Elapsed() const { return m_Elapsed; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void OnTimer();
    void Close();

    IDriverCatalogue* m_Catalogue;
    QWidget* m_Strip;
    QLabel* m_Title;
    QPushButton* m_Hide;
    QLabel* m_ResultTitle;
    QLabel* m_Info;
    QLabel* m_Pictures[3] = {};
    QTimer m_Timer;
    int m_Elapsed = 0; // design milliseconds counted by the auto-close timer
};
