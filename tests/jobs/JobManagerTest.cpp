/*
 * Tests TJobManager over a service from MakeService and a recording notifier: loading and
 * repairing the saved working and history lists, admitting received jobs by port or serial number,
 * size limits per upload method, team copies, and the pass UpdateJobInfo, which starts at most one
 * transfer per printer and moves ended jobs to the history. Results from transfers and from push
 * messages, list operations and saving are checked through the lists and their XML files. A
 * manager built over the same folders loads what the previous one saved, so several tests build
 * another one to see what persisted. The last tests cover TPeriodicTimer and the zlib helpers.
 */
#include "jobs/JobManager.h"

#include <thread>

#include <QFileInfo>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "base/Timing.h"
#include "drivers/Lib_Printer.h"
#include "jobs/JobPacket.h"
#include "jobs/JobsTestSupport.h"
#include "jobs/PeriodicTimer.h"
#include "platform/Lib_ZLib.h"

using namespace jobstest;
using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
const QString kSnA = QStringLiteral("AAAAAA0001");
const QString kSnB = QStringLiteral("BBBBBB0002");
const QString kSnC = QStringLiteral("CCCCCC0003");

// A complete saved record; result_code and result_msg are set so the load test can tell that
// history rows read them back and working rows do not.
TTJobInfo Row(const QString& id, int status, const QString& file, TDateTime created) {
    TTJobInfo j;
    j.ID = id;
    j.Status = status;
    j.LocalFile = file;
    j.CreateTime = created;
    j.Title = QStringLiteral("云任务 ") + id;
    j.Size = 10;
    j.SrcLocalPort = 9101;
    j.PrinterSN = kSnA;
    j.UploadTime = DateTime::Unknown();
    j.print_time = DateTime::Unknown();
    j.result_code = 10001;
    j.result_msg = QStringLiteral("msg");
    j.order_status = 1;
    return j;
}

// The output is capped at 64 MiB; a stream that inflates to more, or one that is damaged, makes
// uncompress fail and returns an empty array.
QByteArray Inflate(const QByteArray& z) {
    QByteArray out(static_cast<qsizetype>(64 * kMiB), Qt::Uninitialized);
    uLongf len = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(z.constData()),
                   static_cast<uLong>(z.size())) != Z_OK)
        return {};
    out.resize(static_cast<qsizetype>(len));
    return out;
}

class JobManagerTest : public JobsFixture {
protected:
    // Printer A on 9101 (cloud usable once its status says so), B on 9102, C on 9103.
    void ThreePrinters(const QString& teamWorkOfA = {}) {
        // The TeamWorkSN line is added only when a team is given, so ThreePrinters() leaves A
        // without team work.
        WritePrinters(
            {{kSnA, 9101, teamWorkOfA.isEmpty() ? QString() : QStringLiteral("TeamWorkSN=") + teamWorkOfA},
             {kSnB, 9102, {}},
             {kSnC, 9103, {}}});
    }
    static void Usable(TCloudPrintService& s, const QString& sn) {
        // Sets the internet state to normal with no LAN address; the dispatch log then reports the
        // LAN as not in the current network and the internet as normal, which is enough to start a
        // transfer.
        s.OnChanged_PrinterStatus(sn, 0, 1, QStringLiteral("正常"), QString(), false);
    }
    // What a finished transfer thread leaves behind: the job's result and the slot's.
    static void FinishTransfer(TCloudPrintService& s, TJobManager& m, const QString& id, int index,
                               int status) {
        // The result goes into the job through SetWorkingJobServerInfo; OnFinish_Execute then
        // marks slot index finished with CommResult 200, and only the next UpdateJobInfo collects
        // the slot and moves the job.
        TTJobInfo result;
        result.Status = status;
        result.order_status = status;
        // Status 1 gets the success code 10001 and message, any other status the failure code
        // 10020.
        result.result_code = status == 1 ? 10001 : 10020;
        result.result_msg = status == 1 ? QStringLiteral("传输成功") : QStringLiteral("打印失败");
        result.print_time = DateTime::Now();
        result.PrinterNetType = 1;
        m.SetWorkingJobServerInfo(id, result);
        TTServerResult r;
        r.CommResult = 200;
        s.OnFinish_Execute(index, r);
    }
};

} // namespace

TEST_F(JobManagerTest, LoadRemapsStatusesAndDropsWhatCannotReturn) {
    const QString exists = MakeJobFile(QStringLiteral("W1"), "x");
    const QString exists2 = MakeJobFile(QStringLiteral("W2"), "x");
    const QString exists3 = MakeJobFile(QStringLiteral("W3"), "x");
    const QString exists4 = MakeJobFile(QStringLiteral("W4"), "x");
    const QString gone = PrintFolder() + QStringLiteral("/gone.bin");
    const TDateTime now = DateTime::Now();
    // W0's file does not exist and W3 and W4 have statuses that do not return to the working list,
    // so only W1 and W2 are expected back, in their saved order.
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobList.xml")),
                     {Row(QStringLiteral("W1"), -7, exists, now), Row(QStringLiteral("W0"), -15, gone, now),
                      Row(QStringLiteral("W2"), -12, exists2, now),
                      Row(QStringLiteral("W3"), 1, exists3, now),
                      Row(QStringLiteral("W4"), 120, exists4, now)});

    const QString old = MakeJobFile(QStringLiteral("H32"), "x");
    const QString recent = MakeJobFile(QStringLiteral("H20"), "x");
    // H32 is past the age at which history records are dropped with their files, H20 is not.
    const TDateTime days32 = DateTime::FromQDateTime(QDateTime::currentDateTime().addDays(-32));
    const TDateTime days20 = DateTime::FromQDateTime(QDateTime::currentDateTime().addDays(-20));
    JobPacket::Write(
        Paths::DataPath(QStringLiteral("Job/JobHistory.xml")),
        {Row(QStringLiteral("H32"), 1, old, days32), Row(QStringLiteral("H20"), 500, recent, days20)});

    auto service = MakeService();
    TJobManager jobs(*service, notifier);

    // Two of the five saved rows survive: W1, whose -7 is remapped, and W2, whose -12 is kept as
    // it was.
    ASSERT_EQ(jobs.GetWorkingJobCount(), 2);
    const TTJobInfo w1 = jobs.GetWorkingJobInfo(0);
    EXPECT_EQ(w1.ID, QStringLiteral("W1"));
    EXPECT_EQ(w1.Status, -15); // sent again from the start
    EXPECT_EQ(w1.LocalFile, exists);
    EXPECT_EQ(w1.Title, QStringLiteral("云任务 W1"));
    EXPECT_EQ(w1.PrinterSN, kSnA);
    EXPECT_EQ(w1.result_msg, QString()); // not read back for working jobs
    EXPECT_EQ(jobs.GetWorkingJobInfo(1).Status, -12);

    ASSERT_EQ(jobs.GetHistoryJobCount(), 1);
    const TTJobInfo h = jobs.GetHistoryJobInfo(0);
    EXPECT_EQ(h.ID, QStringLiteral("H20"));
    EXPECT_EQ(h.Status, 1); // out of range counts as finished
    EXPECT_EQ(h.result_msg, QStringLiteral("msg"));
    EXPECT_EQ(h.result_code, 10001);
    // The dropped history record takes its job file with it; the record kept keeps its file.
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(recent));

    const QString log = Log();
    EXPECT_TRUE(log.contains(QStringLiteral("[ WARN] INIT_LoadJobList")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ WARN] INIT_LoadHistoryJobList")));
    // An index past the end throws NubiError; with one history record the message gives the range
    // as 0~0.
    EXPECT_THROW(jobs.GetWorkingJobInfo(2), NubiError);
    try {
        jobs.GetHistoryJobInfo(5);
    } catch (const NubiError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("获取历史任务索引5超出范围0~0！"));
    }
}

