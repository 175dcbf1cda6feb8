// Delivery selection and LAN transmission against nubisim: its cloud service and one simulated
// printer whose raw sinks keep what they receive.
#include <algorithm>
#include <atomic>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CloudSim.h"
#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Json.h"
#include "base/Timing.h"
#include "cloud/NetPrinter.h"

namespace {

using nlohmann::json;
using testsupport::NubisimProcess;

// The order ID names the job file, <order>.bin, and the compressed copy <order>.zlib that is
// checked in the upload test.
const QString kSN = QStringLiteral("DLV0000001");
const QString kOrder = QStringLiteral("J260101");

// Seeded pseudo-random bytes are reproducible, so sink and upload contents can be compared byte
// for byte.
QByteArray Pattern(qsizetype size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& c : data)
        c = static_cast<char>(gen.bounded(256));
    return data;
}

// zlib stream (RFC 1950) to bytes; qUncompress wants the length in front.
QByteArray Inflate(const QByteArray& zlib, qsizetype expected) {
    // The length goes first as four big-endian bytes; for example 100000 becomes 00 01 86 A0.
    QByteArray framed(4, '\0');
    framed[0] = char((expected >> 24) & 0xff);
    framed[1] = char((expected >> 16) & 0xff);
    framed[2] = char((expected >> 8) & 0xff);
    framed[3] = char(expected & 0xff);
    return qUncompress(framed + zlib);
}

class DeliveryTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        address = NubisimProcess::PrinterAddress(2);
        // Every delivery test has this one simulated printer with kSN at PrinterAddress(2).
        ASSERT_TRUE(sim.AddPrinter(kSN, address));
    }

    // A printer usable over the LAN and through the cloud, LAN first, zlib upload.
    TTPrinterInfo Device() const {
        TTPrinterInfo d;
        d.SN = kSN;
        // StatusCode1 is the internet status and StatusCode2 the LAN status, as the row fields
        // below state; 1 is the usable value.
        d.StatusCode1 = 1;
        d.StatusCode2 = 1;
        d.IP = address;
        d.JobTransmitAllocation = jtaEnternetPriority;
        d.UploadDataMethod = udmFileZlib;
        // This value reaches the zlib upload as devicetype_id=7.
        d.ServerPrinterInfo.DeviceTypeId = 7;
        return d;
    }
    // Writes <DataDir>/Job/PrintFile/<order>.bin with truncation, so each row replaces the
    // previous row's job.
    QString JobFile(const QByteArray& data) {
        const QString folder = folders.DataDir() + QStringLiteral("/Job/PrintFile");
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + kOrder + QStringLiteral(".bin");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
        return path;
    }
    // Besides resetting the simulator, this puts both switches back to LocalPrint=1 and
    // ignore-errors=0, so no row's settings leak into the next.
    void Reset() {
        ASSERT_TRUE(sim.Reset());
        SaveSetting(Keys::LocalPrint, QStringLiteral("1"));
        SaveSetting(Keys::EnterTransQueueAndIgnoreRemotePrinterErrorOnPrint, QStringLiteral("0"));
    }
    std::vector<json> Uploads() const { return sim.RequestsTo(QStringLiteral("/PrintESCFile")); }

    QString address;
};

struct Delivered {
    bool ok = false;
    int jobStatus = 0;
    TTServerResult ret;
};

// A fresh TNetPrinter per call; the test reads back the success flag, the job status and the
// server result that PrintEsc fills in.
Delivered Deliver(const TTPrinterInfo& device, const QString& file) {
    Delivered d;
    d.ok = TNetPrinter(device).PrintEsc(device, d.ret, d.jobStatus, kOrder, file);
    return d;
}

} // namespace

