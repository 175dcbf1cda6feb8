// The job lists at scale: writes a data folder with a large history and a few working jobs,
// then measures, in this process, loading both lists, one save, and dispatch passes over them.
//
//   nubi_joblist_bench generate DATADIR HISTORY WORKING
//   nubi_joblist_bench measure DATADIR
//
// measure prints "name value" lines: load_ms, rss_kib, private_kib, save_ms, pass_ms (a pass
// over WORKING jobs in transfer) and end_pass_ms (a pass that ends all of them, with its save).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "domain/PrinterRegistry.h"
#include "jobs/JobManager.h"
#include "jobs/JobPacket.h"
#include "jobs/Notifier.h"

namespace {

// Jobs are spread over the printers with i % kPrinters, so serials and ports repeat every twenty
// jobs.
const int kPrinters = 20;

// i=0 gives "NB1900000100" and i=19 gives "NB1900000119". Generate and BenchRegistry both call
// this, so every job's PrinterSN names a registry printer.
QString SN(int i) {
    return QStringLiteral("NB%1").arg(1900000100 + i);
}

// Twenty idle printers whose transfers start at once; nothing leaves the process.
class BenchRegistry : public IPrinterRegistry {
public:
    // The three vectors are indexed in parallel by printer index. Printer i gets port
    // kFirstPort+i, status code 1, a JobMaxSize of 1<<30 and an idle slot.
    BenchRegistry() {
        for (int i = 0; i < kPrinters; ++i) {
            TTPrinterInfo p;
            p.SN = SN(i);
            p.SrcLocalPort = kFirstPort + i;
            p.StatusCode1 = 1;
            p.JobMaxSize = 1 << 30;
            m_Printers.push_back(p);
            m_Slots.push_back(ptsIdle);
            m_Results.emplace_back();
        }
    }
    std::vector<TTPrinterInfo> Printers() const override { return m_Printers; }
    int GetPrinterCount() const override { return kPrinters; }
    TTPrinterInfo GetPrinterInfo(int i) const override { return m_Printers[size_t(i)]; }
    // This is a linear scan over the twenty serials and returns -1 when none matches.
    int GetPrinterIndex(const QString& sn) const override {
        for (int i = 0; i < kPrinters; ++i)
            if (m_Printers[size_t(i)].SN == sn)
                return i;
        return -1;
    }
    // Index is port minus kFirstPort, so kFirstPort+3 gives printer 3. A port outside the twenty
    // returns false and leaves p as it was.
    bool GetPrinterInfoFromPortNumber(int port, TTPrinterInfo& p) const override {
        const int i = port - kFirstPort;
        if (i < 0 || i >= kPrinters)
            return false;
        p = m_Printers[size_t(i)];
        return true;
    }
    // Every printer answers internet 1, lan 0.
    bool GetPrinterStatus(const QString&, int& internet, int& lan) const override {
        internet = 1;
        lan = 0;
        return true;
    }
    int MaxCloudPrinter() const override { return kPrinters; }
    bool StopOnAnyError() const override { return false; }
    QString PrefixID() const override { return QStringLiteral("B"); }
    int MqttNetworkStatus() const override { return 0; }
    TDateTime MqttConnectTime() const override { return 0; }
    TDateTime MqttPrinterStatusUpdateTime() const override { return 0; }
    // Indexing is unchecked: i must lie in 0..kPrinters-1.
    TTPrintTaskStatus GetPrintTaskStatus(int i) const override { return m_Slots[size_t(i)]; }
    void ResetPrintTaskStatus(int i) override { m_Slots[size_t(i)] = ptsIdle; }
    bool StopTransfer(int) override { return true; } // no transfer threads here
    TTServerResult GetExecuteResult(int i) const override { return m_Results[size_t(i)]; }
    // Nothing is sent. The slot becomes ptsPrintEsc and the result records commID. Only
    // OnChanged_PrintTaskStatus or ResetPrintTaskStatus move the slot on, so a dispatched job
    // stays in transfer.
    bool ExecutePrintFileEsc(const QString& commID, int i, QString&, int&, const QString&,
                             const QString&) override {
        m_Slots[size_t(i)] = ptsPrintEsc;
        m_Results[size_t(i)].CommID = commID;
        return true;
    }
    void OnChanged_PrintTaskStatus(int i, TTPrintTaskStatus s) override { m_Slots[size_t(i)] = s; }
    void OnFinish_Execute(int, const TTServerResult&) override {}
    int SlotIndexOf(const ITransferThread*) const override { return -1; }
    void OnUpdateJobPrinterNetType(const QString&, const QString&, int) override {}
    void OnJobEnd(const QString&, const QString&) override {}
    void OnChanged_PrinterStatus(const QString&, int, int, const QString&, const QString&, bool) override {}
    void OnChanged_PrinterModelInfo(const QString&, const TTServerPrinterInfo&) override {}
    void OnChanged_NetWorkStatus(int) override {}
    void OnChanged_UPPCLOG(const QString&) override {}
    void OnChanged_OtherCMD(const QString&, const QString&) override {}

private:
    std::vector<TTPrinterInfo> m_Printers;
    std::vector<TTPrintTaskStatus> m_Slots;
    std::vector<TTServerResult> m_Results;
};

// Hints and job results are dropped, so the timings carry no output cost.
class SilentNotifier : public INotifier {
public:
    void BalloonHint(const QString&, const QString&) override {}
    void ShowJobResult(int, const std::vector<TTJobInfo>&) override {}
};

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The sum covers every line that starts with key; rfind(key, 0) == 0 is a prefix test. std::stol
// skips the blanks and stops at " kB". An unreadable file gives 0.
long ProcKib(const char* file, const std::string& key) {
    std::ifstream in(file);
    long sum = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            sum += std::stol(line.substr(key.size()));
    return sum;
}

// History and working lists are written as JobHistory.xml and JobList.xml under Job. This returns
// 1 if a working job's data file cannot be created.
int Generate(const QString& dataDir, int history, int working) {
    const QString jobDir = dataDir + QStringLiteral("/Job");
    const QString printDir = jobDir + QStringLiteral("/PrintFile");
    QDir().mkpath(printDir);
    const TDateTime now = DateTime::Now();
    std::vector<TTJobInfo> jobs;
    jobs.reserve(size_t(history));
    for (int i = 0; i < history; ++i) {
        TTJobInfo j;
        j.ID = QStringLiteral("H%1").arg(100000000 + i);
        // Every tenth history record, i = 0, 10, 20 and so on, gets status 98; the rest get 1.
        j.Status = i % 10 == 0 ? 98 : 1;
        j.LocalFile = printDir + QLatin1Char('/') + j.ID + QStringLiteral(".bin");
        // CreateTime is counted in days. i=0 lands 25 days ago and the last record lands
        // 25/history days ago. With history 0 the loop never runs, so there is no division by
        // zero.
        j.CreateTime = now - 25.0 * (history - i) / history; // all within the month, oldest first
        j.Title = QStringLiteral("云任务 ") + j.ID;
        // Sizes stay between 2000 and 51999.
        j.Size = quint32(2000 + i % 50000);
        j.SrcLocalPort = IPrinterRegistry::kFirstPort + i % kPrinters;
        j.PrinterSN = SN(i % kPrinters);
        j.PrinterNetType = i % 2;
        // 1/86400 of a day is one second, so the upload is one second after creation and the print
        // is five seconds after.
        j.UploadTime = j.CreateTime + 1.0 / 86400;
        j.print_time = j.CreateTime + 5.0 / 86400;
        j.result_code = j.Status == 1 ? 10001 : 10002;
        j.result_msg = j.Status == 1 ? QStringLiteral("任务已完成") : QStringLiteral("打印过程缺纸");
        j.order_status = j.Status;
        jobs.push_back(j);
    }
    JobPacket::Write(jobDir + QStringLiteral("/JobHistory.xml"), jobs);
    // The vector is reused for the working list.
    jobs.clear();
    for (int i = 0; i < working; ++i) {
        TTJobInfo j;
        j.ID = QStringLiteral("W%1").arg(100000 + i);
        j.Status = -15;
        j.LocalFile = printDir + QLatin1Char('/') + j.ID + QStringLiteral(".bin");
        QFile f(j.LocalFile);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        // These 8 bytes match Size = 8 below.
        f.write("ESC data");
        j.CreateTime = now;
        j.Title = QStringLiteral("云任务 ") + j.ID;
        j.Size = 8;
        j.SrcLocalPort = IPrinterRegistry::kFirstPort + i % kPrinters;
        j.PrinterSN = SN(i % kPrinters);
        jobs.push_back(j);
    }
    JobPacket::Write(jobDir + QStringLiteral("/JobList.xml"), jobs);
    return 0;
}

// load_ms times the TJobManager constructor, which reads the lists from the data folder that main
// put in NUBISCOPE_DATA_DIR.
int Measure() {
    BenchRegistry registry;
    SilentNotifier notifier;
    auto start = std::chrono::steady_clock::now();
    TJobManager jobs(registry, notifier);
    std::printf("load_ms %.1f\n", MsSince(start));
    // VmRSS is the resident size now. private_kib adds clean and dirty private pages from
    // smaps_rollup.
    std::printf("rss_kib %ld\n", ProcKib("/proc/self/status", "VmRSS:"));
    std::printf("private_kib %ld\n", ProcKib("/proc/self/smaps_rollup", "Private_Clean:") +
                                         ProcKib("/proc/self/smaps_rollup", "Private_Dirty:"));
    std::printf("history %d working %d\n", jobs.GetHistoryJobCount(), jobs.GetWorkingJobCount());

    start = std::chrono::steady_clock::now();
    jobs.SaveJobList();
    std::printf("save_ms %.1f\n", MsSince(start));

    // First pass dispatches one job per printer; the next ones walk the rest in transfer.
    jobs.UpdateJobInfo();
    start = std::chrono::steady_clock::now();
    // Only this second pass is timed, after the untimed first pass has dispatched.
    jobs.UpdateJobInfo();
    std::printf("pass_ms %.2f\n", MsSince(start));

    // A final status that keeps the job files, so the next run on a fresh copy finds them.
    for (int i = 0; i < jobs.GetWorkingJobCount(); ++i)
        jobs.WorkingJobControl(i, 2);
    start = std::chrono::steady_clock::now();
    jobs.UpdateJobInfo();
    std::printf("end_pass_ms %.1f\n", MsSince(start));
    std::printf("history_after %d\n", jobs.GetHistoryJobCount());
    // The flush makes all lines reach a pipe before the process exits.
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The time zone is set up before DateTime::Now is used in Generate or by the job manager.
    DateTime::SetUpTimeZone();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3)
        qputenv("NUBISCOPE_DATA_DIR", args.at(2).toUtf8());
    Flags::SetProgramRunning(true);
    // Exact argument counts pick the mode. toInt gives 0 for non-numeric text, so such a count
    // writes an empty list.
    if (args.size() == 5 && args.at(1) == QLatin1String("generate"))
        return Generate(args.at(2), args.at(3).toInt(), args.at(4).toInt());
    if (args.size() == 3 && args.at(1) == QLatin1String("measure"))
        return Measure();
    // Exit code 2 marks a usage error, apart from Generate's 1.
    std::fprintf(stderr, "usage: %s generate DATADIR HISTORY WORKING | measure DATADIR\n", argv[0]);
    return 2;
}