TEST_F(JobManagerTest, DamagedFileIsReportedKeptAsideAndReplacedWithoutCostingTheOther) {
    const QString list = Paths::DataPath(QStringLiteral("Job/JobList.xml"));
    const QString broken = list + QStringLiteral(".broken");
    const QString jobFile = MakeJobFile("X", "x");
    // Thirty bytes are cut from a valid packet so the XML is truncated and the single row cannot
    // be read whole.
    const QByteArray whole = JobPacket::Encode({Row(QStringLiteral("X"), -15, jobFile, DateTime::Now())});
    const QString damaged = QString::fromUtf8(whole.left(whole.size() - 30));
    WriteText(list, damaged);
    const QString recent = MakeJobFile(QStringLiteral("H1"), "x");
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobHistory.xml")),
                     {Row(QStringLiteral("H1"), 1, recent, DateTime::Now())});

    auto service = MakeService();
    {
        TJobManager jobs(*service, notifier);
        EXPECT_EQ(jobs.GetWorkingJobCount(), 0);
        EXPECT_EQ(jobs.GetHistoryJobCount(), 1);
        // The error is logged and the load goes on with nothing, leaving the history list
        // untouched.
        EXPECT_TRUE(Log().contains(
            QStringLiteral("[ERROR] *** 数据文件格式错误，加载任务列表时出现异常（数据将被忽略）：")));
        // Written again at once with what could be read: nothing of it lives only in memory.
        EXPECT_EQ(JobPacket::Read(list).rows.size(), 0u);
    }
    // Nothing is lost for good: the damaged text is kept aside, and so is the job file it named.
    EXPECT_EQ(ReadText(broken), damaged);
    // The log counts what was read whole (0) and what was lost (1), compared against the one row
    // the cut packet held.
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] 已将损坏的数据文件保存为：") + broken));
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] 损坏的数据文件中完整读出0条记录，丢失1条记录。")));
    EXPECT_TRUE(QFileInfo::exists(jobFile));
    EXPECT_EQ(JobPacket::Read(Paths::DataPath(QStringLiteral("Job/JobHistory.xml"))).rows.size(), 1u);
    EXPECT_TRUE(Log().contains(QStringLiteral("[TRACE] 正在退出任务队列管理。")));

    // A packet without one of the columns is damaged as well; the older damaged file stays.
    const QString noColumn =
        QStringLiteral("<?xml version=\"1.0\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
                       "<FIELD attrname=\"LocalFile\" fieldtype=\"string\" WIDTH=\"1024\"/></FIELDS>"
                       "<PARAMS/></METADATA><ROWDATA><ROW LocalFile=\"%1\"/></ROWDATA></DATAPACKET>")
            .arg(recent);
    // A second damaged list is saved under .broken-2, so the first kept file is not overwritten.
    WriteText(list, noColumn);
    TJobManager again(*service, notifier);
    EXPECT_EQ(again.GetWorkingJobCount(), 0);
    EXPECT_EQ(again.GetHistoryJobCount(), 1);
    EXPECT_EQ(ReadText(broken), damaged);
    EXPECT_EQ(ReadText(broken + QStringLiteral("-2")), noColumn);
    // While a damaged list is kept aside, no job file is taken for an orphan.
    const QString unnamed = MakeJobFile(QStringLiteral("UNNAMED"), "u");
    // The orphan cleanup is skipped while a kept damaged list exists, because that list may name
    // files no readable list does.
    TJobManager third(*service, notifier);
    EXPECT_TRUE(QFileInfo::exists(unnamed));
}

// A job file is answered to its sender only once a saved list names it, so a file no list names
// was never answered (its sender sends it again): the start removes it, and leftovers of
// interrupted work with it. Files a list names stay.
TEST_F(JobManagerTest, StartRemovesJobFilesNoListNames) {
    const QString working = MakeJobFile(QStringLiteral("W1"), "w");
    const QString history = MakeJobFile(QStringLiteral("H1"), "h");
    // W1.zlib shares its base name with a listed job, so it counts as that job's file and stays.
    const QString workingZlib = PrintFolder() + QStringLiteral("/W1.zlib");
    WriteText(workingZlib, QStringLiteral("z"));
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobList.xml")),
                     {Row(QStringLiteral("W1"), -15, working, DateTime::Now())});
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobHistory.xml")),
                     {Row(QStringLiteral("H1"), -18, history, DateTime::Now())});
    // Leftovers of interrupted work, W1.tmp.zlib and W1.new.bin, are removed even though W1 is
    // listed; ORPHAN1.bin is removed because no list names it.
    const QStringList leftovers = {MakeJobFile(QStringLiteral("ORPHAN1"), "o"),
                                   PrintFolder() + QStringLiteral("/W1.tmp.zlib"),
                                   PrintFolder() + QStringLiteral("/W1.new.bin")};
    // The first leftover already exists from MakeJobFile, so only the other two are written here.
    for (const QString& f : leftovers.mid(1))
        WriteText(f, QStringLiteral("t"));

    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    EXPECT_EQ(jobs.GetWorkingJobCount(), 1);
    for (const QString& f : {working, history, workingZlib})
        EXPECT_TRUE(QFileInfo::exists(f)) << f.toStdString();
    for (const QString& f : leftovers) {
        EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
        EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] 已删除没有任务记录的打印文件：") +
                                   QFileInfo(f).fileName()));
    }
}

TEST_F(JobManagerTest, AdmissionByPortDuplicatesAndSave) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);

    // Port 9105 belongs to no registered printer: the job is refused with 0 and its file is left
    // in place.
    TTJobInfo orphan = Received(QStringLiteral("NOPRINTER01"), 9105);
    EXPECT_EQ(jobs.AddWorkingJob(orphan, true), 0);
    EXPECT_TRUE(QFileInfo::exists(orphan.LocalFile));
    EXPECT_TRUE(Log().contains(
        QStringLiteral("[ERROR] *** 任务加入队列失败：从来源端口号9105找不到对应的云打印机！ ***")));

    TTJobInfo job = Received(QStringLiteral("JOB01"), 9102, "0123456789");
    // -2 means the job was queued; the same ID in another case then returns -1, because IDs
    // compare ignoring case.
    EXPECT_EQ(jobs.AddWorkingJob(job, true), -2);
    job.ID = QStringLiteral("job01"); // IDs compare ignoring case
    EXPECT_EQ(jobs.AddWorkingJob(job, true), -1);
    EXPECT_TRUE(
        Log().contains(QStringLiteral("[ERROR] *** 任务加入队列失败：对应的任务ID（job01）已存在！ ***")));
    EXPECT_TRUE(Log().contains(QStringLiteral("[TRACE] 打印任务（ID=JOB01）已加入队列。")));

    ASSERT_EQ(jobs.GetWorkingJobCount(), 1);
    const TTJobInfo q = jobs.GetWorkingJobInfo(0);
    EXPECT_EQ(q.PrinterSN, kSnB);
    EXPECT_EQ(q.CloudPrinterName, QStringLiteral("Printer ") + kSnB);
    // A single job is its own team main, with one sub job and -1 for result_code and order_status
    // until a result arrives.
    EXPECT_EQ(q.TeamWorkMainID, QStringLiteral("JOB01"));
    EXPECT_EQ(q.JobType, jtSingle);
    EXPECT_EQ(q.SubJobCount, 1);
    EXPECT_EQ(q.UploadTime, DateTime::Unknown());
    EXPECT_EQ(q.result_code, -1);
    EXPECT_EQ(q.order_status, -1);
    EXPECT_GT(q.Size, 0u); // compressed size (zlib printers)

    // Admission saved the list: the queued job survives a crash.
    const auto saved = JobPacket::Read(jobs.JobListXML());
    ASSERT_EQ(saved.rows.size(), 1u);
    EXPECT_EQ(saved.rows[0].value(QStringLiteral("SrcLocalPort")), QStringLiteral("9102"));

    // A retry from the job window looks the printer up by SN instead.
    TTJobInfo retry = Received(QStringLiteral("JOB02"), 0);
    retry.PrinterSN = kSnC;
    EXPECT_EQ(jobs.AddWorkingJob(retry, false), -2);
    EXPECT_EQ(jobs.GetWorkingJobInfo(1).PrinterSN, kSnC);
    retry.ID = QStringLiteral("JOB03");
    // The SN lookup is exact, so the lower-case serial matches no printer and the job is refused
    // with 0.
    retry.PrinterSN = kSnC.toLower(); // exact SN only
    EXPECT_EQ(jobs.AddWorkingJob(retry, false), 0);
}

