#pragma once

#include <map>
#include <mutex>
#include <string>

#include "SimState.h"

namespace nubisim {

// Credentials the simulated service accepts, and what it answers by default.
struct CloudOptions {
    std::string appId;
    std::string token;
    std::string appKey; // the application key in clear (the daemon holds it enciphered)
    bool checkSignatures = true;
    int maxSkewSeconds = 300; // accepted distance of time_stamp from the service's clock
    std::string mqttHost = "127.0.0.1";
    int mqttPort = 1883;
    std::string mqttUser = "sim";
    std::string mqttPassword = "sim";
    std::string driverPath = "/api/v1/driver";
    std::string scheme = "http";
    std::string filesDir; // served under /files/ (for example the built driver catalogue)
};

// A printer as the simulated service knows it; set through /_sim/printer.
struct SimPrinter {
    int statusCode = 1;
    std::string statusMsg = "正常";
    int devicetypeId = 1;
    std::string devicetypeName = "SimPrinter";
    int softtype = 0;
    int dpi = 203;
    int bigType = 3;
    bool bound = false;
};

// The driver service's answer for one SN; set through /_sim/driver.
struct SimDriver {
    int code = 0;
    std::string msg;
    std::string ver = "1.0.0.1";
    std::string url; // one starting with "/" is completed with this service's address
    std::string tn;  // empty: "SimPrinter Driver (<SN>)"
    std::string pb = "2020-05-28";
    std::string sha256;
    std::string md5;
};

// The cloud print service's endpoints: print calls, job and printer queries, binding, the
// service information calls, the driver service, the advertisement list and the log upload.
class CloudService {
public:
    CloudService(const CloudOptions& options, SimState& state) : m_Options(options), m_State(state) {}
    void Install(httplib::Server& server);

    // The service's clock as the clients compute their time stamps.
    static long long ServiceNow();
    static std::string Md5Upper(const std::string& text);

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    Handler Endpoint(Handler answer);

    bool CheckApp(const httplib::Request& req, httplib::Response& res);
    bool CheckSign(const httplib::Request& req, httplib::Response& res);
    void Envelope(httplib::Response& res, int code, const std::string& msg, const json& data);
    SimPrinter PrinterOf(const std::string& sn);

    void PrintJob(const httplib::Request& req, httplib::Response& res, bool file);
    void QueryPrintTaskStatus(const httplib::Request& req, httplib::Response& res);
    void DriverInfo(const httplib::Request& req, httplib::Response& res);
    void ServeFile(const httplib::Request& req, httplib::Response& res);
    void InstallPackages(httplib::Server& server);
    void AdList(const httplib::Request& req, httplib::Response& res);

    CloudOptions m_Options;
    SimState& m_State;
    std::mutex m_Lock;
    std::map<std::string, SimPrinter> m_Printers; // SN upper-cased
    struct Job {
        std::string sn;
        std::string printTime;
    };
    std::map<std::string, Job> m_Jobs;          // cus_orderid
    std::map<std::string, SimDriver> m_Drivers; // SN upper-cased
    std::map<std::string, std::string> m_Files; // path under /files/ -> content
    json m_Ads = json::array();                 // the advertisement list; set through /_sim/ads
    int m_AdStateCode = 200;
};

} // namespace nubisim
