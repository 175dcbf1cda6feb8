// The advertisement update against the simulated service: pictures stored by their content
// type in a fresh folder, the list file beside them, and the pointer file switched last.
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "maintenance/ADInfoUpdate_T.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

namespace {

using json = nlohmann::json;
using testsupport::ReadText;
using testsupport::WaitUntil;

// The first bytes decide the type; the rest is filler.
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(40, 'p');
const QByteArray kJpeg = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(40, 'j');
const QByteArray kGif = QByteArray("GIF89a") + QByteArray(40, 'g');

class ADInfoUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::Configure(m_Folders.DataDir());
        QString error;
        ASSERT_TRUE(m_Service.Start({}, &error)) << error.toStdString();
        m_Service.ConfigureClient();
        // The addresses' extensions lie on purpose: the content decides.
        m_Service.AddFile(QStringLiteral("ad/one.jpg"), kPng);
        m_Service.AddFile(QStringLiteral("ad/two.png"), kGif);
        m_Service.AddFile(QStringLiteral("ad/three.png"), kJpeg);
    }
    void TearDown() override { Logging::Shutdown(); }

    static json Ad(const char* id, const char* image, const char* url = "https://example.invalid/a") {
        return {{"id", id},
                {"remark", std::string("备注") + id},
                {"image", image},
                {"url", url},
                {"modifyDate", "2026-11-30 08:15:00"}};
    }
    QString Log() const { return ReadText(Logging::LogFilePath(m_Folders.DataDir())); }
    QStringList Entries(const QString& dir) const {
        return QDir(ADContent::PictureFolder(dir)).entryList(QDir::Files, QDir::Name);
    }
    QStringList PictureFolders() const {
        return QDir(ADContent::Folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }

    testsupport::TempFolders m_Folders;
    testsupport::NubisimProcess m_Service;
};

TEST_F(ADInfoUpdateTest, StoresPicturesByContentTypeAndSwitchesThePointerLast) {
    ASSERT_TRUE(m_Service.SetAds({Ad("11", "/files/ad/one.jpg"), Ad("12", "/files/ad/two.png"),
                                  Ad("13", "/files/ad/missing.png"), Ad("14", "/files/ad/three.png")}));
    // First run: no pointer file yet, so any list is new.
    EXPECT_TRUE(ADContent::CurrentImageDir().isEmpty());
    EXPECT_EQ(TADInfoUpdate_T::Update(6), 200);
    const QString dir = ADContent::CurrentImageDir();
    ASSERT_EQ(dir.size(), 15) << dir.toStdString(); // YYYYMMDD_HHMMSS
    // The GIF stays without extension, the failed download leaves nothing, positions keep
    // their numbers while the list has no gaps.
    EXPECT_EQ(Entries(dir), (QStringList{QStringLiteral("01.png"), QStringLiteral("02"),
                                         QStringLiteral("04.jpg"), QStringLiteral("Config.ini")}));
    const TADInfoList list = ADContent::ReadList(dir);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].ID, QStringLiteral("11"));
    EXPECT_EQ(list[0].Image, QStringLiteral("01.png"));
    EXPECT_EQ(list[0].Remark, QStringLiteral("备注11"));
    EXPECT_EQ(list[0].Url, QStringLiteral("https://example.invalid/a"));
    EXPECT_EQ(ADContent::TimeText(list[0].ModifyTime), QStringLiteral("2026-11-30 08:15:00"));
    EXPECT_EQ(list[1].ID, QStringLiteral("14"));
    EXPECT_EQ(list[1].Image, QStringLiteral("04.jpg"));
    EXPECT_TRUE(Log().contains(QStringLiteral("广告文件类型（.bin）不是png或者jpg，当前条目将被忽略。")));
    EXPECT_TRUE(Log().contains(QStringLiteral("广告文件（2）下载失败：404")));
    const auto requests = m_Service.RequestsTo(QStringLiteral("/api/Shop/GetList"));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().value("query", ""), "loginId=1&pageIndex=1&pageSize=20&platformtype=6");
}

