/*
 * Drives the expandable advertisement strip. TADPicture paints one picture, and while its progress
 * property runs from 0 to 1 it slides the previous picture up and out as the new one rises in.
 * TADStrip reads the stored set on a worker through ReadCurrentSet, turns it into pixmaps in
 * ShowLoaded and cycles through them. The slide timer and the transition take turns: SlideTick
 * stops the timer and starts a transition, and the transition's finished signal restarts the timer
 * through CheckTimer, so each wait counts from the end of a slide. _ADPanel_StartCheck and
 * OnUpdateEnd (re)load the set; OnToggle persists the expanded state.
 */
#include "ui/ADStrip.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "maintenance/ADInfoUpdate_T.h"
#include "ui/FormHelpers.h"

using namespace std::chrono_literals;
using namespace FormHelpers;

namespace {
constexpr auto kSlideInterval = 10000ms;
constexpr auto kTransition = 600ms;
constexpr int kDefaultPlatformType = 6;
const QString kExpandHint = QStringLiteral("展开广告页面");
const QString kCollapseHint = QStringLiteral("收起广告页面");

// Reads ADPlatformType from Config.ini; a missing or non-integer value (after trimming) falls back
// to kDefaultPlatformType.
int PlatformType() {
    const QString text = TConfig::Get(QStringLiteral("Config"), QStringLiteral("ADPlatformType"), false, {},
                                      QStringLiteral("Config.ini"));
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : kDefaultPlatformType;
}
} // namespace

TADPicture::TADPicture(QWidget* parent) : TActionButton(parent) {
    setCursor(Qt::PointingHandCursor);
}

void TADPicture::SetPicture(const QPixmap& picture) {
    // The outgoing picture is kept so paintEvent can draw it leaving during a transition.
    m_Previous = m_Current;
    m_Current = picture;
    update();
}

void TADPicture::Clear() {
    m_Previous = QPixmap();
    m_Current = QPixmap();
    m_Progress = 1;
    update();
}

void TADPicture::SetProgress(qreal progress) {
    m_Progress = progress;
    update();
}

void TADPicture::DrawScaled(QPainter& p, const QPixmap& picture, int dy) {
    if (picture.isNull())
        return;
    // Fits the picture inside the widget, keeping its aspect, and centres it, e.g. 800x400 in a
    // 560x156 viewer becomes 312x156 at x = 124; dy then shifts it vertically.
    const QSize s = picture.size().scaled(size(), Qt::KeepAspectRatio);
    p.drawPixmap(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2 + dy), s), picture);
}

void TADPicture::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), Qt::white);
    p.setClipRect(rect());
    if (m_Progress < 1) {
        // Both pictures move up by the same shift. At progress 0.5 in a 156 px viewer the shift is
        // 78, so the previous picture is drawn 78 px above its place and the new one starts 78 px
        // below the top; the clip keeps both inside the widget.
        const int shift = qRound(height() * m_Progress);
        DrawScaled(p, m_Previous, -shift);
        DrawScaled(p, m_Current, height() - shift);
    } else {
        DrawScaled(p, m_Current, 0);
    }
    if (hasFocus()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0x8958FF), 2));
        p.setBrush(Qt::NoBrush);
        // The 2 px pen is centred on a rectangle inset by 1 px, so the focus ring lies wholly
        // within the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
}

TADStrip::TADStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("adStrip"));
    setAccessibleName(QStringLiteral("广告"));
    SetColours(this, QColor(0xEFEAFB));
    OpenUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    m_Remark = new QLabel(this);
    m_Remark->setStyleSheet(QStringLiteral("color:#666666;font-size:13px;"));
    m_Toggle = new QPushButton(this);
    m_Toggle->setObjectName(QStringLiteral("adToggleButton"));
    m_Toggle->setFlat(true);
    m_Toggle->setCursor(Qt::PointingHandCursor);
    m_Toggle->setIconSize(QSize(20, 20));
    m_Toggle->setStyleSheet(
        QStringLiteral("QPushButton{border:2px solid transparent;background:transparent;}") +
        FocusFrameStyle());
    MakeKeyboardButton(m_Toggle, kExpandHint);
    connect(m_Toggle, &QPushButton::clicked, this, [this] { OnToggle(); });
    m_Viewer = new TADPicture(this);
    m_Viewer->setObjectName(QStringLiteral("adPicture"));
    m_Viewer->SetName(QStringLiteral("打开广告"));
    m_Viewer->hide();
    connect(m_Viewer, &QAbstractButton::clicked, this, [this] { OnPictureClick(); });

    // Animates the viewer's progress from 0 to 1; when it finishes, CheckTimer restarts the slide
    // timer.
    m_Transition = new QPropertyAnimation(m_Viewer, "progress", this);
    m_Transition->setStartValue(0.0);
    m_Transition->setEndValue(1.0);
    m_Transition->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_Transition, &QPropertyAnimation::finished, this, [this] { CheckTimer(); });
    m_SlideTimer.setInterval(Timing::TimerMs(kSlideInterval));
    connect(&m_SlideTimer, &QTimer::timeout, this, [this] { SlideTick(); });

    // Starts as the collapsed bar with no entries, so UpdateAndShowADPanel(false) only sets the
    // icon and hints, and OnHeightChanged is not called because the height already matches.
    resize(width(), kCollapsedHeight);
    UpdateAndShowADPanel(false);
}