// Admission that cannot do its work refuses the job instead of queueing it on a guess: a failed
// compression ends it as an internal error (not a 0-byte job that passes any limit), and a list
// that cannot be saved queues nothing, so the receiver does not answer the sender.
TEST_F(JobManagerTest, AdmissionFailuresRefuseTheJob) {
    // A's compressed limit is 1 byte, so any zlib job that can be measured fails the size check.
    catalogue.configs[kSnA] = TTDriverExtraConfig{udmFileZlib, 10 * kMiB, 1, {}};
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);

    // The job's data cannot be read: its path is taken by a folder.
    TTJobInfo job = Received(QStringLiteral("NOZIP1"), 9101, RandomBytes(4096));
    // Replacing the job file with a folder makes compression fail; the job is still queued, but
    // ends as jsInternalError with no size message.
    ASSERT_TRUE(QFile::remove(job.LocalFile));
    ASSERT_TRUE(QDir().mkpath(job.LocalFile));
    ASSERT_EQ(jobs.AddWorkingJob(job, false), TJobManager::kJobAdded);
    TTJobInfo q = jobs.GetWorkingJobInfo(0);
    EXPECT_EQ(q.Status, jsInternalError);
    EXPECT_EQ(q.result_msg, QStringLiteral("压缩打印文件失败，任务不能上传。"));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("[ERROR] *** 压缩打印文件失败，任务已被拒绝（ID=NOZIP1）。 ***")));
    EXPECT_FALSE(Log().contains(QStringLiteral("大小超出限制")));

    // Out of descriptors the size cannot be checked now: refused, never failed for good, and
    // taken as usual once descriptors are free again.
    const TTJobInfo later = Received(QStringLiteral("LATER1"), 9101, RandomBytes(4096));
    {
        // The soft descriptor limit drops to 512 and /dev/null is opened until open fails, so the
        // admission finds no descriptor free; every filler is closed and the old limit restored
        // before the result is checked.
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit low = old;
        low.rlim_cur = 512;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        const int result = jobs.AddWorkingJob(later, false);
        for (int fd : filler)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old);
        // kNotNow leaves the job out of the list, so the same job can be offered again.
        EXPECT_EQ(result, TJobManager::kNotNow);
    }
    EXPECT_FALSE(jobs.IsWorkingJobExist(QStringLiteral("LATER1")));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("[ERROR] *** 任务加入队列失败：暂时无法检查打印文件（ID=LATER1）：")));
    // With descriptors free again the job is taken, and the size check gives -12 because the
    // compressed data exceeds A's 1-byte limit.
    ASSERT_EQ(jobs.AddWorkingJob(later, false), TJobManager::kJobAdded);
    EXPECT_EQ(jobs.GetWorkingJobInfo(1).Status, -12); // the size check ran: above A's 1-byte limit
    // LATER1 is removed again so the next step starts from the one job NOZIP1.
    ASSERT_EQ(jobs.RemoveWorkingJob(QStringLiteral("LATER1")), 1);

    // The working list's path is taken by a folder: the save fails.
    const QString list = jobs.JobListXML();
    QFile::remove(list);
    // A folder at the list's path makes the save fail; the job is refused with -3 and the list
    // keeps its one job.
    ASSERT_TRUE(QDir().mkpath(list));
    TTJobInfo unsaved = Received(QStringLiteral("NOSAVE1"), 9102, "data");
    EXPECT_EQ(jobs.AddWorkingJob(unsaved, true), -3);
    EXPECT_EQ(jobs.GetWorkingJobCount(), 1);
    EXPECT_TRUE(
        Log().contains(QStringLiteral("[ERROR] *** 任务加入队列失败：任务列表无法保存（ID=NOSAVE1）。 ***")));
    // Nothing of the refused job is left behind: once the list can be saved it is taken anew.
    QDir(list).removeRecursively();
    EXPECT_FALSE(jobs.IsWorkingJobExist(QStringLiteral("NOSAVE1")));
    // Once the folder is gone the same job is taken, which shows the refused attempt left no
    // record or duplicate ID.
    EXPECT_EQ(jobs.AddWorkingJob(unsaved, true), TJobManager::kJobAdded);
    EXPECT_EQ(jobs.GetWorkingJobCount(), 2);
    QDir(job.LocalFile).removeRecursively();
}