// The path for each strategy, status pair and debug switch: only strategy 1 puts the cloud first.
TEST_F(DeliveryTest, ChoosesThePathFromStatusesStrategyAndSwitches) {
    enum Path { Lan, Cloud, None };
    struct Row {
        const char* name;
        TTJobTransmitAllocation strategy;
        int lan;    // StatusCode2
        bool hasIP; // IP set
        int internet;
        int localPrint;
        int ignoreRemoteErrors;
        Path path;
    } rows[] = {
        {"LAN first, both usable", jtaEnternetPriority, 1, true, 1, 1, 0, Lan},
        {"cloud first, both usable", jtaInternetPriority, 1, true, 1, 1, 0, Cloud},
        {"LAN only, both usable", jtaEnternetOnly, 1, true, 1, 1, 0, Lan},
        {"cloud only still LAN first", jtaInternetOnly, 1, true, 1, 1, 0, Lan},
        {"cloud first, cloud offline", jtaInternetPriority, 1, true, 4, 1, 0, Lan},
        {"cloud only, LAN gone", jtaInternetOnly, -1, true, 1, 1, 0, Cloud},
        {"LAN status 1 without address", jtaEnternetPriority, 1, false, 1, 1, 0, Cloud},
        {"LAN busy", jtaEnternetPriority, 2, true, 1, 1, 0, Cloud},
        {"LocalPrint=0 with the cloud usable", jtaEnternetPriority, 1, true, 1, 0, 0, Cloud},
        {"LocalPrint=0, only the LAN usable", jtaEnternetPriority, 1, true, 4, 0, 0, None},
        {"remote errors ignored, cloud offline", jtaEnternetPriority, -1, true, 4, 1, 1, Cloud},
        {"neither usable", jtaInternetPriority, 3, true, 4, 1, 0, None},
    };
    const QByteArray job = Pattern(1300, 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Reset();
        SaveSetting(Keys::LocalPrint, QString::number(r.localPrint));
        SaveSetting(Keys::EnterTransQueueAndIgnoreRemotePrinterErrorOnPrint,
                    QString::number(r.ignoreRemoteErrors));
        TTPrinterInfo device = Device();
        device.JobTransmitAllocation = r.strategy;
        device.StatusCode2 = r.lan;
        device.StatusCode1 = r.internet;
        // Clearing the IP makes a LAN status of 1 unusable, as the row without an address expects
        // the cloud.
        if (!r.hasIP)
            device.IP.clear();
        const Delivered d = Deliver(device, JobFile(job));

        // Asks for one delivery on 19100 for LAN rows and none for the others; the size assertions
        // then check exactly that.
        const auto sink = sim.WaitReceived(kSN, 19100, r.path == Lan ? 1 : 0);
        const auto uploads = Uploads();
        // StatusCode records the path taken: 1 for LAN, 0 for cloud, -1 when neither was tried.
        EXPECT_EQ(d.ret.StatusCode, r.path == Lan ? 1 : r.path == Cloud ? 0 : -1);
        EXPECT_EQ(d.ok, r.path != None);
        EXPECT_EQ(d.jobStatus, r.path == None ? -10 : 0);
        ASSERT_EQ(sink.size(), r.path == Lan ? 1u : 0u);
        ASSERT_EQ(uploads.size(), r.path == Cloud ? 1u : 0u);
        if (r.path == Lan) {
            EXPECT_EQ(d.ret.CommResult, 200);
            EXPECT_EQ(sink[0].data, job); // the job as stored, nothing around it
            EXPECT_TRUE(sink[0].complete);
        }
        if (r.path == None) {
            EXPECT_EQ(
                d.ret.ReturnMessage,
                QStringLiteral("*** 打印机状态不正常（互联网=%1，局域网=%2 IP=%3），等待其恢复正常后PrintEsc"
                               "才能打印，打印操作退出！ ***")
                    .arg(device.StatusCode1)
                    .arg(device.StatusCode2)
                    .arg(device.IP));
        }
    }
    // The log covers every row, so these lines are checked once after the loop.
    const QString log = Log();
    EXPECT_TRUE(log.contains(QStringLiteral("调试开关“LocalPrint”已被设置为0，禁止局域网打印。")));
    EXPECT_TRUE(log.contains(QStringLiteral("你设置了忽略远程打印机错误")));
    EXPECT_TRUE(log.contains(QStringLiteral("当前打印状态：局域网=1，互联网=1，传输策略=1")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("本次打印操作将会使用局域网，打印机制造编号=%1，状态1").arg(kSN)));
    EXPECT_TRUE(
        log.contains(QStringLiteral("本次打印操作将会使用互联网，打印机制造编号=%1，实际状态4").arg(kSN)));
}

