// Delivery selection (LAN or cloud) for one job, the LAN transmission, and the direct print.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <QFile>
#include <QFileInfo>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Json.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/Timing.h"
#include "cloud/NetPrinter.h"
#include "domain/PrinterRegistry.h"
#include "domain/PrinterStatusCode.h"
#include "platform/Lib_ZLib.h"

namespace {

// The port both LAN senders try first; only _DoLocalCall_PrintEsc moves on to kLanFallbackPort
// when this one cannot be reached.
constexpr int kLanPort = 19100;
constexpr int kLanFallbackPort = 9100;
// Size of WriteBlocks' stack buffer; each read is handed whole to SendAll before the next, so a
// 1300-byte job goes out as 512, 512 and 276 bytes.
constexpr qint64 kBlockSize = 512;

// Sends one text to the given log function and to DebugOutputString, so a caller picks the log
// severity and the debug level separately.
void LogBoth(void (*log)(const QString&), const QString& text, int level) {
    log(text);
    DebugOutputString(text, level);
}

// One deadline for a whole ConnectTo call, scaled before use and shared by every resolved address,
// so a slow first address leaves less time for the next.
constexpr auto kConnectLimit = std::chrono::milliseconds(10000);
// A printer that takes a connection and stops reading ends the attempt after this long.
constexpr auto kSendStallLimit = std::chrono::milliseconds(60000);
// How often a blocked connect or send looks at the stop flags.
constexpr int kStopCheckMs = 100;

using SteadyClock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`, looking at the stop flags in between. 1 ready,
// 0 deadline passed or stop requested, -1 error.
int WaitFor(int fd, short events, SteadyClock::time_point deadline) {
    // Polls in slices of at most kStopCheckMs so a stop is seen within about 100 ms; with 350 ms
    // left the waits are 100, 100, 100 and 50.
    for (;;) {
        if (Flags::StopRequested())
            return 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // A passed deadline returns 0 before any poll, so callers treat a time-out and a stop
        // request alike.
        if (left.count() <= 0)
            return 0;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kStopCheckMs)));
        // An interrupted poll is simply retried; the time left is recomputed on the next pass, so
        // the total wait does not grow.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // Any returned event counts as ready, POLLERR and POLLHUP included; ConnectTo finds the
        // real outcome through SO_ERROR and SendAll through the next send.
        if (n > 0)
            return 1;
    }
}

// Connect bounded by kConnectLimit (scaled) and the stop flags; -1 on failure. The socket stays
// non-blocking: every later wait on it is bounded too.
int ConnectTo(const QString& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The address comes from the printer's own discovery answer: never let it cause a name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const QByteArray h = host.toLocal8Bit();
    const QByteArray p = QByteArray::number(port);
    // A host that is not a numeric address fails here, and -1 comes back before any socket exists.
    if (::getaddrinfo(h.constData(), p.constData(), &hints, &found) != 0)
        return -1;
    const auto deadline = SteadyClock::now() + Timing::Scaled(kConnectLimit);
    int fd = -1;
    // The first address that connects ends the loop with its socket still open. It may connect at
    // once, or later through a finished non-blocking connect with SO_ERROR 0.
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        // A non-blocking connect normally reports EINPROGRESS; POLLOUT marks completion, and
        // SO_ERROR tells success from a refused or failed attempt.
        if (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
                break;
        }
        ::close(fd);
        // Reset so that -1 is returned when every address fails.
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

// False when the peer failed, took nothing for kSendStallLimit (scaled), or a stop was requested.
bool SendAll(int fd, const char* data, qint64 size) {
    // The deadline restarts after every send that moved bytes, so a slow but steady printer is
    // never cut off; only a stall of the full limit ends the send.
    const auto stallLimit = Timing::Scaled(kSendStallLimit);
    auto deadline = SteadyClock::now() + stallLimit;
    while (size > 0) {
        // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; the send fails with an
        // error instead and false is returned.
        const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // ConnectTo left the socket non-blocking, so a full send buffer shows as EAGAIN and is
        // waited out with POLLOUT up to the current deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFor(fd, POLLOUT, deadline) != 1)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        // A partial send advances the buffer. If 300 of 512 bytes are taken, the next send starts
        // 300 bytes in with 212 left.
        deadline = SteadyClock::now() + stallLimit;
    }
    return true;
}

// Writes the job exactly as stored, 512 bytes at a time; false when a block could not be written.
bool WriteBlocks(int fd, QIODevice& data, bool logBlocks) {
    char block[kBlockSize];
    for (;;) {
        // A read error gives false and end of data gives true, so an empty stream counts as fully
        // written.
        const qint64 n = data.read(block, kBlockSize);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (logBlocks)
            TLog::Info(QStringLiteral("TCP即将写入数据，字节数=%1").arg(n));
        if (!SendAll(fd, block, n))
            return false;
    }
}

// What the simulation SNs answer instead of a printer or the service.
QString SimulatedReply(const QString& fileName) {
    // The reported count is the file's size from QFileInfo, or 0 when it does not exist; nothing
    // is read or sent.
    return LibJson::MakeEnvelope(
        0, QString(), QStringLiteral("已发送%1字符。").arg(QFileInfo(fileName).size()).toStdString());
}

// Returned after every LAN attempt, whether or not the write finished; callers tell success by the
// 200 or -1 result, not by this envelope.
QString SentEnvelope() {
    return LibJson::MakeEnvelope(0, QString(), QStringLiteral("已发送任务。").toStdString());
}

// The reply rules shared by the delivery and the direct print; true when return_code is 0.
bool EvaluateReply(const QString& reply, TTServerResult& ret, const QString& OrderID) {
    // An empty reply sets only ReturnMessage; ReturnCode keeps whatever value the caller's result
    // already held.
    if (reply.isEmpty()) {
        ret.ReturnMessage = LibJson::kNoReply;
        return false;
    }
    // This substring test runs before any parsing, so a reply without return_code is logged with
    // the order id and reported as bad format instead of reaching the parser.
    if (!reply.contains(QLatin1String("return_code"))) {
        ret.ReturnMessage = LibJson::kBadFormat;
        const QString text = QStringLiteral("*** 通讯错误：返回数据格式不正确！ ***\r\nID=") + OrderID +
                             QStringLiteral("\r\n") + reply;
        LogBoth(TLog::Error, text, 1);
        return false;
    }
    const LibJson::TEnvelope envelope = LibJson::ReadEnvelope(reply); // throws when not JSON
    ret.ReturnCode = envelope.ReturnCode;
    ret.ReturnMessage = envelope.ReturnMessage;
    // PrintEsc lets a parse exception from ReadEnvelope pass to its own caller, while
    // DirectPrintEsc catches it.
    return ret.ReturnCode == 0;
}

} // namespace

namespace {

// After a connection was made: write everything, close, and leave the envelope the callers
// evaluate. 200 when every block was written, -1 otherwise.
int WriteAndClose(int fd, QIODevice& data, bool logBlocks, const QString& doneText, QString& retjson) {
    TLog::Info(QStringLiteral("已通过TCP连接打印机。"));
    int result = -1;
    if (WriteBlocks(fd, data, logBlocks)) {
        result = 200;
        TLog::Info(doneText);
    } else {
        TLog::Info(QStringLiteral("TCP发送数据时出现异常！"));
    }
    ::close(fd);
    TLog::Info(QStringLiteral("TCP连接结束。"));
    retjson = SentEnvelope();
    return result;
}

} // namespace

int TNetPrinter::DoLocalCall_PrintEsc(const TTPrinterInfo& Device, QString& retjson, QIODevice& aStream,
                                      const QString&) {
    const QString port = QString::number(kLanPort);
    // Only kLanPort is tried here; unlike _DoLocalCall_PrintEsc there is no second port.
    const int fd = ConnectTo(Device.IP, kLanPort);
    if (fd < 0) {
        LogBoth(TLog::Error,
                QStringLiteral("*** 连接打印机失败，不能打印！TCP端口：%1:%2 ***").arg(Device.IP, port), 1);
        return -1;
    }
    // Logging of every block is on for this path only.
    return WriteAndClose(fd, aStream, true, QStringLiteral("向%1:%2发送数据返回。").arg(Device.IP, port),
                         retjson);
}

int TNetPrinter::_DoLocalCall_PrintEsc(const TTPrinterInfo& Device, QString& retjson, QIODevice& aStream,
                                       const QString&) {
    int port = kLanPort;
    int fd = ConnectTo(Device.IP, port);
    if (fd < 0) {
        LogBoth(TLog::Error,
                QStringLiteral("*** 连接打印机失败！TCP端口：%1:%2（即将尝试连接端口9100） ***")
                    .arg(Device.IP)
                    .arg(port),
                1);
        // Second and last attempt; the port that finally connected is the one named in the
        // completion text.
        port = kLanFallbackPort;
        fd = ConnectTo(Device.IP, port);
        if (fd < 0) {
            LogBoth(TLog::Error,
                    QStringLiteral("*** 连接打印机失败！TCP端口=%1:%2 ***").arg(Device.IP).arg(port), 1);
            return -1;
        }
    }
    return WriteAndClose(fd, aStream, false, QStringLiteral("已向%1:%2发送任务。").arg(Device.IP).arg(port),
                         retjson);
}

bool TNetPrinter::PrintEsc(const TTPrinterInfo& Device, TTServerResult& ServerResult, int& JobStatus,
                           const QString& OrderID, const QString& FileName) {
    TLog::Trace(QStringLiteral("正在检查打印机状态。"));
    bool result = false;
    // JobStatus stays -9 unless a later outcome sets it. It becomes -10 when no path may be used,
    // -20 when no reply came back, or 0 when return_code is 0.
    JobStatus = -9;

    int internet = Device.StatusCode1;
    // With the setting at 1, PrinterStatus_EnabledPrint is asked about status 1 rather than the
    // printer's StatusCode1.
    if (SettingInt(Keys::EnterTransQueueAndIgnoreRemotePrinterErrorOnPrint) == 1) {
        TLog::Info(QStringLiteral("你设置了忽略远程打印机错误，只要局域网打印机状态不正常，不论互联网状态是否"
                                  "正常，第一个任务都会发送。"));
        internet = 1;
    }
    TLog::Warn(QStringLiteral("当前云打印机设置允许本地（局域网）打印！"));
    // Stays -1 only on the early -10 return; the chosen path sets 1 for the LAN or 0 for the
    // cloud.
    ServerResult.StatusCode = -1;

    bool lan = LanReachable(Device);
    const bool cloud = PrinterStatus_EnabledPrint(internet);
    // LocalPrint 0 overrides reachability after LanReachable has already run.
    if (SettingInt(Keys::LocalPrint) == 0) {
        lan = false;
        TLog::Warn(QStringLiteral("调试开关“LocalPrint”已被设置为0，禁止局域网打印。"));
    }
    TLog::Warn(QStringLiteral("当前打印状态：局域网=%1，互联网=%2，传输策略=%3")
                   .arg(int(lan))
                   .arg(int(cloud))
                   .arg(int(Device.JobTransmitAllocation)));

    // Internet priority uses the LAN only when the cloud is unavailable and the LAN reachable; any
    // other allocation uses the LAN whenever reachable. With cloud=1 and lan=1, internet priority
    // sends by cloud and the others by LAN.
    const bool useLan = Device.JobTransmitAllocation == jtaInternetPriority ? (!cloud && lan) : lan;
    const bool useCloud = !useLan && cloud;
    if (!useLan && !useCloud) {
        JobStatus = -10;
        ServerResult.ReturnMessage =
            QStringLiteral("*** 打印机状态不正常（互联网=%1，局域网=%2 "
                           "IP=%3），等待其恢复正常后PrintEsc才能打印，打印操作退出！ ***")
                .arg(Device.StatusCode1)
                .arg(Device.StatusCode2)
                .arg(Device.IP);
        TLog::Error(ServerResult.ReturnMessage);
        return false;
    }

    QString reply;
    if (useLan) {
        LogBoth(TLog::Info,
                QStringLiteral("本次打印操作将会使用局域网，打印机制造编号=%1，状态%2")
                    .arg(Device.SN)
                    .arg(Device.StatusCode2),
                3);
        ServerResult.StatusCode = 1;
        QFile file(FileName);
        // A SN containing kSimulationLanSN makes no connection and counts as a 200 write.
        if (Device.SN.contains(kSimulationLanSN)) {
            ServerResult.CommResult = 200;
            reply = SimulatedReply(FileName);
        } else if (file.open(QIODevice::ReadOnly)) {
            // Streamed from the file in the same 512-byte blocks: a large job never sits in memory.
            ServerResult.CommResult = DoLocalCall_PrintEsc(Device, reply, file, OrderID);
        } else {
            // An unopenable job file gives -1; the empty reply then leads to JobStatus -20 below.
            ServerResult.CommResult = -1;
        }
        if (ServerResult.CommResult == 200)
            result = true;
        else
            reply.clear(); // a job written only in part did not reach the printer: no reply (-20)
        // Called after every LAN attempt, successful or not, marking the job's network type 1; the
        // cloud branch marks 0.
        if (auto* service = IPrinterRegistry::Instance())
            service->OnUpdateJobPrinterNetType(Device.SN, OrderID, 1);
    } else {
        LogBoth(TLog::Info,
                QStringLiteral("本次打印操作将会使用互联网，打印机制造编号=%1，实际状态%2")
                    .arg(Device.SN)
                    .arg(Device.StatusCode1),
                3);
        ServerResult.StatusCode = 0;
        // udmBase64Str reads the whole file into memory and sends it as bill_content in one
        // request.
        if (Device.UploadDataMethod == udmBase64Str) {
            if (Device.SN.contains(kSimulationCloudSN)) {
                ServerResult.CommResult = 200;
                reply = SimulatedReply(FileName);
            } else {
                QFile file(FileName);
                // An unopenable file is passed on as an empty byte array rather than stopping the
                // job.
                const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                ServerResult.CommResult = DoRemoteCall_PrintEsc(Device.SN, reply, bytes, OrderID);
            }
        } else {
            // Other methods upload the file itself; udmFileZlib first compresses it to a sibling
            // with the same complete base name, /jobs/a.b.prn giving /jobs/a.b.zlib.
            QString upload = FileName;
            if (Device.UploadDataMethod == udmFileZlib) {
                upload = QFileInfo(FileName).path() + QLatin1Char('/') +
                         QFileInfo(FileName).completeBaseName() + QStringLiteral(".zlib");
                Lib_CompressFile(FileName, upload);
            }
            // Compressed or not, the upload goes ahead only when the file is present; otherwise -1
            // and a message naming the path.
            if (QFile::exists(upload)) {
                ServerResult.CommResult = DoRemoteCall_PrintFileEsc(
                    Device.SN, Device.ServerPrinterInfo.DeviceTypeId, reply, upload, OrderID);
            } else {
                ServerResult.CommResult = -1;
                ServerResult.CommErrorMessage = QStringLiteral("发起打印失败，需上传的文件不存在：") + upload;
            }
        }
        if (auto* service = IPrinterRegistry::Instance())
            service->OnUpdateJobPrinterNetType(Device.SN, OrderID, 0);
    }

    // A failed or partial LAN write and an unopenable LAN file both arrive here with an empty
    // reply and end with JobStatus -20.
    if (reply.isEmpty()) {
        JobStatus = -20;
        ServerResult.CommResult = -1;
        ServerResult.CommErrorMessage = LibJson::kNoReply;
        ServerResult.ReturnMessage = LibJson::kNoReply;
        TLog::Error(LibJson::kNoReply);
        return false;
    }
    // A cloud job becomes true only here, while a LAN job was already set true by its 200 write;
    // EvaluateReply can throw here, and nothing catches it.
    if (EvaluateReply(reply, ServerResult, OrderID)) {
        result = true;
        JobStatus = 0;
    }
    return result;
}

// Chooses by status alone. StatusCode2 == 1 sends over the LAN, trying 19100 then 9100. Otherwise
// StatusCode1 == 1 posts the stream's content in one request. With neither, false is returned and
// CommResult is left untouched.
bool TNetPrinter::DirectPrintEsc(const TTPrinterInfo& Device, TTServerResult& ret, QIODevice& aStream,
                                 const QString& OrderID) {
    QString reply;
    if (Device.StatusCode2 == 1) {
        LogBoth(TLog::Info,
                QStringLiteral("本次打印将会使用局域网，打印机制造编号=%1，状态%2")
                    .arg(Device.SN)
                    .arg(Device.StatusCode2),
                3);
        ret.StatusCode = 1;
        ret.CommResult = _DoLocalCall_PrintEsc(Device, reply, aStream, OrderID);
        if (ret.CommResult != 200)
            reply.clear(); // written only in part: not printed
    } else if (Device.StatusCode1 != 1) {
        ret.ReturnMessage = QStringLiteral("打印机状态不正常，等待其恢复正常后PrintEsc才能打印！");
        return false;
    } else {
        LogBoth(TLog::Info,
                QStringLiteral("本次打印将会使用互联网，打印机制造编号=%1，状态%2")
                    .arg(Device.SN)
                    .arg(Device.StatusCode1),
                3);
        ret.StatusCode = 0;
        // readAll takes the stream from its current position to the end.
        ret.CommResult = DoRemoteCall_PrintEscDirect(Device.SN, reply, aStream.readAll(), OrderID);
    }
    // An empty reply gives kNoReply and a non-JSON reply gives kBadFormat, both returning false.
    try {
        return EvaluateReply(reply, ret, OrderID);
    } catch (const std::exception& e) {
        ret.ReturnMessage = LibJson::kBadFormat;
        TLog::Error(QString::fromUtf8(e.what()));
        return false;
    }
}