TEST_F(JobManagerTest, SizeLimitsPerUploadMethod) {
    struct Case {
        const char* name;
        int method;
        qint64 maxSize, compressMaxSize;
        QByteArray data;
        int status;
        QString label;
    };
    // Random bytes hardly compress, while 3 MiB of one letter compresses far below 1 MiB, so the
    // two zlib cases fall on opposite sides of the 2 MiB compressed limit.
    const QByteArray random3 = RandomBytes(3 * kMiB);
    const QByteArray text3(3 * kMiB, 'A');
    // Zlib uploads are checked against compressMaxSize and the others against maxSize: the second
    // case passes although its 3 MiB exceed maxSize, and the last passes at exactly 3 MiB, so the
    // limit is inclusive.
    const std::vector<Case> cases = {
        {"zlib incompressible above the compressed limit", udmFileZlib, 10 * kMiB, 2 * kMiB, random3, -12,
         QStringLiteral("上传的打印文件")},
        {"zlib compressible under the compressed limit", udmFileZlib, 1 * kMiB, 2 * kMiB, text3, -15, {}},
        {"raw above the limit", udmFileRaw, 2 * kMiB, 64 * kMiB, text3, -12, QStringLiteral("打印文件")},
        {"form text above the limit", udmBase64Str, 2 * kMiB, 64 * kMiB, text3, -12,
         QStringLiteral("打印数据")},
        {"raw at the limit", udmFileRaw, 3 * kMiB, 1, text3, -15, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a new service and manager, which load the list saved by the earlier
        // cases; the case's own job is therefore read from the end, and ++n keeps the IDs apart.
        catalogue.configs[kSnA] = TTDriverExtraConfig{c.method, c.maxSize, c.compressMaxSize, {}};
        ThreePrinters();
        auto service = MakeService();
        TJobManager jobs(*service, notifier);
        const QString id = QStringLiteral("SIZE%1").arg(++n);
        TTJobInfo job = Received(id, 9101, c.data);
        ASSERT_EQ(jobs.AddWorkingJob(job, true), -2);
        const TTJobInfo q = jobs.GetWorkingJobInfo(jobs.GetWorkingJobCount() - 1);
        EXPECT_EQ(q.Status, c.status);
        if (c.method == udmFileZlib && c.status == -12) {
            // Compressing stopped soon after the limit was passed, long before the whole file.
            EXPECT_GT(q.Size, c.compressMaxSize);
            // Compression stops soon after the limit is passed, so the measured size lies between
            // 2 MiB and 2.5 MiB for the 3 MiB random file.
            EXPECT_LT(q.Size, c.compressMaxSize + kMiB / 2);
        } else if (c.method == udmFileZlib) {
            EXPECT_LT(q.Size, c.data.size()); // the compressed size
            EXPECT_GT(q.Size, 0u);
        } else {
            EXPECT_EQ(q.Size, static_cast<quint32>(c.data.size()));
        }
        // No temporary compressed file is left behind, whether the job passed or was refused.
        EXPECT_FALSE(QFileInfo::exists(PrintFolder() + QLatin1Char('/') + id + QStringLiteral(".tmp.zlib")));
        if (c.status == -12) {
            EXPECT_EQ(q.result_msg, c.label + QStringLiteral("超过大小的限制。"));
            // The log gives the limit that applied: compressMaxSize for zlib uploads, otherwise
            // maxSize.
            const qint64 limit = c.method == udmFileZlib ? c.compressMaxSize : c.maxSize;
            EXPECT_TRUE(
                Log().contains(QStringLiteral("[ WARN] %1大小超出限制，已被策略阻止上传(Size=%2 / %3)")
                                   .arg(c.label)
                                   .arg(q.Size)
                                   .arg(limit)));
        }
    }
}

TEST_F(JobManagerTest, OversizedJobEndsInHistoryAtNextPassWithItsFilesGone) {
    catalogue.configs[kSnA] = TTDriverExtraConfig{udmFileZlib, 10 * kMiB, 2 * kMiB, {}};
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    TTJobInfo job = Received(QStringLiteral("BIG"), 9101, RandomBytes(3 * kMiB));
    ASSERT_EQ(jobs.AddWorkingJob(job, true), -2);
    // One pass is enough for a job refused on size: it moves to the history, its file is removed,
    // one result is shown and no transfer starts.
    jobs.UpdateJobInfo();
    EXPECT_EQ(jobs.GetWorkingJobCount(), 0);
    ASSERT_EQ(jobs.GetHistoryJobCount(), 1);
    EXPECT_EQ(JobStatusText(jobs.GetHistoryJobInfo(0).Status),
              QStringLiteral("不能传输超过大小限制的打印内容"));
    EXPECT_FALSE(QFileInfo::exists(job.LocalFile));
    ASSERT_EQ(notifier.results.size(), 1u);
    EXPECT_EQ(notifier.results[0].first, 0);
    EXPECT_EQ(notifier.results[0].second[0].ID, QStringLiteral("BIG"));
    EXPECT_TRUE(transfers.empty());
}

TEST_F(JobManagerTest, TeamWorkEntries) {
    struct Case {
        const char* input;
        QStringList expected;
    } cases[] = {
        {"AB, BBBBBB0002 CCCCCC0003,BBBBBB0002", {kSnB, kSnC}},
        {"", {}},
        {" , ,, ", {}},
        {"\"DDDD DD0004\",bbbbbb0002,BBBBBB0002",
         {QStringLiteral("DDDD DD0004"), QStringLiteral("bbbbbb0002")}},
        {"12345,123456", {QStringLiteral("123456")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TJobManager::TeamWorkEntries(QString::fromUtf8(c.input)), c.expected) << c.input;
}

TEST_F(JobManagerTest, TeamWorkCopiesForRegisteredPrintersWithDriverInstances) {
    // After TeamWorkEntries the list is B, C, E: AB is too short and the second B is a duplicate.
    WritePrinters({{kSnA, 9101, QStringLiteral("TeamWorkSN=AB,%1,%2,%1,EEEEEE0005").arg(kSnB, kSnC)},
                   {kSnB, 9102, {}},
                   {kSnC, 9103, {}},
                   {QStringLiteral("EEEEEE0005"), 9104, {}}});
    // B and C print through a printer of the spooler on their port; E has none.
    const QString gpd = folders.ProgramDir() + QStringLiteral("/cloud.gpd");
    WriteText(gpd, QStringLiteral("*GPDFileVersion: \"1.0\"\n"));
    ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Cloud Driver"), gpd));
    for (int port : {9102, 9103}) {
        const QString portName = QString::asprintf("Nubiport%.3d", port - 9100);
        ASSERT_TRUE(Lib_AddPrinterNetPort(portName, QStringLiteral("127.0.0.1"), port));
        SpoolerPrinter p;
        p.name = QStringLiteral("Cloud %1").arg(port);
        p.port = portName;
        p.driver = QStringLiteral("Cloud Driver");
        ASSERT_TRUE(Spooler().AddPrinter(p));
    }
    auto service = MakeService();
    // Driver instances are found before the manager is built, from the spooler printers on 9102
    // and 9103.
    service->UpdateAllDriverInstance();
    TJobManager jobs(*service, notifier);

    TTJobInfo job = Received(QStringLiteral("X"), 9101, "team data");
    ASSERT_EQ(jobs.AddWorkingJob(job, true), -2);
    // The main job and copies for B and C: three entries with SubJobCount 3, each with its own
    // copy of the data file.
    ASSERT_EQ(jobs.GetWorkingJobCount(), 3);
    const TTJobInfo x = jobs.GetWorkingJobInfo(0), x1 = jobs.GetWorkingJobInfo(1),
                    x2 = jobs.GetWorkingJobInfo(2);
    EXPECT_EQ(x.ID, QStringLiteral("X"));
    EXPECT_EQ(x.JobType, jtTeamMain);
    EXPECT_EQ(x1.ID, QStringLiteral("X_1"));
    EXPECT_EQ(x1.PrinterSN, kSnB);
    EXPECT_EQ(x1.SrcLocalPort, 9102);
    // A copy takes the port and the spooler printer's name of its team member, not those of the
    // main printer.
    EXPECT_EQ(x1.CloudPrinterName, QStringLiteral("Cloud 9102"));
    EXPECT_EQ(x2.ID, QStringLiteral("X_2"));
    EXPECT_EQ(x2.PrinterSN, kSnC);
    for (const TTJobInfo& j : {x, x1, x2}) {
        EXPECT_EQ(j.SubJobCount, 3);
        EXPECT_EQ(j.TeamWorkMainID, QStringLiteral("X"));
        EXPECT_EQ(j.Title, x.Title);
        EXPECT_EQ(ReadText(j.LocalFile), QStringLiteral("team data"));
    }
    EXPECT_EQ(x1.JobType, jtTeamSub);
    EXPECT_EQ(x1.LocalFile, PrintFolder() + QStringLiteral("/X_1.bin"));
    // E has no driver instance: no job and no copy of the data.
    EXPECT_TRUE(Log().contains(QStringLiteral(
        "[TRACE] 多机打印任务（ID=X_3）不能加入队列，因为(EEEEEE0005)对应的云驱动没有安装。")));
    EXPECT_FALSE(QFileInfo::exists(PrintFolder() + QStringLiteral("/X_3.bin")));

    // The group's result is shown once every part has ended.
    jobs.SetWorkingJobServerInfo(QStringLiteral("X"), [] {
        TTJobInfo r;
        r.Status = 1;
        return r;
    }());
    jobs.SetWorkingJobServerInfo(QStringLiteral("X_1"), [] {
        TTJobInfo r;
        r.Status = 3;
        return r;
    }());
    jobs.UpdateJobInfo();
    EXPECT_TRUE(notifier.results.empty());
    EXPECT_EQ(jobs.GetTeamWorkJobCount(), 2);
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] 收到子任务(X_1)结束()通知")));
    jobs.SetWorkingJobServerInfo(QStringLiteral("X_2"), [] {
        TTJobInfo r;
        r.Status = 1;
        return r;
    }());
    jobs.UpdateJobInfo();
    ASSERT_EQ(notifier.results.size(), 1u);
    // The group's result is shown once, with all three parts together.
    EXPECT_EQ(notifier.results[0].first, 1);
    EXPECT_EQ(notifier.results[0].second.size(), 3u);
    EXPECT_EQ(jobs.GetTeamWorkJobCount(), 0);
}

TEST_F(JobManagerTest, DispatchPhasesWithOneSlotPerPrinter) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    Usable(*service, kSnA);
    const TTJobInfo first = Received(QStringLiteral("FIRST"), 9101);
    const TTJobInfo second = Received(QStringLiteral("SECOND"), 9101);
    ASSERT_EQ(jobs.AddWorkingJob(first, true), -2);
    ASSERT_EQ(jobs.AddWorkingJob(second, true), -2);

    // The first pass fills A's one slot with FIRST, with CommID FIRST_PrintEsc, status -9 and
    // UploadTime now; SECOND keeps -15.
    jobs.UpdateJobInfo();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_TRUE(transfers[0]->started);
    EXPECT_EQ(transfers[0]->orderID, QStringLiteral("FIRST"));
    EXPECT_EQ(transfers[0]->fileName, first.LocalFile);
    EXPECT_EQ(transfers[0]->printerIndex, 0);
    EXPECT_EQ(service->GetExecuteResult(0).CommID, QStringLiteral("FIRST_PrintEsc"));
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -9);
    EXPECT_NEAR(jobs.GetWorkingJobInfo(0).UploadTime, DateTime::Now(), 5 * DateTime::kSecond);
    EXPECT_EQ(jobs.GetWorkingJobInfo(1).Status, -15); // the slot is busy
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] "
                                              "云打印机AAAAAA0001准备分配线程用于传输任务FIRST，局域网（）状"
                                              "态：-1=不在当前局域网，互联网状态：1=正常")));
    ASSERT_FALSE(notifier.balloons.empty());
    EXPECT_EQ(notifier.balloons.back().first, QStringLiteral("Veradyne云打印机 AAAAAA0001"));
    EXPECT_EQ(notifier.balloons.back().second,
              QStringLiteral("打印任务(FIRST)已分配进行传输，ExecutePrintEsc返回状态：正在上传"));

    // Still running: nothing changes.
    jobs.UpdateJobInfo();
    EXPECT_EQ(transfers.size(), 1u);

    // The thread reports the result and leaves the slot finished; the next pass collects the
    // slot, moves the job to the history and starts the second one.
    FinishTransfer(*service, jobs, QStringLiteral("FIRST"), 0, 1);
    jobs.UpdateJobInfo();
    EXPECT_EQ(service->GetPrintTaskStatus(0), ptsPrintEsc);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[1]->orderID, QStringLiteral("SECOND"));
    ASSERT_EQ(jobs.GetHistoryJobCount(), 1);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).ID, QStringLiteral("FIRST"));
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).result_msg, QStringLiteral("传输成功"));
    EXPECT_FALSE(QFileInfo::exists(first.LocalFile)); // done: its files are removed
    EXPECT_TRUE(Log().contains(
        QStringLiteral("[ INFO] 打印任务ID（FIRST）将从当前列表移动到历史任务，状态：1=任务已完成。")));
    ASSERT_EQ(notifier.results.size(), 1u);
    EXPECT_EQ(notifier.results[0].second[0].ID, QStringLiteral("FIRST"));
    const auto history = JobPacket::Read(jobs.JobHistoryXML());
    ASSERT_EQ(history.rows.size(), 1u);

    // A failed end keeps its data file.
    FinishTransfer(*service, jobs, QStringLiteral("SECOND"), 0, 3);
    jobs.UpdateJobInfo();
    EXPECT_EQ(jobs.GetWorkingJobCount(), 0);
    EXPECT_TRUE(QFileInfo::exists(second.LocalFile));
    EXPECT_EQ(service->GetPrintTaskStatus(0), ptsIdle);
}

