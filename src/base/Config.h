#pragma once

#include <QString>

// Settings files and folders.
//   program-folder file P: <program folder>/Nubiscope.ini, written by administrators
//   data-folder file D:    <data folder>/Nubiscope.ini, the registry and user choices
// Every key the system reads is in the table below with its default.

namespace Paths {
// $NUBISCOPE_DATA_DIR, else $XDG_DATA_HOME/Nubiscope, else ~/.local/share/Nubiscope; created
// (mode 0700, with its parents) on every lookup, so a folder deleted while running comes back.
QString DataDir();
// $NUBISCOPE_PROGRAM_DIR, else the folder of the running executable.
QString ProgramDir();
QString ProgramIni();                         // P
QString DataIni();                            // D
QString DataPath(const QString& relative);    // a path inside the data folder
QString ProgramPath(const QString& relative); // a path inside the program folder
// Creates a folder with its parents, mode 0700 for the folders it creates.
bool MakeDir(const QString& path);
} // namespace Paths

enum class SettingFile { Program, Data, Config2 };
enum class SettingKind { Text, Integer };

struct SettingKey {
    SettingFile file;
    const char* section;
    const char* name;
    SettingKind kind;
    const char* def;
};

namespace Keys {
using enum SettingFile;
using enum SettingKind;
// clang-format off
inline constexpr SettingKey OutputDBGSTR{Program, "Setting", "OutputDBGSTR", Integer, "0"};
inline constexpr SettingKey MaxCloudPrinter{Program, "Setting", "MaxCloudPrinter", Integer, "20"};
inline constexpr SettingKey TestPrintText{Program, "Setting", "TestPrintText", Text, "Veradyne cloud print. Veradyne云打印"};
inline constexpr SettingKey JobTimeOut{Program, "Setting", "JobTimeOut", Integer, "0"};
inline constexpr SettingKey StopOnAnyError{Program, "Setting", "StopOnAnyError", Integer, "0"};
inline constexpr SettingKey DefaultJobTransmitAllocation{Program, "Setting", "DefaultJobTransmitAllocation", Integer, "1"};
inline constexpr SettingKey PriorityUploadControl{Program, "Setting", "PriorityUploadControl", Integer, "0"};
inline constexpr SettingKey EnableViewPrintingQueueJob{Program, "Setting", "EnableViewPrintingQueueJob", Integer, "0"};
inline constexpr SettingKey DropPrintFile{Program, "Setting", "DropPrintFile", Integer, "0"};
inline constexpr SettingKey ShowBuiltInPrintDriverOnly{Program, "Setting", "ShowBuiltInPrintDriverOnly", Text, "0"};
inline constexpr SettingKey VerType{Program, "Setting", "VerType", Integer, "0"};
// Which printing system backs the printers: auto (CUPS when a cupsd answers), embedded or cups.
inline constexpr SettingKey Spooler{Program, "Setting", "Spooler", Text, "auto"};
// Charset of the "system ANSI code page" (printer texts, signatures); empty = the locale's.
inline constexpr SettingKey AnsiCodePage{Program, "Setting", "AnsiCodePage", Text, ""};
// Service addresses have no built-in host: an empty address makes the calls fail cleanly.
inline constexpr SettingKey CloudServerAddress{Program, "CloudServer", "Address", Text, ""};
inline constexpr SettingKey CloudServerApiPath{Program, "CloudServer", "ApiPath", Text, ""};
inline constexpr SettingKey ADServer{Program, "CloudServer", "ADServer", Text, ""};
// Log-collection service as "host" or "host:port" (port 803 when none); empty = no log uploads.
inline constexpr SettingKey LogServerAddress{Program, "LogServer", "Address", Text, ""};
inline constexpr SettingKey DriverServerAddress{Program, "DriverServer", "Address", Text, ""};
inline constexpr SettingKey DriverServerApiPath{Program, "DriverServer", "ApiPath", Text, "api/v1/driver"};
inline constexpr SettingKey EnterTransQueueAndIgnoreRemotePrinterErrorOnPrint{Program, "Debug", "EnterTransQueueAndIgnoreRemotePrinterErrorOnPrint", Integer, "0"};
inline constexpr SettingKey LocalPrint{Program, "Debug", "LocalPrint", Integer, "1"};
inline constexpr SettingKey EnabledQueryStatus{Program, "Debug", "EnabledQueryStatus", Text, "0"};
inline constexpr SettingKey AutoPrinterSNCheckSum{Program, "Debug", "AutoPrinterSNCheckSum", Text, "0"};
inline constexpr SettingKey ShowAnyCloudPrinter{Program, "Debug", "ShowAnyCloudPrinter", Text, "0"};
inline constexpr SettingKey EnableRemoveHistoryJob{Program, "Debug", "EnableRemoveHistoryJob", Integer, "0"};
inline constexpr SettingKey ExitOnClose{Program, "Debug", "ExitOnClose", Text, "0"};
inline constexpr SettingKey ShowBallonHint{Program, "Debug", "ShowBallonHint", Text, "0"};
inline constexpr SettingKey JobResultShowPrinterNetType{Program, "Debug", "JobResultShowPrinterNetType", Text, "0"};
inline constexpr SettingKey SimulationForMqttNoConnect{Program, "Test", "SimulationForMqttNoConnect", Text, "0"};
inline constexpr SettingKey SimulationForMqttMessageNoArrive{Program, "Test", "SimulationForMqttMessageNoArrive", Text, "0"};
inline constexpr SettingKey SimulationForMqttTaskMessageNoArrive{Program, "Test", "SimulationForMqttTaskMessageNoArrive", Text, "0"};
// Application credentials issued by the service operator. Never compiled in, never logged.
inline constexpr SettingKey CredentialAppID{Program, "Credentials", "AppID", Text, ""};
inline constexpr SettingKey CredentialToken{Program, "Credentials", "Token", Text, ""};
inline constexpr SettingKey CredentialAppKey{Program, "Credentials", "AppKey", Text, ""};       // 32 hex digits, AES-128-ECB
inline constexpr SettingKey CredentialKeyText{Program, "Credentials", "KeyText", Text, ""};     // deciphering key text
// The password window of the maintenance windows; with an empty account or password nothing opens them. Never logged.
inline constexpr SettingKey AdminAccount{Program, "Admin", "Account", Text, ""};
inline constexpr SettingKey AdminPassword{Program, "Admin", "Password", Text, ""};
// Function test window: more service hosts for its list (comma-separated, besides the configured service), and the credentials it puts in force (empty = the program's own stay).
inline constexpr SettingKey FuncTestServices{Program, "FuncTest", "Services", Text, ""};
inline constexpr SettingKey FuncTestAppID{Program, "FuncTest", "AppID", Text, ""};
inline constexpr SettingKey FuncTestToken{Program, "FuncTest", "Token", Text, ""};
// Where its uploads go ("[http(s)://]host[:port]/path"), and the printer whose driver it renames; empty = those buttons say what to set.
inline constexpr SettingKey FuncTestUploadAddress{Program, "FuncTest", "UploadAddress", Text, ""};
inline constexpr SettingKey FuncTestDriverPrinter{Program, "FuncTest", "DriverPrinter", Text, ""};
// MQTT test window: a second broker for its list ("host" or "host:port", port 1883 by default) and the login it connects with.
inline constexpr SettingKey MqttTestBroker{Program, "MqttTest", "Broker", Text, ""};
inline constexpr SettingKey MqttTestClientName{Program, "MqttTest", "ClientName", Text, "NubiscopeMqttTest"};
inline constexpr SettingKey MqttTestUserName{Program, "MqttTest", "UserName", Text, ""};
inline constexpr SettingKey MqttTestPassword{Program, "MqttTest", "Password", Text, ""};
inline constexpr SettingKey CloudPrinterCount{Data, "CloudPrinter", "CloudPrinterCount", Integer, "0"};
inline constexpr SettingKey FirstRunCheckDefaultDriver{Data, "Setting", "FirstRunCheckDefaultDriver", Text, "0"};
inline constexpr SettingKey ShowJobResult{Data, "Setting", "ShowJobResult", Text, ""};
inline constexpr SettingKey AdPanelStatus{Data, "Config", "AdPanelStatus", Text, "1"};
inline constexpr SettingKey Config2MaxCloudPrinter{Config2, "Setting", "MaxCloudPrinter", Integer, "20"};
// Extra CA file for https checks besides the system store (private deployments); empty = system store only.
inline constexpr SettingKey CloudServerCAFile{Program, "CloudServer", "CAFile", Text, ""};
// Internal fallback base address of the driver service (tried once after a transport error); empty = none.
inline constexpr SettingKey DriverServerInternalAddress{Program, "DriverServer", "InternalAddress", Text, ""};
// Public MQTT broker that replaces a broker address of the service's internal network; empty = none.
inline constexpr SettingKey CloudServerPublicBroker{Program, "CloudServer", "PublicMqttBroker", Text, ""};
// LAN discovery: where requests without an address go, as comma-separated broadcast or unicast addresses; empty = the broadcast address of every local interface.
inline constexpr SettingKey LanDiscoveryTargets{Program, "Setting", "LanDiscoveryTargets", Text, ""};
// LAN discovery: local address the socket binds (port 10002); empty = every local address.
inline constexpr SettingKey LanDiscoveryBindAddress{Program, "Setting", "LanDiscoveryBindAddress", Text, ""};
// LAN discovery: a relay address whose answers keep it as the printer's address; empty = none.
inline constexpr SettingKey LanSpecialSender{Program, "Setting", "LanSpecialSender", Text, ""};
// clang-format on
} // namespace Keys

