/*
 * Sets up the shared ground for the job tests. SetUp marks the program as running, reopens the
 * main thread, writes a program ini that picks the embedded spooler, and sends logging into the
 * temporary data folder. WritePrinters fills the data ini with printer sections. MakeService
 * builds a service from the default factories but swaps in the fake catalogue and drops the model
 * and status queries. Its transfer factory stores a shared StartedTransfer record in `transfers`
 * for each dispatch, so tests can inspect and steer every fake thread after the service owns it.
 */
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "jobs/Notifier.h"
#include "support/TestSupport.h"

// Shared pieces of the job tests: a data folder with a few registered printers, a catalogue
// that gives them size rules, a transfer thread that only records what it was asked to carry
// (the tests play its reports), and a notifier that records the notices.
namespace jobstest {

struct RecordingNotifier : INotifier {
    std::vector<std::pair<QString, QString>> balloons;
    std::vector<std::pair<int, std::vector<TTJobInfo>>> results;
    void BalloonHint(const QString& title, const QString& text) override {
        balloons.emplace_back(title, text);
    }
    void ShowJobResult(int showType, const std::vector<TTJobInfo>& jobs) override {
        results.emplace_back(showType, jobs);
    }
};

// A serial is known only if it is a key of `configs`. The driver name is then "Driver " plus the
// serial, and an unknown serial gets an empty string. ExtraConfigForSN copies the entry and
// returns true, or returns false and leaves `cfg` untouched.
struct FakeCatalogue : IDriverCatalogue {
    std::map<QString, TTDriverExtraConfig> configs;
    QString DriverNameForSN(const QString& sn) override {
        return configs.count(sn) ? QStringLiteral("Driver ") + sn : QString();
    }
    bool ExtraConfigForSN(const QString& sn, TTDriverExtraConfig& cfg) override {
        auto it = configs.find(sn);
        if (it == configs.end())
            return false;
        cfg = it->second;
        return true;
    }
};

struct StartedTransfer {
    QString fileName, orderID;
    int printerIndex = -1;
    bool started = false;
    bool terminated = false;
    bool lingers = false; // still winding down after Terminate
};

// Shares its record with the fixture's `transfers` vector, so a test sees Start and Terminate from
// outside and can set `lingers` to hold the thread unfinished.
struct FakeTransferThread : ITransferThread {
    std::shared_ptr<StartedTransfer> record;
    unsigned long id = 0;
    void Start() override { record->started = true; }
    // Reports 0 until Start has run. It also reports 0 when the factory gave it id 0.
    unsigned long ThreadId() const override { return record->started ? id : 0; }
    // Finished turns true only after Terminate, and stays false while a test keeps `lingers` set
    // on the shared record.
    bool Finished() const override { return record->terminated && !record->lingers; }
    void Terminate() override { record->terminated = true; } // a fake has nothing to wind down
    void OnChanged_DeviceInfo(int, int, const QString&) override {}
};

struct PrinterSpec {
    QString sn;
    int port;
    QString extra; // further lines of the section
};

class JobsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Flags::SetProgramRunning(true);
        MainThread::Reopen();
        // Overwrites the program ini with only the spooler setting, so every test begins from the
        // same settings.
        testsupport::WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        Logging::Configure(folders.DataDir());
    }
    void TearDown() override { Logging::Shutdown(); }

    void WritePrinters(const std::vector<PrinterSpec>& printers) {
        // The count line comes first. Section numbers are padded to two digits, so the third
        // printer becomes [CloudPrinter03]. `extra` is appended as it stands, so an empty one
        // leaves a blank line.
        QString text = QStringLiteral("[CloudPrinter]\nCloudPrinterCount=%1\n").arg(printers.size());
        int n = 0;
        for (const PrinterSpec& p : printers)
            text +=
                QStringLiteral(
                    "[CloudPrinter%1]\nSN=%2\nSrcLocalPort=%3\nCloudPrinterName=Printer %2\nbig_type=3\n%4\n")
                    .arg(++n, 2, 10, QLatin1Char('0'))
                    .arg(p.sn)
                    .arg(p.port)
                    .arg(p.extra);
        testsupport::WriteText(Paths::DataIni(), text);
    }

    // What a dispatched job's transfer would be handed; a null result means "could not start".
    bool threadsStart = true;
    std::vector<std::shared_ptr<StartedTransfer>> transfers;

    std::unique_ptr<TCloudPrintService> MakeService() {
        ServiceFactories f = DefaultServiceFactories();
        f.catalogue = &catalogue;
        f.queryDeviceModel = {};
        f.queryPrinterStatus = {};
        f.transferThread = [this](TCloudPrintService&, const TTPrinterInfo&, const QString& file,
                                  const QString& order, int index) -> std::unique_ptr<ITransferThread> {
            auto record = std::make_shared<StartedTransfer>();
            record->fileName = file;
            record->orderID = order;
            record->printerIndex = index;
            transfers.push_back(record);
            auto t = std::make_unique<FakeTransferThread>();
            t->record = record;
            // The id is taken after the push, so the first transfer gets 1001 and the second 1002.
            // With threadsStart false it is 0.
            t->id = threadsStart ? 1000 + static_cast<unsigned long>(transfers.size()) : 0;
            return t;
        };
        return std::make_unique<TCloudPrintService>(f);
    }

    static QString PrintFolder() { return Paths::DataPath(QStringLiteral("Job/PrintFile")); }

    static QString MakeJobFile(const QString& id, const QByteArray& data) {
        QDir().mkpath(PrintFolder());
        // The file is named by the job id and sits in PrintFolder, the same path a received job's
        // LocalFile is expected to name.
        const QString path = PrintFolder() + QLatin1Char('/') + id + QStringLiteral(".bin");
        QFile f(path);
        // A failed open only records a test failure. The path is still returned.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
        return path;
    }

    // A job as the receiver hands it over.
    static TTJobInfo Received(const QString& id, int port, const QByteArray& data = QByteArray("ESC data")) {
        TTJobInfo job;
        job.ID = id;
        job.Status = -15;
        job.LocalFile = MakeJobFile(id, data);
        job.CreateTime = DateTime::Now();
        job.Title = QStringLiteral("云任务 ") + id;
        job.SrcLocalPort = port;
        return job;
    }

    static QByteArray RandomBytes(qsizetype n) {
        QByteArray data(n, Qt::Uninitialized);
        // The fixed seed gives every call the same word sequence. The buffer is filled in 4-byte
        // words, n/4 of them.
        QRandomGenerator gen(42);
        gen.fillRange(reinterpret_cast<quint32*>(data.data()), n / 4);
        return data;
    }

    // Reads the whole log file on each call, so tests can poll it inside WaitUntil.
    QString Log() const { return testsupport::ReadText(Logging::LogFilePath(folders.DataDir())); }

    testsupport::TempFolders folders;
    FakeCatalogue catalogue;
    RecordingNotifier notifier;
};

} // namespace jobstest
