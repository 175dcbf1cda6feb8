#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QPixmap>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "domain/ServiceRecords.h"
#include "ui/ActionButton.h"
#include "ui/BackgroundTask.h"

class QLabel;
class QPropertyAnimation;
class QPushButton;
class TADInfoUpdate_T;

// The picture of the strip: a button that opens the advertisement's link. A new picture slides
// in from the bottom while the previous one leaves at the top.
class TADPicture : public TActionButton {
    Q_OBJECT
    Q_PROPERTY(qreal progress READ Progress WRITE SetProgress)
public:
    explicit TADPicture(QWidget* parent);

    // The next picture; with a transition running it is the one coming in.
    void SetPicture(const QPixmap& picture);
    void Clear();
    QPixmap Picture() const { return m_Current; }
    qreal Progress() const { return m_Progress; }
    void SetProgress(qreal progress);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void DrawScaled(class QPainter& p, const QPixmap& picture, int dy);

    QPixmap m_Previous;
    QPixmap m_Current;
    qreal m_Progress = 1;
};

// The advertisement strip at the bottom of the main window: a 36 px bar that expands to 200 px
// with the pictures of the current advertisement set (stored by TADInfoUpdate_T), changing
// every 10 s. Pictures are read and decoded on a worker; one that does not decode is removed
// and never shown. Main thread only.
class TADStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCollapsedHeight = 36;
    static constexpr int kExpandedHeight = 200;

    explicit TADStrip(QWidget* parent = nullptr);
    // Stops the update worker and removes the folders of earlier sets.
    ~TADStrip() override;

    int m_AdPanel_Status = 1; // 1 expanded, otherwise collapsed
    TADInfoList m_adInfo;     // Image holds the full path
    std::unique_ptr<TADInfoUpdate_T> m_ad_update_t;

    // Run at every activation of the main window.
    void _ADPanel_StartCheck();
    void UpdateAndShowADPanel(bool Expanded);
    // Reads the current set (on a worker); `then` runs once it is shown.
    void InitAndShowAD(std::function<void()> then = {});
    void LoadNextImage();
    void CheckAndUpdateAD_Start();
    void SlideTick();

    // The rule for a picture's link: only http and https addresses are opened.
    static bool OpenableUrl(const QString& url);
    // Opens a link (QDesktopServices; tests replace it).
    std::function<void(const QUrl&)> OpenUrl;
    // The strip's height changed (the window lays out its pages).
    std::function<void(int height)> OnHeightChanged;

    bool Expanded() const { return m_Expanded; }
    bool Loading() const { return m_Load.Busy(); }
    bool TransitionRunning() const;
    bool SlideTimerActive() const { return m_SlideTimer.isActive(); }
    int ShownEntry() const { return m_Shown; }
    QPushButton* ToggleButton() const { return m_Toggle; }
    TADPicture* Viewer() const { return m_Viewer; }
    QLabel* RemarkLabel() const { return m_Remark; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    struct Loaded {
        TADInfoList entries;
        QList<QImage> images;
    };
    static Loaded ReadCurrentSet();
    void ShowLoaded(const Loaded& loaded);
    void CheckTimer();
    void StopViewer();
    void OnToggle();
    void OnPictureClick();
    void OnUpdateEnd(int resultCode);

    bool m_Expanded = false;
    int m_Counter = 0;
    int m_Shown = -1;
    std::vector<QPixmap> m_Pictures;
    QTimer m_SlideTimer;
    QPropertyAnimation* m_Transition;
    TBackgroundTask m_Load;
    bool m_ReloadPending = false;
    std::vector<std::function<void()>> m_AfterLoad;
    QLabel* m_Remark;
    QPushButton* m_Toggle;
    TADPicture* m_Viewer;
};
