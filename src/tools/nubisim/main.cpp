// nubisim: a stand-in for the cloud print service and for printers on loopback addresses, for
// tests, benchmarks and the demo. See --help.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include <arpa/inet.h>
#include <sys/prctl.h>

#include "CloudService.h"
#include "PrinterSim.h"
#include "SimState.h"
#include "base/DateTime.h"

namespace {

// Printed unchanged for --help or -h. Its option list mirrors the parsing loop in main, so an
// option added there needs a line here as well.
const char* const kHelp = R"(nubisim - simulated cloud print service (HTTP on a loopback address) and printers

Usage: nubisim [options]

  --listen ADDR:PORT   address to serve on; ADDR must lie in 127.0.0.0/8 (default 127.0.0.1:0,
                       0 = any free port). The first line on standard output names it:
                         nubisim: listening on http://ADDR:PORT
  --app-id ID          application id the service accepts        (or NUBISIM_APP_ID)
  --token TOKEN        access token the service accepts          (or NUBISIM_TOKEN)
  --app-key KEY        application key in clear, for signatures  (or NUBISIM_APP_KEY)
  --no-sign-check      accept any time_stamp and sign
  --max-skew SECONDS   accepted distance of time_stamp from the service clock (default 300)
  --mqtt HOST:PORT     broker named by GetMQTTConfigList (default 127.0.0.1:1883)
  --mqtt-user USER     its user name (default sim)
  --mqtt-password PW   its password (default sim)
  --driver-path PATH   path of the driver service (default /api/v1/driver)
  --tls-cert FILE      serve https with this certificate ...
  --tls-key FILE       ... and this private key
  --printer SN,MODEL,ADDRESS[,PSTATUS]
                       a printer on ADDRESS (127.0.0.0/8; repeatable): answers the LAN discovery
                       datagram on UDP ADDRESS:10002 with its SN, MODEL, PSTATUS (default 0) and
                       ADDRESS, and takes raw print data on TCP ADDRESS:19100 and ADDRESS:9100
  --help               this text

Endpoints (answers are envelopes {"return_code","return_msg","return_data"}):
  POST */PrintPcESC, */PrintESCFile (multipart field "file"), GET */QueryPrintTaskStatus,
  */QueryPrinterStatus, */QueryPrinterInfo, POST */BindPrinter, */UnBindPrinter,
  POST */GetMQTTConfigList, */CheckPrinterByPCCloud, GET */GetUpgradeInfo, */GetPcDriveInfo,
  GET <driver-path>/<SN>, GET /api/Shop/GetList, POST */UpLogFile (multipart field "file_content").
  Print calls check app_id, access_token and the signature; queries and binding check app_id and
  access_token; service calls check the signature (MD5 of time_stamp + "&" + key, upper-case).
  Anything else is recorded and answered 404.

Control API (same address):
  GET  /_sim/ping       "ok"
  POST /_sim/reset      forget recorded requests, scripts, printers and jobs
  POST /_sim/script     JSON rule or array of rules, matched in order:
         {"path": "/mcp/v2/sys/PrintPcESC" or "PrintPcESC", "method": "POST",
          "status": 200, "body": "text or JSON", "content_type": "...",
          "delay_ms": 0,       wait before answering (or before closing)
          "no_body": false,    status and headers with an empty body
          "close": false,      read the request, then close without any answer
          "truncate": -1,      announce the whole body, send this many bytes, close
          "times": -1}         how many requests the rule answers (-1: all)
       A rule without "body" keeps the endpoint's own answer (with its delay and the rest).
  GET  /_sim/requests   every request received: [{"seq","method","path","query","headers",
                        "params","body_b64","files":[{"name","filename","content_type",
                        "content_b64"}]}]
  POST /_sim/printer    {"sn", "status_code", "status_msg", "devicetype_id", "devicetype_name",
                        "softtype", "dpi", "big_type", "bound"} for the default answers

Printers (LAN side):
  POST /_sim/printer/add        {"sn", "model", "address", "pstatus"}: one more printer
  POST /_sim/printer/lan        {"sn", "pstatus", "model", "discovery": false = stay silent}
  POST /_sim/printer/sink       {"sn", "port": 19100 or 9100 (0 or none: both), "mode":
         "accept"   read every connection to its end (default)
         "refuse"   nothing listens: connections are refused
         "close"    accept, read "close_after" bytes (default 0), close (unread data: reset)
         "slow"     read "read_bytes" (512) every "read_interval_ms" (10)}
  GET  /_sim/printer/received?sn=SN&port=PORT&data=0
                        connections the sinks took, oldest first: [{"seq", "sn", "port",
                        "size", "open", "complete" (sender closed after its last byte),
                        "closed_by_sim", "md5", "ms" (accept to end), "data_b64" (not with
                        data=0)}]
  GET  /_sim/printer/discovery?sn=SN  {"requests": [datagrams, base64], "answers": N}
  GET  /_sim/printers   every printer with its state
  /_sim/reset also forgets connections and datagrams and restores every printer's start state.

Pointing the daemon at it: in the program-folder Nubiscope.ini
  [CloudServer] Address=http://127.0.0.1:PORT  ApiPath=mcp/v2/sys
  [DriverServer] Address=http://127.0.0.1:PORT
  [Credentials] AppID, Token, AppKey (the key enciphered), KeyText  - matching the options above.
SIGTERM or SIGINT stops it; it also stops when the process that started it ends.
)";

// An unset variable yields an empty string, so main can assign the result unconditionally; a
// command-line option read later overrides it.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    try {
        port = std::stoi(text.substr(colon + 1));
    } catch (const std::exception&) {
        return false;
    }
    return port >= 0 && port <= 65535;
}