TADStrip::~TADStrip() {
    // The update object is destroyed before the earlier sets' folders are removed.
    m_ad_update_t.reset();
    ADContent::ClearHistoryAD();
}

bool TADStrip::OpenableUrl(const QString& url) {
    const QUrl u(url.trimmed(), QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    return u.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !u.host().isEmpty();
}

bool TADStrip::TransitionRunning() const {
    return m_Transition->state() == QAbstractAnimation::Running;
}

void TADStrip::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Remark on the left of the bar, toggle in the right 44 px, and the viewer below the bar with
    // 8 px margins, 200 - 36 - 8 = 156 px high.
    m_Remark->setGeometry(16, 0, width() - 72, kCollapsedHeight);
    m_Toggle->setGeometry(width() - 44, 4, 32, 28);
    m_Viewer->setGeometry(8, kCollapsedHeight, width() - 16, kExpandedHeight - kCollapsedHeight - 8);
}

void TADStrip::_ADPanel_StartCheck() {
    bool ok = false;
    // An unreadable stored status counts as 1, so the strip expands by default once a non-empty
    // set is loaded.
    const int status = Setting(Keys::AdPanelStatus).trimmed().toInt(&ok);
    m_AdPanel_Status = ok ? status : 1;
    InitAndShowAD([this] { UpdateAndShowADPanel(m_AdPanel_Status == 1); });
    CheckAndUpdateAD_Start();
    m_SlideTimer.start();
}

void TADStrip::UpdateAndShowADPanel(bool Expanded) {
    // The strip can only expand when there is something to show; with no entries it stays
    // collapsed whatever the stored status.
    m_Expanded = Expanded && !m_adInfo.isEmpty();
    const int h = m_Expanded ? kExpandedHeight : kCollapsedHeight;
    m_Viewer->setVisible(m_Expanded);
    const QString hint = m_Expanded ? kCollapseHint : kExpandHint;
    m_Toggle->setIcon(PictureIcon(m_Expanded ? QStringLiteral("ad_collapse") : QStringLiteral("ad_expand")));
    m_Toggle->setToolTip(hint);
    m_Toggle->setAccessibleName(hint);
    // OnHeightChanged fires only on a real change of height, so repeated calls in the same state
    // cause no new layout.
    if (height() != h) {
        resize(width(), h);
        if (OnHeightChanged)
            OnHeightChanged(h);
    }
    if (m_Expanded)
        SlideTick();
}

void TADStrip::OnToggle() {
    // Flips between 1 and 0 (any other stored value becomes 1) and persists the result.
    m_AdPanel_Status = m_AdPanel_Status == 1 ? 0 : 1;
    UpdateAndShowADPanel(m_AdPanel_Status == 1);
    SaveSetting(Keys::AdPanelStatus, QString::number(m_AdPanel_Status));
    m_Toggle->setFocus(Qt::OtherFocusReason);
}

TADStrip::Loaded TADStrip::ReadCurrentSet() {
    Loaded loaded;
    // Runs on the worker and touches no widget; an empty directory name means no set is stored and
    // yields an empty result.
    const QString dir = ADContent::CurrentImageDir();
    if (dir.isEmpty())
        return loaded;
    const QString folder = ADContent::PictureFolder(dir);
    const QString list = ADContent::ListFile(dir);
    // Sections are read in order, and reading stops at the first entry whose image name is empty
    // or whose file is missing, so entries after a gap are never shown.
    for (int n = 1; n <= ADContent::kMaxEntries; ++n) {
        const QString section = ADContent::Section(n);
        auto get = [&](const char* key) { return TConfig::Get(section, QLatin1String(key), true, {}, list); };
        const QString image = get("Image");
        const QString path = folder + QLatin1Char('/') + image;
        if (image.isEmpty() || !QFileInfo(path).isFile())
            break;
        QImageReader reader(path);
        reader.setDecideFormatFromContent(true);
        const QImage picture = reader.read();
        if (picture.isNull()) {
            TLog::Warn(QStringLiteral("加载文件异常，准备删除广告图片（%1 - %2）。").arg(n - 1).arg(path));
            // With ID and Image cleared, later reads stop at this section, and the file is
            // deleted, so a picture that fails to decode is not read again.
            TConfig::Save(section, QStringLiteral("ID"), {}, true, list);
            TConfig::Save(section, QStringLiteral("Image"), {}, true, list);
            QFile::remove(path);
            continue;
        }
        TADInfo ad;
        ad.ID = get("ID");
        ad.Image = path;
        ad.Url = get("Url");
        ad.Remark = get("Remark");
        // Entries and images stay index-aligned; ShowLoaded and LoadNextImage pair each pixmap
        // with its entry by index.
        loaded.entries.append(ad);
        loaded.images.append(picture);
    }
    return loaded;
}

