// The job details window over a large history: the history is written as the list file, the
// job manager loads it, and the window (offscreen) is opened, paged and refreshed in this
// process, each step timed until its events have run.
//
//   nubi_jobwindow_bench HISTORY RUNS
//
// Needs NUBISCOPE_DATA_DIR and NUBISCOPE_PROGRAM_DIR on throw-away folders. Prints "name value"
// lines: history, open_ms, page_ms and refresh_ms (medians of RUNS).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFile>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/DateTime.h"
#include "drivers/InboxDriverInfo.h"
#include "jobs/JobManager.h"
#include "jobs/JobPacket.h"
#include "jobs/Notifier.h"
#include "ui/frmPrintJobInfo.h"

namespace {

const QString kSN = QStringLiteral("NB1900000100");

// Every record within the two days the window lists, all of one printer: the most it reads.
void WriteHistory(int count) {
    QDir().mkpath(Paths::DataPath(QStringLiteral("Job/PrintFile")));
    const TDateTime now = DateTime::Now();
    std::vector<TTJobInfo> jobs;
    jobs.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        TTJobInfo j;
        j.ID = QStringLiteral("B%1").arg(100000000 + i);
        j.Status = i % 4 == 0 ? 3 : 1;
        j.LocalFile = Paths::DataPath(QStringLiteral("Job/PrintFile/") + j.ID + QStringLiteral(".bin"));
        j.CreateTime = now - 1.5 + 1.5 * i / count;
        j.Title = QStringLiteral("云任务 ") + j.ID;
        j.Size = 1000 + quint32(i);
        j.SrcLocalPort = 9101;
        j.PrinterSN = kSN;
        j.UploadTime = j.CreateTime;
        j.print_time = j.CreateTime;
        j.result_code = 10001;
        j.result_msg = j.Status == 1 ? QStringLiteral("打印成功") : QStringLiteral("推送时打印机缺纸");
        j.order_status = j.Status;
        jobs.push_back(j);
    }
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobHistory.xml")), jobs);
}

template <class F> double TimeMs(F&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    QCoreApplication::processEvents();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fputs("usage: nubi_jobwindow_bench HISTORY RUNS\n", stderr);
        return 2;
    }
    const int history = std::atoi(argv[1]);
    const int runs = std::max(1, std::atoi(argv[2]));
    WriteHistory(history);

    TInboxDriverInfo catalogue(false);
    ServiceFactories f;
    f.catalogue = &catalogue;
    TCloudPrintService service(f);
    TLogNotifier notifier;
    TJobManager jobs(service, notifier);
    if (jobs.GetHistoryJobCount() != history) {
        std::fprintf(stderr, "loaded %d history records of %d\n", jobs.GetHistoryJobCount(), history);
        return 1;
    }
    TMainWindowLinks links;
    links.Jobs = &jobs;
    TFormPrintJobInfo w(links);
    w.PrinterSN = kSN;

    std::vector<double> open, page, refresh;
    for (int r = 0; r < runs; ++r) {
        open.push_back(TimeMs([&] { w.show(); }));
        if (w.m_ViewCount != history) {
            std::fprintf(stderr, "the window lists %d jobs of %d\n", w.m_ViewCount, history);
            return 1;
        }
        page.push_back(TimeMs([&] { w.NextPage(); }));
        refresh.push_back(TimeMs([&] {
            w.LoadJobs();
            w.ShowJobs();
        }));
        w.hide();
        QCoreApplication::processEvents();
    }
    std::printf("history %d\nopen_ms %.2f\npage_ms %.2f\nrefresh_ms %.2f\n", history, Median(open),
                Median(page), Median(refresh));
    return 0;
}