TEST_F(JobManagerTest, DispatchDecisionsForUnusablePrinters) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    // B's job waits on an offline printer and C's on a printer deleted after admission.
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("OFFLINE"), 9102), true), -2);
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("GONE"), 9103), true), -2);
    ASSERT_TRUE(service->DeletePrinter(kSnC));
    service->OnChanged_PrinterStatus(kSnB, 0, 4, QStringLiteral("离线"), QString(), false);

    // Neither job starts: B's job gets -10 with the printer state in result_msg, and C's gets -11
    // because the printer is gone.
    jobs.UpdateJobInfo();
    const TTJobInfo offline = jobs.GetWorkingJobInfo(0);
    EXPECT_EQ(offline.Status, -10);
    EXPECT_EQ(offline.result_msg, QStringLiteral("打印机状态错误（互联网：离线，局域网：不在当前局域网）"));
    EXPECT_EQ(jobs.GetWorkingJobInfo(1).Status, -11);
    const QString log = Log();
    EXPECT_TRUE(log.contains(
        QStringLiteral("[ERROR] *** 云打印机【BBBBBB0002】状态有错，等待正常后才能传输打印任务！ ***")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("[ERROR] *** 找不到指定的云打印机CCCCCC0003，不能打印任务GONE ***")));
    EXPECT_TRUE(transfers.empty());

    // Reachable over the LAN is enough.
    service->OnChanged_PrinterStatus(kSnB, 1, 1, QStringLiteral("正常"), QStringLiteral("192.0.2.7"), false);
    jobs.UpdateJobInfo();
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -9);
    EXPECT_EQ(transfers.size(), 1u);
}

TEST_F(JobManagerTest, StopOnAnyErrorEndsAPrinterErrorJob) {
    WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\nStopOnAnyError=1\n"));
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("E1"), 9101), true), -2);
    // With StopOnAnyError set, the printer error of one pass becomes -19 at the next, and the pass
    // after that moves the job to the history.
    jobs.UpdateJobInfo(); // -10
    jobs.UpdateJobInfo(); // -19
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -19);
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).result_msg,
              QStringLiteral("打印机状态不可用，任务终止（互联网：等待更新，局域网：不在当前局域网）"));
    jobs.UpdateJobInfo();
    EXPECT_EQ(jobs.GetWorkingJobCount(), 0);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).Status, -19);
}

TEST_F(JobManagerTest, AThreadThatCannotStartIsTriedAgain) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    Usable(*service, kSnA);
    // While threads do not start the job gets -4 and the slot stays idle; the next pass tries
    // again, so two transfers are recorded.
    threadsStart = false;
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("T1"), 9101), true), -2);
    jobs.UpdateJobInfo();
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -4);
    EXPECT_EQ(service->GetPrintTaskStatus(0), ptsIdle);
    threadsStart = true;
    jobs.UpdateJobInfo();
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -9);
    EXPECT_EQ(transfers.size(), 2u);
}