TEST_F(DeliveryTest, LanTransmissionWritesTheJobIn512ByteBlocks) {
    // 1300 bytes split into blocks of 512, 512 and 276, which gives the three log lines below.
    const QByteArray job = Pattern(1300, 2);
    const Delivered d = Deliver(Device(), JobFile(job));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.ret.ReturnCode, 0);
    const auto sink = sim.WaitReceived(kSN, 0, 1);
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0].port, 19100);
    EXPECT_EQ(sink[0].data, job);

    // One Info line per block, between the connect and the end of the connection.
    const QString log = Log();
    const QString blocks[] = {QStringLiteral("TCP即将写入数据，字节数=512"),
                              QStringLiteral("TCP即将写入数据，字节数=512"),
                              QStringLiteral("TCP即将写入数据，字节数=276")};
    // Each block line is searched for after the previous match, so the order connect, block,
    // block, block is enforced.
    qsizetype at = log.indexOf(QStringLiteral("已通过TCP连接打印机。"));
    ASSERT_GE(at, 0);
    for (const QString& line : blocks) {
        at = log.indexOf(line, at + 1);
        ASSERT_GE(at, 0) << line.toStdString();
    }
    // Exactly three, so no extra write line appears anywhere in the log.
    EXPECT_EQ(log.count(QStringLiteral("TCP即将写入数据")), 3);
    EXPECT_LT(at, log.indexOf(QStringLiteral("向%1:19100发送数据返回。").arg(address)));
    EXPECT_LT(at, log.indexOf(QStringLiteral("TCP连接结束。")));
}

// A printer that reads slowly holds the sender back; the job still arrives whole.
TEST_F(DeliveryTest, SlowPrinterGetsTheWholeJob) {
    ASSERT_TRUE(sim.SetSink(
        {{"sn", kSN.toStdString()}, {"mode", "slow"}, {"read_bytes", 8192}, {"read_interval_ms", 2}}));
    const QByteArray job = Pattern(600 * 1024, 3);
    const Delivered d = Deliver(Device(), JobFile(job));
    EXPECT_TRUE(d.ok);
    const auto sink = sim.WaitReceived(kSN, 19100, 1);
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0].data, job);
}

TEST_F(DeliveryTest, FailedSendsEndWithoutAReply) {
    struct Row {
        const char* name;
        json sink;           // behaviour of the printer's 19100 sink
        const char* address; // cloud service address, empty: the simulator
        bool lan;
        bool missingFile;
        const char* logLine;
    } rows[] = {
        {"LAN refused: no fall-back to 9100",
         {{"port", 19100}, {"mode", "refuse"}},
         "",
         true,
         false,
         "*** 连接打印机失败，不能打印！TCP端口："},
        // The printer reads a little and closes: the writing breaks off.
        {"LAN written in part",
         {{"port", 19100}, {"mode", "close"}, {"close_after", 1000}},
         "",
         true,
         false,
         "TCP发送数据时出现异常！"},
        {"cloud unreachable", {}, "http://127.0.0.1:1", false, false, ""},
        {"upload file missing", {}, "", false, true, ""},
    };
    // 4 MiB is far more than the 1000 bytes the closing sink accepts, so the write has to break
    // off.
    const QByteArray job = Pattern(4 * 1024 * 1024, 4);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Reset();
        if (!r.sink.empty()) {
            json behaviour = r.sink;
            behaviour["sn"] = kSN.toStdString();
            ASSERT_TRUE(sim.SetSink(behaviour));
        }
        // An empty address means the simulator itself; port 1 on the loopback address is used as
        // an unreachable service.
        SaveSetting(Keys::CloudServerAddress, *r.address ? QString::fromLatin1(r.address) : sim.BaseUrl());
        TTPrinterInfo device = Device();
        if (!r.lan)
            device.StatusCode2 = -1;
        QString file = JobFile(job);
        // The job file is deleted and the path is pointed at a name that does not exist.
        if (r.missingFile) {
            QFile::remove(file);
            file += QStringLiteral(".gone");
        }
        const Delivered d = Deliver(device, file);
        EXPECT_FALSE(d.ok);
        // Every failure, on either path, ends the same way: job status -20, CommResult -1 and the
        // no-reply text in both messages.
        EXPECT_EQ(d.jobStatus, -20);
        // StatusCode still shows which path was tried: 1 for the LAN rows, 0 for the cloud rows.
        EXPECT_EQ(d.ret.StatusCode, r.lan ? 1 : 0);
        EXPECT_EQ(d.ret.CommResult, -1);
        EXPECT_EQ(d.ret.CommErrorMessage, LibJson::kNoReply);
        EXPECT_EQ(d.ret.ReturnMessage, LibJson::kNoReply);
        // A LAN failure here never retries on port 9100, unlike the direct print.
        EXPECT_TRUE(sim.Received(kSN, 9100).empty());
        if (*r.logLine) {
            EXPECT_TRUE(Log().contains(QString::fromUtf8(r.logLine)));
        }
    }
    // The last rows changed the service address, so it is set back to the simulator.
    SaveSetting(Keys::CloudServerAddress, sim.BaseUrl());
}