void TADStrip::InitAndShowAD(std::function<void()> then) {
    // Callbacks queue until a load result is shown, so every caller that asked during one read is
    // called afterwards.
    if (then)
        m_AfterLoad.push_back(std::move(then));
    if (m_Load.Busy()) {
        // The set may have changed since the running read started.
        m_ReloadPending = true;
        return;
    }
    m_ReloadPending = false;
    m_Load.Run<Loaded>(this, &TADStrip::ReadCurrentSet, [this](Loaded loaded) {
        // A newer request arrived while this read ran, so this result may be stale: it is dropped,
        // a fresh read is requested, and the queued callbacks wait for that one.
        if (m_ReloadPending) {
            InitAndShowAD();
            return;
        }
        ShowLoaded(loaded);
        std::vector<std::function<void()>> after;
        // Swapping first means a callback that queues a new load does not have its own callback
        // run in this loop.
        after.swap(m_AfterLoad);
        for (const auto& fn : after)
            fn();
    });
}

void TADStrip::StopViewer() {
    m_Transition->stop();
    m_Viewer->SetProgress(1);
}

void TADStrip::ShowLoaded(const Loaded& loaded) {
    StopViewer();
    m_adInfo = loaded.entries;
    m_Pictures.clear();
    for (const QImage& image : loaded.images)
        m_Pictures.push_back(QPixmap::fromImage(image));
    // No entry counts as shown until LoadNextImage picks one, so a click in between opens nothing.
    m_Shown = -1;
    m_Viewer->Clear();
    m_Remark->clear();
    if (m_adInfo.isEmpty()) {
        UpdateAndShowADPanel(false);
        return;
    }
    LoadNextImage();
    SlideTick();
}

void TADStrip::LoadNextImage() {
    if (m_Pictures.empty())
        return;
    // The counter wraps to the first picture once past the end, also after a reload with fewer
    // pictures: with 3 pictures, a counter of 3 shows entry 0 and becomes 1.
    const int entry = m_Counter >= static_cast<int>(m_Pictures.size()) ? 0 : m_Counter;
    m_Viewer->SetPicture(m_Pictures[entry]);
    m_Shown = entry;
    m_Counter = entry + 1;
    const TADInfo& ad = m_adInfo[entry];
    m_Remark->setText(ad.Remark);
    m_Viewer->SetName(ad.Remark.isEmpty() ? QStringLiteral("打开广告")
                                          : QStringLiteral("打开广告：") + ad.Remark);
    // The viewer is enabled only when the shown entry's link passes OpenableUrl.
    m_Viewer->setEnabled(OpenableUrl(ad.Url));
}

void TADStrip::SlideTick() {
    if (!m_Expanded)
        return;
    m_SlideTimer.stop();
    m_Transition->setDuration(Timing::TimerMs(kTransition));
    m_Transition->start();
    // With the transition now running, this stops the timer; the animation's finished signal
    // starts it again.
    CheckTimer();
    LoadNextImage();
}

void TADStrip::CheckTimer() {
    // The timer runs only between transitions and only while entries exist.
    const bool run = !TransitionRunning() && !m_adInfo.isEmpty();
    if (run && !m_SlideTimer.isActive())
        m_SlideTimer.start();
    else if (!run)
        m_SlideTimer.stop();
}

void TADStrip::OnPictureClick() {
    // The link of the picture on show, not of the one that comes next.
    if (!m_Expanded || m_Shown < 0 || m_Shown >= m_adInfo.size())
        return;
    // The link is checked again before it is opened, and nothing happens when no opener is set.
    const QString url = m_adInfo[m_Shown].Url.trimmed();
    if (OpenableUrl(url) && OpenUrl)
        OpenUrl(QUrl(url, QUrl::StrictMode));
}

void TADStrip::CheckAndUpdateAD_Start() {
    // One update at a time: a second one would fetch the same list into another folder.
    if (m_ad_update_t && !m_ad_update_t->Finished())
        return;
    // Assigning a new object destroys the earlier finished one; the callback passes the new
    // object's result code to OnUpdateEnd.
    m_ad_update_t = std::make_unique<TADInfoUpdate_T>(
        PlatformType(), [this](TADInfoUpdate_T* sender) { OnUpdateEnd(sender->ResultCode()); });
}

void TADStrip::OnUpdateEnd(int resultCode) {
    // Any result code other than 200 leaves the shown set as it is.
    if (resultCode != 200)
        return;
    TLog::Info(QStringLiteral("广告信息有更新，正在重新显示。"));
    // Reloads the set and then reapplies the stored expanded state, which collapses the strip if
    // the new set is empty.
    InitAndShowAD([this] { UpdateAndShowADPanel(m_AdPanel_Status == 1); });
}