// A job ended while its thread still runs (a final report, the time limit) has that thread
// stopped, and the printer's next job starts only once it has: never two transfers at once.
TEST_F(JobManagerTest, APrinterTakesItsNextJobOnlyOnceTheEndedJobsThreadStopped) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    Usable(*service, kSnA);
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("J1"), 9101), true), -2);
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("J2"), 9101), true), -2);
    jobs.UpdateJobInfo();
    ASSERT_EQ(transfers.size(), 1u);
    // lingers keeps the fake transfer running after it has been terminated.
    transfers[0]->lingers = true;

    // Ending J1 with -20 while its thread runs moves it to the history at the next pass and
    // terminates that thread.
    jobs.SetWorkingJobStatus(QStringLiteral("J1"), -20);
    jobs.UpdateJobInfo();
    ASSERT_EQ(jobs.GetHistoryJobCount(), 1);
    EXPECT_TRUE(transfers[0]->terminated);
    jobs.UpdateJobInfo();
    EXPECT_EQ(transfers.size(), 1u); // still winding down: the slot is not given away
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -15);

    transfers[0]->lingers = false;
    jobs.UpdateJobInfo();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[1]->orderID, QStringLiteral("J2"));
}

TEST_F(JobManagerTest, TransferTimeLimit) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    Usable(*service, kSnA);
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("SLOW"), 9101), true), -2);
    jobs.UpdateJobInfo();
    ASSERT_EQ(jobs.GetWorkingJobInfo(0).Status, -9);
    // Sent and waiting for the printer (0): still within the limit.
    jobs.SetWorkingJobStatus(QStringLiteral("SLOW"), 0);
    jobs.UpdateJobInfo();
    ASSERT_EQ(jobs.GetWorkingJobCount(), 1);

    // The scale shortens every time limit, so the limit runs out in about 0.48 s; the old scale is
    // restored after the wait.
    const double scale = Timing::Scale();
    Timing::SetScale(0.0005); // 960 s → 0.48 s
    EXPECT_TRUE(WaitUntil(
        [&] {
            jobs.UpdateJobInfo();
            return jobs.GetWorkingJobCount() == 0;
        },
        std::chrono::seconds(5)));
    Timing::SetScale(scale);
    ASSERT_EQ(jobs.GetHistoryJobCount(), 1);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).Status, -21);
    // UploadTime stays at the start of the transfer, so at least 0.48 s have passed when the job
    // ends with -21.
    EXPECT_GT(DateTime::SecondsBetween(jobs.GetHistoryJobInfo(0).UploadTime, DateTime::Now()), 0.48);
}

TEST_F(JobManagerTest, StatusReportsFromTransfersAndPush) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("J1"), 9101), true), -2);

    // The text after -18 is appended to the status message in result_msg and the change is logged.
    jobs.SetWorkingJobStatus(QStringLiteral("J1"), -18, QStringLiteral("1003=签名错误"));
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).result_msg,
              QStringLiteral("打印失败，服务器返回错误：1003=签名错误"));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("[ WARN] 打印任务 J1 状态信息改变：-18=打印失败，服务器返回错误")));
    jobs.SetWorkingJobStatus(QStringLiteral("J1"), -10);
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).result_msg,
              QStringLiteral("打印机状态错误（互联网：未知，局域网：不在当前局域网）"));
    // SetWorkingJobStatus matches the ID exactly, so j1 changes nothing and J1 keeps -10.
    jobs.SetWorkingJobStatus(QStringLiteral("j1"), 0); // exact ID only
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -10);

    // A push result while the channel is down is only remembered ...
    TTMqttJobInfo push{kSnA, QStringLiteral("J1"), 10001, QStringLiteral("打印成功"), DateTime::Now()};
    // With the push channel down, the report does not change the job but is kept for
    // QueryPrintTaskStatus_Mqtt, which fills the asked job only for a matching ID.
    jobs.OnChanged_JobStatus(push);
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -10);
    TTJobInfo asked;
    asked.ID = QStringLiteral("J1");
    asked.PrinterSN = kSnA;
    ASSERT_TRUE(jobs.QueryPrintTaskStatus_Mqtt(kSnA, asked));
    EXPECT_EQ(asked.Status, 1);
    EXPECT_EQ(asked.result_code, 10001);
    EXPECT_EQ(asked.result_msg, QStringLiteral("打印成功"));
    TTJobInfo other = asked;
    other.ID = QStringLiteral("J2");
    EXPECT_FALSE(jobs.QueryPrintTaskStatus_Mqtt(kSnA, other));

    // ... an older report for the same job does not replace it ...
    TTMqttJobInfo older{kSnA, QStringLiteral("J1"), 10005, QStringLiteral("缺纸"), push.UpdateTime - 1.0};
    jobs.OnChanged_JobStatus(older);
    ASSERT_TRUE(jobs.QueryPrintTaskStatus_Mqtt(kSnA, asked));
    EXPECT_EQ(asked.result_code, 10001);

    // ... and with the channel connected it is applied; a job with a result keeps it.
    service->OnChanged_NetWorkStatus(1);
    jobs.OnChanged_JobStatus(push);
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, 1);
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).order_status, 1);
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).PrinterNetType, 0);
    jobs.SetWorkingJobStatus(QStringLiteral("J1"), -20);
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, 1);

    // A result for a job already in the history updates the record and shows it.
    jobs.UpdateJobInfo();
    ASSERT_EQ(jobs.GetHistoryJobCount(), 1);
    notifier.results.clear();
    // A push for a job already in the history rewrites that record, shows it and saves the history
    // file.
    TTMqttJobInfo late{kSnA, QStringLiteral("J1"), 10007, QStringLiteral("卡纸"), DateTime::Now()};
    jobs.OnChanged_JobStatus(late);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).Status, 98);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).result_msg, QStringLiteral("卡纸"));
    ASSERT_EQ(notifier.results.size(), 1u);
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] 收到历史任务(J1)结束(98  卡纸)通知")));
    EXPECT_EQ(JobPacket::Read(jobs.JobHistoryXML()).rows[0].value(QStringLiteral("result_msg")),
              QStringLiteral("卡纸"));
}

TEST_F(JobManagerTest, SaveKeepsOnlyJobsStillToBeSent) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("S0"), 9101), true), -2);
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("S1"), 9101), true), -2);
    // A job with status 0 has already been sent, so saving keeps only S1, still to be sent.
    jobs.SetWorkingJobStatus(QStringLiteral("S0"), 0);
    jobs.SaveJobList();
    const auto rows = JobPacket::Read(jobs.JobListXML()).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value(QStringLiteral("ID")), QStringLiteral("S1"));
}

