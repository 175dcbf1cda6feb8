#pragma once

#include <functional>

#include <QWidget>

#include "ui/BackgroundTask.h"

class QLabel;
class QPushButton;

// The main window's third page, "关于软件": the installed and the newest version with the check
// for an update, the guide page and the two agreements. Service queries run on a worker.
// Main thread only.
class TAboutPage : public QWidget {
    Q_OBJECT
public:
    // `version` is the installed version ("2.1.0.3"), `serverAddress` the cloud service's web host.
    TAboutPage(const QString& version, const QString& serverAddress, QWidget* parent = nullptr);

    // Asked after the online version is shown: the upgrade window's manual entry point.
    std::function<void()> OnCheckUpdate;
    // Opens agreement 0 (licence) or 1 (privacy policy).
    std::function<void(int agreement)> OnShowAgreement;
    // A click on the heading or the product label.
    std::function<void()> OnHintClick;

    // "检查": the newest version from the service, then the upgrade offer.
    void Check();
    // Ctrl + double click on a version label: both labels refreshed, no upgrade offer.
    void RefreshVersions();
    void SetProductName(const QString& name);
    bool Busy() const { return m_Query.Busy(); }

    QLabel* VersionLabel() const { return m_Version; }
    QLabel* OnlineVersionLabel() const { return m_Online; }
    QLabel* ProductLabel() const { return m_Product; }
    QPushButton* CheckButton() const { return m_Check; }
    QPushButton* GuideLink() const { return m_Guide; }
    QPushButton* AgreementLink(int agreement) const { return agreement == 1 ? m_Privacy : m_Licence; }

    static constexpr const char* kGuidePath = "/html/guide.html";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void QueryOnlineVersion(bool offerUpgrade);

    QString m_InstalledVersion;
    QString m_ServerAddress;
    TBackgroundTask m_Query;
    QLabel* m_Heading;
    QLabel* m_Version;
    QLabel* m_Online;
    QPushButton* m_Check;
    QPushButton* m_Guide;
    QWidget* m_Footer;
    QLabel* m_Product;
    QPushButton* m_Licence;
    QPushButton* m_Privacy;
};