// Every wait of the LAN transmission ends: a connect that gets no answer (a listener whose
// queue is full drops the handshake), a printer that stops reading, and a stop asked for by the
// thread's owner while the printer does not read.
TEST_F(DeliveryTest, LanWaitsEnd) {
    // 16 MiB is much more than a socket's buffers can hold, so the sender blocks once the printer
    // stops reading.
    const QByteArray job = Pattern(16 * 1024 * 1024, 5);
    auto lanOnly = [&] {
        TTPrinterInfo device = Device();
        device.StatusCode1 = -1;
        return device;
    };
    // Returns the milliseconds fn took, so each case can check that its wait ended.
    auto timed = [](const std::function<void()>& fn) {
        QElapsedTimer t;
        t.start();
        fn();
        return t.elapsed();
    };

    {
        SCOPED_TRACE("connect without an answer");
        Reset();
        const QString silent = NubisimProcess::PrinterAddress(5);
        // A bare listener on port 19100 at an otherwise unused printer address, with backlog 0.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(19100);
        ::inet_pton(AF_INET, silent.toLatin1().constData(), &addr.sin_addr);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        std::vector<int> fillers;
        for (int i = 0; i < 3; ++i) { // the queue takes one; the others hang in the handshake
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers.push_back(fd);
        }
        TTPrinterInfo device = lanOnly();
        device.IP = silent;
        Delivered d;
        const qint64 ms = timed([&] { d = Deliver(device, JobFile(job)); });
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.jobStatus, -20);
        EXPECT_LT(ms, 5000); // 10 s scaled is 100 ms; unbounded it would take minutes
        EXPECT_TRUE(
            Log().contains(QStringLiteral("*** 连接打印机失败，不能打印！TCP端口：%1:19100").arg(silent)));
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }
    {
        SCOPED_TRACE("printer stops reading");
        Reset();
        // Port 0 applies the behaviour to all the printer's sinks, as the direct-print rows do for
        // "both". The sink reads one byte per hour, so the sender stalls at once.
        ASSERT_TRUE(sim.SetSink({{"sn", kSN.toStdString()},
                                 {"port", 0},
                                 {"mode", "slow"},
                                 {"read_bytes", 1},
                                 {"read_interval_ms", 3600000}}));
        Delivered d;
        const qint64 ms = timed([&] { d = Deliver(lanOnly(), JobFile(job)); });
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.jobStatus, -20);
        EXPECT_LT(ms, 5000); // 60 s scaled is 600 ms
        EXPECT_TRUE(Log().contains(QStringLiteral("TCP发送数据时出现异常！")));
    }
    {
        SCOPED_TRACE("stopped while the printer does not read");
        Reset();
        ASSERT_TRUE(sim.SetSink({{"sn", kSN.toStdString()},
                                 {"port", 0},
                                 {"mode", "slow"},
                                 {"read_bytes", 1},
                                 {"read_interval_ms", 3600000}}));
        // The time scale is saved here and restored after the case, so later tests keep the scaled
        // limits.
        const double scale = Timing::Scale();
        Timing::SetScale(1); // the stall limit is a full minute now
        std::atomic<bool> stop{false};
        // The flag is raised after 300 ms, long before the unscaled one-minute stall limit.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        Delivered d;
        const qint64 ms = timed([&] {
            // The stop flag is registered only for this delivery, so the 300 ms request can end
            // the blocked send.
            Flags::ScopedStopFlag flag(&stop);
            d = Deliver(lanOnly(), JobFile(job));
        });
        stopper.join();
        Timing::SetScale(scale);
        EXPECT_FALSE(d.ok);
        // Ending well under 5 s shows the stop request ended the wait, not the one-minute limit.
        EXPECT_LT(ms, 5000);
    }
}