TEST_F(JobManagerTest, ListOperations) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    const TTJobInfo a = Received(QStringLiteral("L1"), 9101), b = Received(QStringLiteral("L2"), 9102),
                    c = Received(QStringLiteral("L3"), 9102);
    for (const TTJobInfo& j : {a, b, c})
        ASSERT_EQ(jobs.AddWorkingJob(j, true), -2);
    // The count by SN ignores case, so the lower-case serial of B counts its two jobs.
    EXPECT_EQ(jobs.GetWorkingJobCount(kSnB.toLower()), 2);
    EXPECT_TRUE(jobs.IsWorkingJobExist(QStringLiteral("l2")));
    // WorkingJobControl sets the status of the job at an index and returns false past the end.
    EXPECT_TRUE(jobs.WorkingJobControl(0, -14));
    EXPECT_FALSE(jobs.WorkingJobControl(3, -14));
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -14);

    // RemoveWorkingJob by ID is exact and returns -1 for no match; the removed job's file is
    // deleted, while RemoveAllWorkingJob leaves the files.
    EXPECT_EQ(jobs.RemoveWorkingJob(QStringLiteral("l1")), -1); // exact ID
    EXPECT_EQ(jobs.RemoveWorkingJob(QStringLiteral("L1")), 1);
    EXPECT_FALSE(QFileInfo::exists(a.LocalFile));
    EXPECT_TRUE(Log().contains(QStringLiteral("[TRACE] 打印任务（ID=L1）将从队列删除！")));
    EXPECT_EQ(jobs.RemoveAllWorkingJob(kSnB), 2);
    EXPECT_TRUE(QFileInfo::exists(b.LocalFile)); // files stay
    EXPECT_FALSE(jobs.RemoveWorkingJob(0));

    // History removals take the files with them.
    const TDateTime now = DateTime::Now();
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobHistory.xml")),
                     {Row(QStringLiteral("H1"), 1, b.LocalFile, now),
                      Row(QStringLiteral("H2"), 3, c.LocalFile, now),
                      Row(QStringLiteral("H3"), 3, MakeJobFile("H3", "x"), now)});
    MakeJobFile(QStringLiteral("L3.new"), "x");
    // LoadJobList reloads both lists from the files, bringing in the three history rows written
    // just before.
    jobs.LoadJobList();
    ASSERT_EQ(jobs.GetHistoryJobCount(), 3);
    // Title and ID lookups in the history ignore case, and a second removal of the same ID returns
    // false.
    EXPECT_TRUE(jobs.RemoveHistoryJobByTitle(QStringLiteral("云任务 h2")));
    EXPECT_FALSE(QFileInfo::exists(c.LocalFile));
    EXPECT_TRUE(jobs.RemoveHistoryJobByJobID(QStringLiteral("h3")));
    EXPECT_FALSE(jobs.RemoveHistoryJobByJobID(QStringLiteral("h3")));
    // ClearHistoryJob matches the SN ignoring case; H1 is the only record left and its file goes
    // with it.
    EXPECT_EQ(jobs.ClearHistoryJob(kSnA.toLower()), 1);
    EXPECT_FALSE(QFileInfo::exists(b.LocalFile));
    EXPECT_EQ(jobs.GetHistoryJobCount(), 0);
    EXPECT_FALSE(jobs.RemoveHistoryJob(0));
}

// A removal or a pause made from a window reaches the list files at the next pass, so a crash
// after it does not bring the job back.
TEST_F(JobManagerTest, RemovalsAndPausesReachTheFilesAtTheNextPass) {
    ThreePrinters();
    auto service = MakeService();
    const TDateTime now = DateTime::Now();
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobHistory.xml")),
                     {Row(QStringLiteral("H1"), 3, MakeJobFile("H1", "x"), now),
                      Row(QStringLiteral("H2"), 3, MakeJobFile("H2", "x"), now)});
    TJobManager jobs(*service, notifier);
    jobs.LoadJobList();
    for (const char* id : {"W1", "W2", "W3"})
        ASSERT_EQ(jobs.AddWorkingJob(Received(QString::fromLatin1(id), 9102), true), -2);
    auto ids = [](const QString& file, const char* column = "ID") {
        QStringList out;
        for (const auto& row : JobPacket::Read(file).rows)
            out << row.value(QString::fromLatin1(column));
        return out.join(QLatin1Char(' '));
    };
    ASSERT_EQ(ids(jobs.JobListXML()), QStringLiteral("W1 W2 W3"));

    // After W1 is removed W2 is at index 0, so the pause applies to W2.
    EXPECT_EQ(jobs.RemoveWorkingJob(QStringLiteral("W1")), 1);
    EXPECT_TRUE(jobs.WorkingJobControl(0, jsPaused));
    EXPECT_TRUE(jobs.RemoveHistoryJobByJobID(QStringLiteral("H1")));
    // Until this pass the files still hold the old lists; the pass writes both, so W2's paused
    // status -14 is saved.
    jobs.UpdateJobInfo();
    EXPECT_EQ(ids(jobs.JobListXML()), QStringLiteral("W2 W3"));
    EXPECT_TRUE(ids(jobs.JobListXML(), "Status").startsWith(QStringLiteral("-14 "))); // W2 paused
    EXPECT_EQ(ids(jobs.JobHistoryXML()), QStringLiteral("H2"));

    // Both clears reach the files at the following pass, leaving both lists empty.
    EXPECT_EQ(jobs.RemoveAllWorkingJob(kSnB), 2);
    EXPECT_EQ(jobs.ClearHistoryJob(kSnA), 1);
    jobs.UpdateJobInfo();
    EXPECT_EQ(ids(jobs.JobListXML()), QString());
    EXPECT_EQ(ids(jobs.JobHistoryXML()), QString());
}

// The lookups by ID must follow every change of the lists, or results land on the wrong record.
TEST_F(JobManagerTest, LookupsFollowAdditionsRemovalsAndMoves) {
    ThreePrinters();
    auto service = MakeService();
    const TDateTime now = DateTime::Now();
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobHistory.xml")),
                     {Row(QStringLiteral("H1"), 1, QString(), now),
                      Row(QStringLiteral("H2"), 3, QString(), now),
                      Row(QStringLiteral("R1"), 3, QString(), now)});
    TJobManager jobs(*service, notifier);
    ASSERT_EQ(jobs.GetHistoryJobCount(), 3);
    // IsJobIDInUse looks through the history as well as the working list and ignores case, as the
    // rejected w1 shows.
    EXPECT_TRUE(jobs.IsJobIDInUse(QStringLiteral("h2")));

    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("W1"), 9101), true), -2);
    EXPECT_TRUE(jobs.IsJobIDInUse(QStringLiteral("w1")));
    EXPECT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("w1"), 9101), true), -1);
    EXPECT_EQ(jobs.RemoveWorkingJob(QStringLiteral("W1")), 1);
    EXPECT_FALSE(jobs.IsWorkingJobExist(QStringLiteral("W1")));
    EXPECT_FALSE(jobs.IsJobIDInUse(QStringLiteral("W1")));

    // After a removal the records move up; a late result must still find its own.
    EXPECT_TRUE(jobs.RemoveHistoryJob(0));
    EXPECT_FALSE(jobs.IsJobIDInUse(QStringLiteral("H1")));
    TTJobInfo result;
    result.Status = 7;
    result.result_msg = QStringLiteral("late");
    jobs.SetWorkingJobServerInfo(QStringLiteral("H2"), result);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).ID, QStringLiteral("H2"));
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).Status, 7);
    EXPECT_EQ(jobs.GetHistoryJobInfo(1).Status, 3);
    EXPECT_EQ(JobPacket::Read(jobs.JobHistoryXML()).rows[0].value(QStringLiteral("Status")),
              QStringLiteral("7"));

    // An ended job replaces the record with its ID and SN, else it is appended.
    TTJobInfo again = Received(QStringLiteral("R1"), 9101);
    ASSERT_EQ(jobs.AddWorkingJob(again, true), -2);
    TTJobInfo other = Received(QStringLiteral("H2"), 9102);
    ASSERT_EQ(jobs.AddWorkingJob(other, true), -2);
    // Statuses 1 and 2 set directly end both jobs, so a single pass moves them out of the working
    // list.
    jobs.WorkingJobControl(0, 1);
    jobs.WorkingJobControl(1, 2);
    jobs.UpdateJobInfo();
    ASSERT_EQ(jobs.GetWorkingJobCount(), 0);
    ASSERT_EQ(jobs.GetHistoryJobCount(), 3);
    EXPECT_EQ(jobs.GetHistoryJobInfo(1).ID, QStringLiteral("R1"));
    EXPECT_EQ(jobs.GetHistoryJobInfo(1).Status, 1);
    EXPECT_EQ(jobs.GetHistoryJobInfo(2).ID, QStringLiteral("H2"));
    EXPECT_EQ(jobs.GetHistoryJobInfo(2).PrinterSN, kSnB);
    EXPECT_EQ(JobPacket::Read(jobs.JobHistoryXML()).rows.size(), 3u);
    EXPECT_EQ(JobPacket::Read(jobs.JobListXML()).rows.size(), 0u);
}