bool IsLoopback(const std::string& host) {
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

} // namespace

// Reads options from the environment, then from the command line. It checks the listen address,
// blocks the stop signals and builds the server with its routes and printers. It then binds,
// announces the address and serves until a stop signal. Usage errors exit with 2, failures to
// start with 1.
int main(int argc, char** argv) {
    DateTime::SetUpTimeZone();
    nubisim::CloudOptions options;
    options.appId = Env("NUBISIM_APP_ID");
    options.token = Env("NUBISIM_TOKEN");
    options.appKey = Env("NUBISIM_APP_KEY");
    std::string listen = "127.0.0.1:0", tlsCert, tlsKey;
    std::vector<nubisim::LanPrinterOptions> printers;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument as the value; a value-taking option at the end of the
        // command line exits with status 2 from inside the lambda.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "nubisim: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kHelp;
            return 0;
        } else if (a == "--listen") {
            listen = next();
        } else if (a == "--app-id") {
            options.appId = next();
        } else if (a == "--token") {
            options.token = next();
        } else if (a == "--app-key") {
            options.appKey = next();
        } else if (a == "--no-sign-check") {
            options.checkSignatures = false;
        } else if (a == "--max-skew") {
            options.maxSkewSeconds = std::atoi(next().c_str());
        } else if (a == "--mqtt") {
            if (!SplitHostPort(next(), options.mqttHost, options.mqttPort)) {
                std::cerr << "nubisim: --mqtt needs HOST:PORT\n";
                return 2;
            }
        } else if (a == "--mqtt-user") {
            options.mqttUser = next();
        } else if (a == "--mqtt-password") {
            options.mqttPassword = next();
        } else if (a == "--driver-path") {
            options.driverPath = next();
        } else if (a == "--tls-cert") {
            tlsCert = next();
        } else if (a == "--tls-key") {
            tlsKey = next();
        } else if (a == "--printer") {
            nubisim::LanPrinterOptions printer;
            std::string error;
            if (!nubisim::LanPrinterOptions::Parse(next(), printer, error)) {
                std::cerr << "nubisim: " << error << "\n";
                return 2;
            }
            printers.push_back(printer);
        } else {
            std::cerr << "nubisim: unknown option " << a << " (see --help)\n";
            return 2;
        }
    }

    std::string host;
    int port = 0;
    // Checked once after all arguments, so the last --listen counts; port 0 passes and selects
    // bind_to_any_port below.
    if (!SplitHostPort(listen, host, port) || !IsLoopback(host)) {
        std::cerr << "nubisim: --listen must be a 127.0.0.0/8 address with a port\n";
        return 2;
    }

    // Stop with the process that started us (a test that crashed leaves nothing behind).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // SIGTERM and SIGINT are blocked rather than handled, so they stay pending until the stopper
    // thread collects them with sigwait. The stop work then runs in an ordinary thread. The
    // SIGTERM from PR_SET_PDEATHSIG arrives the same way.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // The mask must be set before any thread exists. A thread created earlier would keep the
    // signals unblocked, and their default action would end the process without the orderly stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // inherited by every thread started below
    // A write to a connection the client already closed then fails with EPIPE instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    // Either file alone selects https. Both paths go to SSLServer, whose is_valid() reports
    // whether the certificate and key could be loaded.
    if (!tlsCert.empty() || !tlsKey.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(tlsCert.c_str(), tlsKey.c_str());
        if (!tls->is_valid()) {
            std::cerr << "nubisim: cannot use the TLS certificate or key\n";
            return 2;
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }

    nubisim::SimState state;
    // httplib tries handlers in the order they were added. The control API and the printer routes
    // must therefore precede the cloud's catch-all routes, which would otherwise take their
    // requests.
    nubisim::InstallControl(*server, state);
    nubisim::PrinterSim lan(state);
    lan.Install(*server); // before the cloud's catch-all routes
    nubisim::CloudService cloud(options, state);
    cloud.Install(*server);
    // Printers from --printer are added once the routes exist but before binding; one that cannot
    // be added ends the run with status 1 before anything listens.
    for (const auto& printer : printers) {
        std::string error;
        if (!lan.Add(printer, error)) {
            std::cerr << "nubisim: printer " << printer.sn << ": " << error << "\n";
            return 1;
        }
    }

    // bind_to_any_port returns the port the system chose, or -1; bind_to_port returns a flag,
    // mapped here to the requested port or -1. errno is read right after a failed bind.
    const int bound =
        port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "nubisim: cannot listen on " << listen << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    // Waits for SIGTERM or SIGINT, then stops the shared state first, which ends pending Sleep
    // calls. It then stops the LAN printers, and finally the server, so that listen_after_bind
    // returns and main exits with 0.
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        state.Stop();
        lan.Stop();
        server->stop();
    });
    stopper.detach();

    // The help text promises this as the first line on standard output. It carries the actual
    // port, so a caller that asked for port 0 learns where to connect.
    std::printf("nubisim: listening on %s://%s:%d\n", tlsCert.empty() ? "http" : "https", host.c_str(),
                bound);
    for (const auto& printer : printers)
        std::printf("nubisim: printer %s (%s) on %s: discovery udp %d, raw tcp %d and %d\n",
                    printer.sn.c_str(), printer.model.c_str(), printer.address.c_str(),
                    nubisim::PrinterSim::kDiscoveryPort, nubisim::PrinterSim::kRawPort,
                    nubisim::PrinterSim::kFallbackPort);
    // Standard output to a pipe is fully buffered; without this flush, a reader waiting for the
    // address line would wait while the server blocks below.
    std::fflush(stdout);
    server->listen_after_bind();
    return 0;
}