TEST_F(DeliveryTest, ServiceRepliesAreEvaluated) {
    struct Row {
        const char* name;
        const char* body;
        bool ok;
        int returnCode;
        QString message;
    } rows[] = {
        {"accepted", nullptr, true, 0, QString()},
        {"refused", R"({"return_code":40010,"return_msg":"设备不在线","return_data":""})", false, 40010,
         QStringLiteral("设备不在线")},
        {"not an envelope", "<html>busy</html>", false, -1, LibJson::kBadFormat},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Reset();
        if (r.body) {
            ASSERT_TRUE(sim.Script({{"path", "PrintESCFile"}, {"body", r.body}}));
        }
        TTPrinterInfo device = Device();
        device.StatusCode2 = -1;
        Delivered d;
        // ReturnCode starts at -1, so the accepted row proves PrintEsc sets it to 0.
        d.ret.ReturnCode = -1;
        d.ok = TNetPrinter(device).PrintEsc(device, d.ret, d.jobStatus, kOrder, JobFile("ESC @ job"));
        EXPECT_EQ(d.ok, r.ok);
        EXPECT_EQ(d.jobStatus, r.ok ? 0 : -9); // a refusal leaves the status as it was
        EXPECT_EQ(d.ret.CommResult, 200);
        EXPECT_EQ(d.ret.ReturnCode, r.returnCode);
        if (!r.ok) {
            EXPECT_EQ(d.ret.ReturnMessage, r.message);
        }
    }
    // A reply that is not an envelope is logged with the order ID.
    EXPECT_TRUE(
        Log().contains(QStringLiteral("*** 通讯错误：返回数据格式不正确！ ***\r\nID=%1\r\n").arg(kOrder)));

    // "return_code" in a text that is not JSON: the transfer thread catches what is thrown.
    Reset();
    // The text contains return_code but is not valid JSON; PrintEsc throws instead of returning
    // false.
    ASSERT_TRUE(sim.Script({{"path", "PrintESCFile"}, {"body", R"({"return_code": 0, oops)"}}));
    TTPrinterInfo device = Device();
    device.StatusCode2 = -1;
    EXPECT_ANY_THROW(Deliver(device, JobFile("ESC @ job")));
}