TEST_F(JobManagerTest, AnAdmittedJobOrAFreedSlotIsDispatchedWithoutWaitingForTheTimer) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    Usable(*service, kSnA);
    // No timer runs here: only the pass queued by admission can start the transfer. Two
    // admissions on the receiver's threads before the main thread runs are served together.
    int added[2] = {};
    // Both admissions run on another thread before the main thread handles anything; each queues a
    // pass, and they are served together by one dispatch.
    std::thread receiver([&] {
        added[0] = jobs.AddWorkingJob(Received(QStringLiteral("NOW"), 9101), true);
        added[1] = jobs.AddWorkingJob(Received(QStringLiteral("NEXT"), 9101), true);
    });
    receiver.join();
    ASSERT_EQ(added[0], -2);
    ASSERT_EQ(added[1], -2);
    ASSERT_TRUE(WaitUntil([&] { return !transfers.empty(); }));
    EXPECT_EQ(transfers[0]->orderID, QStringLiteral("NOW"));
    EXPECT_EQ(jobs.GetWorkingJobInfo(0).Status, -9);
    EXPECT_EQ(jobs.GetWorkingJobInfo(1).Status, -15); // one transfer per printer, as before
    // The dispatch is logged once, so the second admission did not start a second transfer for the
    // same printer.
    EXPECT_EQ(Log().count(QStringLiteral("准备分配线程用于传输任务")), 1);

    // The end of a transfer asks for a pass as well: the slot is collected, the next job starts.
    service->OnTransferFinished = [&] { jobs.RequestDispatch(); };
    TTJobInfo result;
    result.Status = result.order_status = 1;
    jobs.SetWorkingJobServerInfo(QStringLiteral("NOW"), result);
    service->OnFinish_Execute(0, TTServerResult{});
    ASSERT_TRUE(WaitUntil([&] { return transfers.size() == 2; }));
    EXPECT_EQ(transfers[1]->orderID, QStringLiteral("NEXT"));
    ASSERT_EQ(jobs.GetHistoryJobCount(), 1);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).ID, QStringLiteral("NOW"));
}

TEST_F(JobManagerTest, PeriodicTimerDispatchesEveryFourthTickAndRepeatsAFailedStep) {
    ThreePrinters();
    auto service = MakeService();
    TJobManager jobs(*service, notifier);
    // Not usable yet: the pass admission queues leaves the job waiting for the timer's.
    ASSERT_EQ(jobs.AddWorkingJob(Received(QStringLiteral("P1"), 9101), true), -2);

    // A pass that raises: logged, and the count is not advanced so the pass runs again.
    bool failing = true;
    // The timer runs passes over jobs and calls OnRefresh; while OnRefresh throws, the error is
    // logged and Ticks stays at 0.
    TPeriodicTimer timer(jobs);
    int refreshes = 0;
    timer.OnRefresh = [&] {
        ++refreshes;
        if (failing)
            throw NubiError(QStringLiteral("刷新失败"));
    };
    ASSERT_TRUE(
        WaitUntil([&] { return Log().count(QStringLiteral("ERRLOG: 定时任务发生错误：刷新失败")) >= 2; }));
    EXPECT_EQ(timer.Ticks(), 0);
    EXPECT_TRUE(transfers.empty());
    Usable(*service, kSnA);
    failing = false;
    // Once refreshes succeed the ticks advance, and nine ticks take in at least two dispatching
    // ticks, which start the one waiting job.
    ASSERT_TRUE(WaitUntil([&] { return timer.Ticks() >= 9; }));
    EXPECT_EQ(transfers.size(), 1u);
    EXPECT_GE(refreshes, 3);
    EXPECT_TRUE(Log().contains(QStringLiteral("[ERROR] ERRLOG: 定时任务发生错误：刷新失败")));
}

TEST(LibZLibTest, CompressesWholeFilesIntoOneZlibStream) {
    testsupport::TempFolders folders;
    const QString src = folders.DataDir() + QStringLiteral("/a.bin");
    QByteArray data;
    // 200000 numbers below 977 give text that repeats and compresses well, large enough to pass
    // the 1000-byte limit below.
    for (int i = 0; i < 200000; ++i)
        data += QByteArray::number(i % 977) + ' ';
    WriteText(src, QString::fromLatin1(data));
    const QString dst = folders.DataDir() + QStringLiteral("/a.zlib");
    Lib_CompressFile(src, dst);
    QFile f(dst);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray z = f.readAll();
    EXPECT_EQ(static_cast<unsigned char>(z.at(0)), 0x78); // RFC 1950 header, default level
    EXPECT_EQ(static_cast<unsigned char>(z.at(1)), 0x9C);
    EXPECT_EQ(Inflate(z), data);
    f.close();

    // Measured without writing; stopped once past the limit.
    EXPECT_EQ(Lib_CompressedSize(src, 1 << 30), z.size());
    // With a 1000-byte limit, measuring stops past the limit but never above the full size; a
    // missing source gives -1.
    const qint64 early = Lib_CompressedSize(src, 1000);
    EXPECT_GT(early, 1000);
    EXPECT_LE(early, z.size());
    EXPECT_EQ(Lib_CompressedSize(folders.DataDir() + QStringLiteral("/missing"), 1000), -1);

    // Already compressed, or missing: nothing is written.
    const QString zsrc = folders.DataDir() + QStringLiteral("/b.Zlib.bin");
    WriteText(zsrc, QStringLiteral("x"));
    Lib_CompressFile(zsrc, folders.DataDir() + QStringLiteral("/b.out"));
    Lib_CompressFile(folders.DataDir() + QStringLiteral("/missing"),
                     folders.DataDir() + QStringLiteral("/c.out"));
    EXPECT_FALSE(QFileInfo::exists(folders.DataDir() + QStringLiteral("/b.out")));
    EXPECT_FALSE(QFileInfo::exists(folders.DataDir() + QStringLiteral("/c.out")));

    // A destination that cannot be written leaves nothing behind.
    Logging::Configure(folders.DataDir());
    Lib_CompressFile(src, folders.DataDir() + QStringLiteral("/no/such/folder/x.zlib"));
    EXPECT_TRUE(ReadText(Logging::LogFilePath(folders.DataDir()))
                    .contains(QStringLiteral("[ERROR] 压缩文件失败，出现异常：")));
    EXPECT_FALSE(QFileInfo::exists(folders.DataDir() + QStringLiteral("/no/such/folder/x.zlib")));
    Logging::Shutdown();
}