QString SettingFilePath(SettingFile file);
// Reads a key of the table with its default (cut at 511 characters).
QString Setting(const SettingKey& key);
// Integer keys: the value as integer; a value that is not an integer gives -1.
int SettingInt(const SettingKey& key);
// "On when 1": compared as text for text keys, as integer for integer keys.
bool SettingOn(const SettingKey& key);
// 0 or the errno of a failed write.
int SaveSetting(const SettingKey& key, const QString& value);

// Accessors of the design. InDataDir selects D (true) or P (false).
QString Config_Get(const QString& section, const QString& name, const QString& def, bool InDataDir);
QString Config_Get(const QString& section, const QString& name, const QString& def, const QString& iniFile);
int Config_GetInt(const QString& section, const QString& name, int def, bool InDataDir);
void Config_Save(const QString& section, const QString& name, const QString& value, bool InDataDir);

// Text to integer as the accessors convert it: surrounding blanks allowed, anything else gives -1.
int StrToIntOrMinus1(const QString& text);

class TConfig {
public:
    static QString AppDataDir();
    // ini_name empty: "Nubiscope.ini" in the data folder, "Config.ini" in the program folder.
    static QString Get(const QString& section_name, const QString& item_name, bool IsAppDataDir,
                       const QString& default_value = {}, const QString& ini_name = {});
    static unsigned Save(const QString& section_name, const QString& item_name, const QString& value,
                         bool IsAppDataDir, const QString& ini_name = {});
};

QString AppDataDir();
QString TConfig_Get(const QString& section, const QString& key, bool InDataDir, const QString& def = {});
unsigned TConfig_Save(const QString& section, const QString& key, const QString& value, bool InDataDir);

// Number of cloud printer slots: max(D CloudPrinterCount, P MaxCloudPrinter, config2.ini MaxCloudPrinter).
int ComputeMaxCloudPrinter();