// Everything is read back from the files, so a later run (after a restart) compares with what
// the last complete update stored.
TEST_F(ADInfoUpdateTest, ComparesIdentifiersWithTheStoredSetAcrossRuns) {
    ASSERT_TRUE(m_Service.SetAds({Ad("11", "/files/ad/one.jpg"), Ad("14", "/files/ad/three.png")}));
    ASSERT_EQ(TADInfoUpdate_T::Update(6), 200);
    const QString first = ADContent::CurrentImageDir();

    // Same identifiers in the same order, other pictures and links: unchanged, nothing fetched.
    ASSERT_TRUE(m_Service.SetAds(
        {Ad("11", "/files/ad/three.png", "https://other.invalid/"), Ad("14", "/files/ad/one.jpg")}));
    const size_t fetched = m_Service.RequestsTo(QStringLiteral(".png")).size();
    EXPECT_EQ(TADInfoUpdate_T::Update(6), 0);
    EXPECT_EQ(m_Service.RequestsTo(QStringLiteral(".png")).size(), fetched);
    EXPECT_EQ(PictureFolders(), QStringList{first});

    // A broken-off update leaves its folder behind and the pointer where it was.
    ASSERT_TRUE(m_Service.SetAds({Ad("14", "/files/ad/three.png"), Ad("11", "/files/ad/one.jpg")}));
    std::atomic<bool> stop{true};
    EXPECT_THROW(TADInfoUpdate_T::Update(6, &stop), std::exception);
    EXPECT_EQ(ADContent::CurrentImageDir(), first);
    ASSERT_EQ(PictureFolders().size(), 2);

    // Changed order: a new folder (even within the same second) becomes current.
    EXPECT_EQ(TADInfoUpdate_T::Update(6), 200);
    const QString second = ADContent::CurrentImageDir();
    EXPECT_NE(second, first);
    EXPECT_EQ(ADContent::ReadList(second).front().ID, QStringLiteral("14"));
    EXPECT_EQ(ADContent::ReadList(first).front().ID, QStringLiteral("11")); // old set untouched

    // An empty list counts as changed: an empty current set.
    ASSERT_TRUE(m_Service.SetAds(json::array()));
    EXPECT_EQ(TADInfoUpdate_T::Update(6), 200);
    const QString empty = ADContent::CurrentImageDir();
    EXPECT_TRUE(ADContent::ReadList(empty).isEmpty());

    ADContent::ClearHistoryAD();
    EXPECT_EQ(PictureFolders(), QStringList{empty});
    EXPECT_TRUE(Log().contains(QStringLiteral("正在删除过期的广告信息：")));
}

TEST_F(ADInfoUpdateTest, AServiceRefusalWritesNothing) {
    ASSERT_TRUE(m_Service.SetAds(json::array({Ad("11", "/files/ad/one.jpg")}), 500));
    EXPECT_EQ(TADInfoUpdate_T::Update(-1), -196);
    EXPECT_TRUE(Log().contains(QStringLiteral("获取在线广告失败：-196")));
    EXPECT_TRUE(ADContent::CurrentImageDir().isEmpty());
    EXPECT_TRUE(PictureFolders().isEmpty());
    const auto requests = m_Service.RequestsTo(QStringLiteral("/api/Shop/GetList"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].value("query", ""), "loginId=1&pageIndex=1&pageSize=20"); // -1: no platform type
}

// The worker reports on the main thread after its pause; freed before, it reports nothing.
TEST_F(ADInfoUpdateTest, WorkerReportsItsResultOnTheMainThreadAfterItsPause) {
    Flags::SetProgramRunning(true);
    ASSERT_TRUE(m_Service.SetAds(json::array({Ad("11", "/files/ad/one.jpg")})));
    int result = -1;
    bool onMain = false;
    auto worker = std::make_unique<TADInfoUpdate_T>(6, [&](TADInfoUpdate_T* sender) {
        onMain = QThread::currentThread() == qApp->thread();
        result = sender->ResultCode();
    });
    EXPECT_EQ(worker->m_platformType, 6);
    ASSERT_TRUE(WaitUntil([&] { return worker->Finished(); }));
    EXPECT_EQ(result, 200);
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(Log().contains(QStringLiteral("检查并更新广告信息完成。")));

    bool told = false;
    worker = std::make_unique<TADInfoUpdate_T>(6, [&](TADInfoUpdate_T*) { told = true; });
    worker.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(told);
    Flags::SetProgramRunning(false);
}

} // namespace