// zlib uploads a compressed copy named like the job file; raw uploads the job file; Base64 sends
// the job as form text. The job file itself never changes.
TEST_F(DeliveryTest, UploadMethods) {
    // Half random, half a run of 'A', so zlib really shrinks the job and the size check below
    // holds.
    const QByteArray job = Pattern(50000, 5) + QByteArray(50000, 'A');
    struct Row {
        TTUploadDataMethod method;
        const char* call;
        const char* uploadedName;
    } rows[] = {{udmFileZlib, "/PrintESCFile", ".zlib"},
                {udmFileRaw, "/PrintESCFile", ".bin"},
                {udmBase64Str, "/PrintPcESC", nullptr}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.call + std::string(r.uploadedName ? r.uploadedName : ""));
        Reset();
        const QString file = JobFile(job);
        const QString zlibFile = QFileInfo(file).path() + QLatin1Char('/') + kOrder + QStringLiteral(".zlib");
        // Removes a compressed copy left by an earlier row, so the raw row can check that none is
        // made.
        QFile::remove(zlibFile);
        TTPrinterInfo device = Device();
        device.StatusCode2 = -1;
        device.UploadDataMethod = r.method;
        const Delivered d = Deliver(device, file);
        ASSERT_TRUE(d.ok) << d.ret.ReturnMessage.toStdString();
        const auto calls = sim.RequestsTo(QString::fromLatin1(r.call));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(Str(calls[0].at("params"), "cus_orderid"), kOrder);
        if (r.method == udmFileZlib) {
            ASSERT_TRUE(QFile::exists(zlibFile)); // left beside the job for the clean-up
            const QByteArray uploaded = NubisimProcess::FileContent(calls[0], "file");
            EXPECT_LT(uploaded.size(), job.size());
            // The uploaded zlib stream inflates back to exactly the job bytes.
            EXPECT_EQ(Inflate(uploaded, job.size()), job);
            EXPECT_EQ(Str(calls[0].at("params"), "devicetype_id"), QStringLiteral("7"));
        } else if (r.method == udmFileRaw) {
            EXPECT_FALSE(QFile::exists(zlibFile));
            EXPECT_EQ(NubisimProcess::FileContent(calls[0], "file"), job);
        } else {
            EXPECT_EQ(
                QByteArray::fromBase64(calls[0].at("params").value("bill_content", std::string()).c_str()),
                job);
        }
        if (r.uploadedName) {
            const json file0 = calls[0].at("files").at(0);
            EXPECT_TRUE(QString::fromStdString(file0.value("filename", std::string()))
                            .endsWith(kOrder + QString::fromLatin1(r.uploadedName)));
        }
        // The job file keeps its original bytes for every method.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), job);
    }
}

// SNs with the simulation numbers answer without a printer or service: 19000002 on the LAN,
// 19000001 on the cloud text path (not on the file path).
TEST_F(DeliveryTest, SimulationNumbers) {
    struct Row {
        const char* sn;
        int lan;
        TTUploadDataMethod method;
        int expectedPath;
        size_t uploads;
    } rows[] = {{"AB19000002", 1, udmFileZlib, 1, 0},
                {"AB19000001", -1, udmBase64Str, 0, 0},
                {"AB19000001", -1, udmFileZlib, 0, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.sn) + " " + std::to_string(r.method));
        Reset();
        TTPrinterInfo device = Device();
        device.SN = QString::fromLatin1(r.sn);
        device.StatusCode2 = r.lan;
        device.UploadDataMethod = r.method;
        // The SNs contain the simulation numbers and differ from kSN, so no real printer or
        // service should be reached.
        const Delivered d = Deliver(device, JobFile("ESC @ simulated"));
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.jobStatus, 0);
        EXPECT_EQ(d.ret.StatusCode, r.expectedPath);
        EXPECT_EQ(d.ret.CommResult, 200);
        EXPECT_TRUE(sim.Received(kSN).empty()); // the printer's address got nothing
        EXPECT_TRUE(sim.RequestsTo(QStringLiteral("/PrintPcESC")).empty());
        // The file path for 19000001 still makes one upload, while the text path makes none.
        EXPECT_EQ(sim.RequestsTo(QStringLiteral("/PrintESCFile")).size(), r.uploads);
    }
}

