/*
 * Turns one line of the local control protocol into one answer line. Handle checks the size, the
 * JSON shape and the protocol version, then runs Execute on the main thread. Execute dispatches
 * the command name to one member, which reads or changes the printer registry and the job lists
 * that the AppCore holds. Each member either returns a JSON value, which is wrapped as the
 * answer's data, or raises Refused, whose text becomes the answer's error; any other
 * std::exception is logged and answered as an internal error. Members that change a job list call
 * SaveJobs afterwards.
 */
#include "app/ControlServer.h"

#include <QCoreApplication>
#include <QFile>

#include "app/AppCore.h"
#include "app/BindPrinter.h"
#include "app/CloudPrintService.h"
#include "app/TestPrint.h"
#include "app/UnbindPrinter.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Json.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/NubiError.h"
#include "cloud/ServiceAddress.h"
#include "domain/JobInfo.h"
#include "domain/PrinterStatusCode.h"
#include "drivers/InboxDriverInfo.h"
#include "jobs/JobManager.h"
#include "jobs/PrintDataReceiver.h"

using json = nlohmann::json;

namespace {

// Every string sent to the client passes through here; QString::toStdString yields UTF-8, which
// nlohmann::json expects.
std::string Utf8(const QString& s) {
    return s.toStdString();
}

// Reads a required string argument. An absent key and a value of any other JSON type (for example
// {"id": 5}) both raise Refused before the command does anything.
QString Text(const json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        throw TControlServer::Refused(QStringLiteral("missing argument: %1").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

// An optional switch that only a JSON true turns on, so an absent key, the string "true" or the
// number 1 all read as false.
bool Flag(const json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Zero, negative and unknown times become an empty string rather than a date text, so a client
// tests the field for emptiness.
std::string When(TDateTime t) {
    if (t <= 0 || t == DateTime::Unknown())
        return {};
    return Utf8(DateTime::ToString(t));
}

// A value outside the four listed states falls out of the switch to "unknown" instead of failing;
// StrategyName below does the same.
const char* SlotName(TTPrintTaskStatus s) {
    switch (s) {
    case ptsIdle:
        return "idle";
    case ptsPrintEsc:
        return "sending";
    case ptsQueryPrintTaskStatus:
        return "waiting for result";
    case ptsFinish:
        return "finished";
    }
    return "unknown";
}

const char* StrategyName(TTJobTransmitAllocation a) {
    switch (a) {
    case jtaEnternetPriority:
        return "LAN first";
    case jtaInternetPriority:
        return "Internet first";
    case jtaEnternetOnly:
        return "LAN only";
    case jtaInternetOnly:
        return "Internet only";
    }
    return "unknown";
}

// One job as the protocol shows it. "list" says which of the job manager's lists the job came
// from, since Jobs can mix both lists in one array.
json JobJson(const TTJobInfo& j, const char* list) {
    return {{"id", Utf8(j.ID)},
            {"list", list},
            {"status", j.Status},
            {"status_text", Utf8(JobStatusText(j.Status))},
            {"printer", Utf8(j.PrinterSN)},
            {"port", j.SrcLocalPort},
            {"title", Utf8(j.Title)},
            {"size", j.Size},
            {"created", When(j.CreateTime)},
            {"updated", When(j.StatusUpdateTime)},
            {"tries", j.TryCount},
            {"path", Utf8(PrinterNetTypeText(j.PrinterNetType))},
            {"result_code", j.result_code},
            {"result_msg", Utf8(j.result_msg)},
            {"file", Utf8(j.LocalFile)},
            {"team_work_main", Utf8(j.TeamWorkMainID)}};
}

// The registry's own lookup is exact; people type SNs in either case.
TTPrinterInfo FindPrinter(const TCloudPrintService& service, const QString& sn) {
    // Each entry is compared with the trimmed input and the first match in registry order is
    // returned, so " abc123" finds a printer registered as "ABC123".
    for (const TTPrinterInfo& p : service.Printers())
        if (p.SN.compare(sn.trimmed(), Qt::CaseInsensitive) == 0)
            return p;
    throw TControlServer::Refused(QStringLiteral("no cloud printer with the SN %1").arg(sn));
}

// The failure envelope; Handle builds the success envelope inline with the same version field.
json Error(const std::string& text) {
    return {{"nubiscope", TControlServer::kVersion}, {"ok", false}, {"error", text}};
}

} // namespace

TControlServer::TControlServer(AppCore& core) : m_Core(core) {}

// Each branch below only assigns answer, so exactly one answer line is dumped at the end,
// whichever check fails.
QString TControlServer::Handle(const QString& line) {
    json answer;
    // The size is counted in UTF-16 code units, and anything over 64 KiB is refused before
    // parsing.
    if (line.size() > kMaxRequest) {
        answer = Error("request too large");
    } else {
        json request;
        try {
            // A parse failure is caught as std::exception and leaves request null, which the shape
            // check below answers as a malformed request.
            request = LibJson::Parse(line);
        } catch (const std::exception&) {
            request = nullptr;
        }
        // Both lookups happen only on an object; for any other JSON value, end() marks the key as
        // absent so that a single check covers both cases.
        const auto version = request.is_object() ? request.find("nubiscope") : request.end();
        const auto cmd = request.is_object() ? request.find("cmd") : request.end();
        if (!request.is_object() || version == request.end() || !version->is_number_integer() ||
            cmd == request.end() || !cmd->is_string()) {
            answer = Error("malformed request");
        } else if (version->get<int>() > kVersion || version->get<int>() < 1) {
            answer = Error("unsupported protocol version " + std::to_string(version->get<int>()) +
                           " (the program speaks " + std::to_string(kVersion) + ")");
        } else {
            // A missing args becomes an empty object, and a non-object args is replaced by one
            // below. A command that needs an argument then fails in Text with "missing argument"
            // rather than on a JSON type error.
            const json args = request.value("args", json::object());
            try {
                json data;
                // The registry and the job lists change only on the main thread.
                const bool ran = RunOnMainThread([&] {
                    data = Execute(cmd->get<std::string>(), args.is_object() ? args : json::object());
                });
                answer = ran ? json{{"nubiscope", kVersion}, {"ok", true}, {"data", data}}
                             : Error("the program is shutting down");
            } catch (const Refused& e) {
                answer = Error(e.what());
            } catch (const std::exception& e) {
                // Only unexpected failures are logged; refusals are ordinary answers and leave no
                // log entry.
                TLog::Error(QStringLiteral("处理本地控制请求时出错：%1").arg(QString::fromUtf8(e.what())));
                answer = Error(std::string("internal error: ") + e.what());
            }
        }
    }
    return QString::fromUtf8(LibJson::Dump(answer));
}

// Arguments are read with Text or Flag inside the call expression, so a missing one raises Refused
// before the command's member runs.
json TControlServer::Execute(const std::string& cmd, const json& args) {
    if (cmd == "status")
        return Status();
    if (cmd == "printers")
        return PrinterList();
    if (cmd == "jobs")
        return Jobs(args);
    if (cmd == "job")
        return Job(Text(args, "id"));
    if (cmd == "retry")
        return Retry(Text(args, "id"));
    if (cmd == "cancel")
        return Cancel(Text(args, "id"));
    if (cmd == "delete")
        return Delete(Text(args, "id"));
    if (cmd == "test-print")
        return TestPrint(Text(args, "sn"));
    if (cmd == "bind")
        return Bind(Text(args, "sn"), Text(args, "code"), Text(args, "name"));
    if (cmd == "unbind")
        return Unbind(Text(args, "sn"), Flag(args, "force"));
    if (cmd == "restart-listener")
        return RestartListener();
    if (cmd == "log")
        return LogInfo();
    throw Refused("unknown command: " + cmd);
}

json TControlServer::PrinterList() {
    TCloudPrintService& service = m_Core.CloudPrintService();
    TJobManager& jobs = m_Core.JobManager();
    json list = json::array();
    const std::vector<TTPrinterInfo> printers = service.Printers();
    for (size_t i = 0; i < printers.size(); ++i) {
        const TTPrinterInfo& p = printers[i];
        // The slot is looked up by the printer's position i in this snapshot, so the snapshot and
        // the service's slot order must agree; both are read within one main-thread call.
        const TTPrintTaskStatus slot = service.GetPrintTaskStatus(int(i));
        list.push_back(
            {{"sn", Utf8(p.SN)},
             {"name", Utf8(p.CloudPrinterName)},
             {"port", p.SrcLocalPort},
             {"driver_instance", Utf8(p.DestPrintDriverInstance)},
             {"driver", Utf8(p.DestPrintDriver)},
             {"model", Utf8(p.ServerPrinterInfo.DeviceTypeName)},
             {"strategy", StrategyName(p.JobTransmitAllocation)},
             {"internet",
              {{"code", p.StatusCode1}, {"text", Utf8(p.StatusMessage1)}, {"updated", When(p.UpdateTime1)}}},
             {"lan",
              {{"code", p.StatusCode2},
               {"text", Utf8(p.StatusMessage2)},
               {"updated", When(p.UpdateTime2)},
               {"ip", Utf8(p.IP)}}},
             {"slot", {{"state", int(slot)}, {"text", SlotName(slot)}}},
             {"working_jobs", jobs.GetWorkingJobCount(p.SN)}});
    }
    return list;
}

// The MQTT status is read twice, and "connected" is true only for a positive value. The full
// printer list is embedded by calling PrinterList.
json TControlServer::Status() {
    TCloudPrintService& service = m_Core.CloudPrintService();
    return {{"version", NUBISCOPE_VERSION},
            {"pid", QCoreApplication::applicationPid()},
            {"cloud_service", Utf8(CloudServiceMissing())}, // empty when configured
            {"program_dir", Utf8(Paths::ProgramDir())},
            {"data_dir", Utf8(Paths::DataDir())},
            {"data_transfer", Flags::DataTransfer()},
            {"listener", m_Core.Receiver().Active()},
            {"mqtt",
             {{"status", service.MqttNetworkStatus()},
              {"connected", service.MqttNetworkStatus() > 0},
              {"connected_at", When(service.MqttConnectTime())}}},
            {"working_jobs", m_Core.JobManager().GetWorkingJobCount()},
            {"history_jobs", m_Core.JobManager().GetHistoryJobCount()},
            {"printers", PrinterList()}};
}

json TControlServer::Jobs(const json& args) {
    TJobManager& jobs = m_Core.JobManager();
    // An absent "printer" means no filter; a present but non-string value raises Refused through
    // Text.
    const QString sn = args.contains("printer") ? Text(args, "printer") : QString();
    auto wanted = [&](const TTJobInfo& j) {
        return sn.isEmpty() || j.PrinterSN.compare(sn, Qt::CaseInsensitive) == 0;
    };
    json list = json::array();
    // With history set, history jobs come first in the array, then working jobs; without it, only
    // working jobs are listed.
    if (Flag(args, "history")) {
        for (int i = 0; i < jobs.GetHistoryJobCount(); ++i) {
            const TTJobInfo j = jobs.GetHistoryJobInfo(i);
            if (wanted(j))
                list.push_back(JobJson(j, "history"));
        }
    }
    for (int i = 0; i < jobs.GetWorkingJobCount(); ++i) {
        const TTJobInfo j = jobs.GetWorkingJobInfo(i);
        if (wanted(j))
            list.push_back(JobJson(j, "working"));
    }
    return list;
}

// Working jobs are searched first and matched exactly; the history is searched afterwards,
// ignoring case. An ID in both lists is therefore reported as working.
json TControlServer::Job(const QString& id) {
    TJobManager& jobs = m_Core.JobManager();
    for (int i = 0; i < jobs.GetWorkingJobCount(); ++i) {
        const TTJobInfo j = jobs.GetWorkingJobInfo(i);
        if (j.ID == id)
            return JobJson(j, "working");
    }
    for (int i = 0; i < jobs.GetHistoryJobCount(); ++i) {
        const TTJobInfo j = jobs.GetHistoryJobInfo(i);
        if (j.ID.compare(id, Qt::CaseInsensitive) == 0)
            return JobJson(j, "history");
    }
    throw Refused(QStringLiteral("no job with the ID %1").arg(id));
}

// As the job window's "print again": a job from the history whose data file is still there
// goes back into the queue under its own ID.
json TControlServer::Retry(const QString& id) {
    TJobManager& jobs = m_Core.JobManager();
    // A job already back in the working list is refused before the history is searched.
    if (jobs.IsWorkingJobExist(id))
        throw Refused(QStringLiteral("当前任务正在重打中！"));
    TTJobInfo job;
    bool found = false;
    // The !found condition stops the loop at the first match, so job keeps that entry rather than
    // the last one read.
    for (int i = 0; i < jobs.GetHistoryJobCount() && !found; ++i) {
        job = jobs.GetHistoryJobInfo(i);
        found = job.ID.compare(id, Qt::CaseInsensitive) == 0;
    }
    if (!found)
        throw Refused(QStringLiteral("no job with the ID %1 in the history").arg(id));
    // Done and too-large jobs are refused; any other history status may be sent again.
    if (job.Status == jsDone || job.Status == jsTooLarge)
        throw Refused(QStringLiteral("the job has the status %1 (%2) and is not printed again")
                          .arg(job.Status)
                          .arg(JobStatusText(job.Status)));
    // The requeued job reuses LocalFile, so that file must still exist.
    if (!QFile::exists(job.LocalFile))
        throw Refused(QStringLiteral("the job's data file is gone: %1").arg(job.LocalFile));
    TLog::Warn(QStringLiteral("\r\n用户对打印任务（ID=%1）重试打印。").arg(job.ID));
    // The job re-enters as waiting for upload with a new creation time but keeps its ID, which is
    // why the working-list check above is needed.
    job.Status = jsWaitingUpload;
    job.CreateTime = DateTime::Now();
    // Result 0 and result -1 each get their own refusal, and only kJobAdded counts as success.
    const int result = jobs.AddWorkingJob(job, false);
    if (result == 0)
        throw Refused(QStringLiteral("云打印机不存在！"));
    if (result == -1)
        throw Refused(QStringLiteral("当前任务正在重打中！"));
    if (result != TJobManager::kJobAdded) // the list could not be saved, or the file not checked
        throw Refused(QStringLiteral("重新发起打印失败，请稍后再试！"));
    // Saving happens only after the job was added. A failed save is only logged, so the reply
    // still reports success.
    SaveJobs();
    return {{"id", Utf8(job.ID)}, {"message", "已重新发起打印，请留意打印情况。"}};
}

// As the job window's "cancel": only a job that is not in transfer.
json TControlServer::Cancel(const QString& id) {
    TJobManager& jobs = m_Core.JobManager();
    for (int i = 0; i < jobs.GetWorkingJobCount(); ++i) {
        const TTJobInfo j = jobs.GetWorkingJobInfo(i);
        if (j.ID != id)
            continue;
        // The range test compares status values numerically, so it depends on the order of the
        // status enumeration; jsTooLarge is excluded even when it falls inside the range.
        const bool cancellable =
            j.Status >= jsWaitingUpload && j.Status < jsUploading && j.Status != jsTooLarge;
        if (!cancellable)
            throw Refused(QStringLiteral("the job has the status %1 (%2) and can no longer be cancelled")
                              .arg(j.Status)
                              .arg(JobStatusText(j.Status)));
        // Removal must report exactly one job; any other count is answered as if the job were
        // missing.
        if (jobs.RemoveWorkingJob(id) != 1)
            throw Refused(QStringLiteral("no waiting job with the ID %1").arg(id));
        SaveJobs();
        return {{"id", Utf8(id)}};
    }
    throw Refused(QStringLiteral("no waiting job with the ID %1").arg(id));
}

json TControlServer::Delete(const QString& id) {
    // Any false result from the job manager is answered as "not found".
    if (!m_Core.JobManager().RemoveHistoryJobByJobID(id))
        throw Refused(QStringLiteral("no job with the ID %1 in the history").arg(id));
    SaveJobs();
    return {{"id", Utf8(id)}};
}

// As the card's test print.
json TControlServer::TestPrint(const QString& sn) {
    // A NubiError from sending becomes Refused, so its user text reaches the client instead of an
    // internal-error answer. The reply echoes the registry's spelling of the SN, not the typed
    // one.
    const TTPrinterInfo p = FindPrinter(m_Core.CloudPrintService(), sn);
    TestPrint::TSent sent;
    try {
        sent = TestPrint::Send(m_Core.InboxDriverInfo(), p, m_Core.CloudPrintService().TestPrintText());
    } catch (const NubiError& e) {
        throw Refused(e.Message());
    }
    return {{"sn", Utf8(p.SN)},        {"via", Utf8(sent.via)}, {"kind", Utf8(sent.kind)},
            {"file", Utf8(sent.file)}, {"dpi", sent.dpi},       {"message", Utf8(sent.message)}};
}

// The bind page's checks and steps without its windows.
json TControlServer::Bind(const QString& snIn, const QString& codeIn, const QString& nameIn) {
    TCloudPrintService& service = m_Core.CloudPrintService();
    // The trimmed, upper-cased SN is used for the lookup after binding and in the reply.
    // BindWithoutWindows receives the arguments as typed.
    const QString sn = snIn.trimmed().toUpper();
    const QString name = nameIn.trimmed();
    if (sn.isEmpty())
        throw Refused(QStringLiteral("请输入制造编号"));
    // The name limit is checked before anything reaches the service.
    if (name.size() > BindPrinter::kMaxName)
        throw Refused(
            QStringLiteral("the printer name is longer than %1 characters").arg(BindPrinter::kMaxName));
    BindPrinter::TBound bound;
    try {
        bound = BindPrinter::BindWithoutWindows(service, m_Core.PrintDriverManager(),
                                                m_Core.InboxDriverInfo(), {snIn, codeIn, nameIn});
    } catch (const NubiError& e) {
        throw Refused(e.Message());
    }

    TTPrinterInfo now;
    // Binding must leave a registry record under the normalised SN; without one, the command is
    // refused even though binding raised nothing.
    if (!service.GetPrinterInfoFromSN(sn, now))
        throw Refused(QStringLiteral("添加云打印机失败！"));
    json reply = {{"sn", Utf8(sn)},
                  {"server_driver", bound.serverDriver},
                  {"model", Utf8(now.ServerPrinterInfo.DeviceTypeName)},
                  {"driver", Utf8(bound.record.DestPrintDriver)}};
    if (!bound.newerDriver.isEmpty())
        reply["newer_driver"] = Utf8(bound.newerDriver);
    // finish writes the given record's port and queue name into reply, which it captures by
    // reference, and returns a copy of it.
    auto finish = [&](const TTPrinterInfo& p) {
        reply["port"] = p.SrcLocalPort;
        reply["driver_instance"] = Utf8(p.DestPrintDriverInstance);
        return reply;
    };
    // No queue was wanted: the printer stays bound, and the answer succeeds with a warning and the
    // record as it stands.
    if (!bound.queueWanted) {
        reply["warning"] = Utf8(QStringLiteral(
            "no print queue was made: the printer's driver is not in the catalogue and comes from the "
            "service as a download, which the tray program's driver window performs"));
        return finish(now);
    }

    // As the page: whatever becomes of the queue, the printer stays registered.
    const QString failed = QStringLiteral("添加打印驱动失败，请在“未安装云驱动”页面中重新安装打印驱动！");
    const QString stays = QStringLiteral(" (the printer stays bound; `unbind %1` removes it)").arg(sn);
    // A queue error takes precedence over a queue notice; when a notice exists, it is put before
    // the fixed failure text. Both refusals end with the stays suffix, since the binding itself
    // remains.
    if (!bound.queueError.isEmpty())
        throw Refused(bound.queueError + stays);
    if (!bound.queue.ok)
        throw Refused(
            (bound.queue.notice.isEmpty() ? failed : bound.queue.notice + QStringLiteral("\r\n") + failed) +
            stays);
    // Re-read so that the reply carries the port and queue name as they stand after the queue was
    // made. The result is not checked, because the record was found above.
    service.GetPrinterInfoFromSN(sn, now);
    reply["message"] = "绑定云打印机成功。";
    return finish(now);
}

// The card's delete action: waiting jobs only go with --force (the window asks first).
json TControlServer::Unbind(const QString& sn, bool force) {
    TJobManager& jobs = m_Core.JobManager();
    const TTPrinterInfo p = FindPrinter(m_Core.CloudPrintService(), sn);
    // Waiting jobs are counted under the registry's SN. The question text is logged whether or not
    // force is given, and without force nothing is removed.
    if (const int waiting = jobs.GetWorkingJobCount(p.SN); waiting > 0) {
        TLog::Warn(UnbindPrinter::WaitingJobsQuestion(waiting));
        if (!force)
            throw Refused(QStringLiteral("当前云打印机尚有%1个任务等待传输，必须先清除这些打印任务才能删除！"
                                         " (--force removes them)")
                              .arg(waiting));
    }
    UnbindPrinter::TUnbound gone;
    try {
        // A NubiError from unbinding becomes a refusal. On success, the counts of removed working
        // and history jobs are returned.
        gone = UnbindPrinter::Unbind(m_Core.CloudPrintService(), jobs, p);
    } catch (const NubiError& e) {
        throw Refused(e.Message());
    }
    return {{"sn", Utf8(p.SN)}, {"removed_jobs", gone.removedJobs}, {"removed_history", gone.removedHistory}};
}

json TControlServer::RestartListener() {
    m_Core.Receiver().Restart();
    // Active is read after the restart, so false means the restart left the receiver not
    // listening.
    return {{"listening", m_Core.Receiver().Active()}};
}

json TControlServer::LogInfo() {
    return {{"path", Utf8(Logging::LogFilePath(Paths::DataDir()))}};
}

// Exceptions from saving are logged and swallowed, so a command whose change succeeded is never
// answered as failed because of the save.
void TControlServer::SaveJobs() {
    try {
        m_Core.JobManager().SaveJobList();
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("保存任务列表失败：%1").arg(QString::fromUtf8(e.what())));
    }
}