// The direct print ignores strategy and switches: LAN when StatusCode2 is 1 (19100, then 9100),
// else the cloud when StatusCode1 is 1.
TEST_F(DeliveryTest, DirectPrint) {
    struct Row {
        const char* name;
        int lan, internet;
        const char* refuse; // sinks that refuse: "19100", "both" or ""
        bool ok;
        int port;       // sink that gets the data, 0: none
        bool cloudCall; // PrintPcESC made
        int statusCode; // ret.StatusCode, unchanged (-1) when nothing was tried
    } rows[] = {
        {"LAN", 1, -1, "", true, 19100, false, 1},
        {"LAN on 9100 when 19100 refuses", 1, -1, "19100", true, 9100, false, 1},
        {"LAN refused on both ports", 1, 1, "both", false, 0, false, 1},
        {"LAN without address check or switches", 1, 4, "", true, 19100, false, 1},
        {"cloud", 3, 1, "", true, 0, true, 0},
        {"neither", 3, 4, "", false, 0, false, -1},
    };
    // LocalPrint is 0, yet the LAN rows succeed, which shows that _PrintEsc does not read the
    // switch.
    SaveSetting(Keys::LocalPrint, QStringLiteral("0")); // not looked at here
    TCloudPrintService service{ServiceFactories{}};
    const QByteArray text("Test page\r\n\x1b@", 13);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Only the simulator is reset; the switches play no part in the direct print.
        ASSERT_TRUE(sim.Reset());
        const QString refuse = QString::fromLatin1(r.refuse);
        if (!refuse.isEmpty()) {
            ASSERT_TRUE(sim.SetSink({{"sn", kSN.toStdString()},
                                     {"port", refuse == QLatin1String("both") ? 0 : 19100},
                                     {"mode", "refuse"}}));
        }
        TTPrinterInfo device = Device();
        device.StatusCode2 = r.lan;
        device.StatusCode1 = r.internet;
        TTServerResult ret;
        // StatusCode is preset to -1 so that the "neither" row can show that nothing was tried.
        ret.StatusCode = -1;
        const bool ok = service._PrintEsc(device, ret, text, QStringLiteral("TEST01"));
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(ret.StatusCode, r.statusCode);
        const auto sink = sim.WaitReceived(kSN, 0, r.port ? 1 : 0);
        ASSERT_EQ(sink.size(), r.port ? 1u : 0u);
        if (r.port) {
            EXPECT_EQ(sink[0].port, r.port);
            EXPECT_EQ(sink[0].data, text);
        }
        const auto calls = sim.RequestsTo(QStringLiteral("/PrintPcESC"));
        ASSERT_EQ(calls.size(), r.cloudCall ? 1u : 0u);
        if (r.cloudCall) {
            EXPECT_EQ(
                QByteArray::fromBase64(calls[0].at("params").value("bill_content", std::string()).c_str()),
                text);
        }
        // The status text is the reply when no path was usable.
        if (!r.ok && r.statusCode == -1) {
            EXPECT_EQ(ret.ReturnMessage,
                      QStringLiteral("打印机状态不正常，等待其恢复正常后PrintEsc才能打印！"));
        }
        // When the LAN was tried and refused on both ports, the reply is the no-reply text.
        if (!r.ok && r.statusCode == 1) {
            EXPECT_EQ(ret.ReturnMessage, LibJson::kNoReply);
        }
    }
    // A printer that breaks the connection off: the test page did not get there.
    ASSERT_TRUE(sim.Reset());
    // The sink closes after 1000 bytes of a 4 MiB test page, so the send breaks off.
    ASSERT_TRUE(sim.SetSink({{"sn", kSN.toStdString()}, {"mode", "close"}, {"close_after", 1000}}));
    TTServerResult ret;
    EXPECT_FALSE(service._PrintEsc(Device(), ret, Pattern(4 * 1024 * 1024, 6), QStringLiteral("TEST02")));
    EXPECT_EQ(ret.CommResult, -1);
    EXPECT_EQ(ret.ReturnMessage, LibJson::kNoReply);

    const QString log = Log();
    EXPECT_TRUE(log.contains(
        QStringLiteral("*** 连接打印机失败！TCP端口：%1:19100（即将尝试连接端口9100） ***").arg(address)));
    // Both refusals are logged, the first saying that 9100 will be tried next.
    EXPECT_TRUE(log.contains(QStringLiteral("*** 连接打印机失败！TCP端口=%1:9100 ***").arg(address)));
    EXPECT_TRUE(log.contains(QStringLiteral("已向%1:9100发送任务。").arg(address)));
    // Unlike PrintEsc, the direct print writes no line for each block.
    EXPECT_FALSE(log.contains(QStringLiteral("TCP即将写入数据"))); // no per-block line here
}
