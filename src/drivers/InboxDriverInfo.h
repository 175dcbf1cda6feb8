#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <QString>

#include "domain/ServiceInterfaces.h"

// One shipped driver of the catalogue.
struct TTInboxDriverInfo {
    QString ZipFile; // package file relative to the catalogue folder (online records: download address)
    QString InfFile; // inf file relative to the catalogue folder
    QString Name;    // driver (model) name
    QString Version;
    int PublishDate = 0; // yyyymmdd
    QString GPDVersion;
    QString Note;
    int WHQL = 0;
    QString PrinterSNSuffix; // comma-separated SN suffixes
    QString CompatibleName;  // an older driver name this one replaces
    int CheckSumNecessary = 1;
    int UploadDataMethod = 2; // TTUploadDataMethod
    QString TestPageFile;
    qint64 JobMaxSize = 0;         // bytes
    qint64 JobCompressMaxSize = 0; // bytes
};

// Packed form of a dotted version: p0·2^24 + p1·2^16 + p2·2^8 + p3 after keeping only digits and
// dots; missing or non-numeric parts count 0.
quint32 Lib_VersionToUInt(const QString& text);

// The last 3 characters of an SN longer than 10 characters, else the last 2.
QString SNSuffix(const QString& sn);

class TDriverOnlineUpdate_T;

// The built-in driver catalogue: DriverList.ini and the packages, copied from the program's
// Driver folder into the data folder and unpacked there. Exists once; main thread only.
class TInboxDriverInfo : public IDriverCatalogue {
public:
    // Copies the program's catalogue when the data folder's is missing or older, loads it and
    // (unless told not to) starts the online update worker.
    explicit TInboxDriverInfo(bool startOnlineUpdate = true);
    ~TInboxDriverInfo() override;
    TInboxDriverInfo(const TInboxDriverInfo&) = delete;
    TInboxDriverInfo& operator=(const TInboxDriverInfo&) = delete;

    // The catalogue folder: <data folder>/Driver.
    static QString DriverDir();
    // The process-wide catalogue; null before it exists and once it is being destroyed.
    static TInboxDriverInfo* Instance() { return s_Instance.load(); }

    int DriverCount() const { return static_cast<int>(m_DriverList.size()); }
    const std::vector<TTInboxDriverInfo>& Drivers() const { return m_DriverList; }
    // Raises NubiError for an index outside the list.
    TTInboxDriverInfo GetDriverInfo(int Index) const;
    int GetDriverIndexFromSN(const QString& PrinterSN) const;
    bool GetDriverInfoFromSN(const QString& SN, TTInboxDriverInfo& DriverInfo) const;
    QString GetDriverNameFromSN(const QString& SN) const;
    // Index -1 appends, otherwise inserts at Index; marks the catalogue changed.
    void AddDriverInfo(const TTInboxDriverInfo& drv, int Index);
    int PublishDate() const { return m_PublishDate; }

    void LoadDriverList();
    // Writes the catalogue when it is marked changed.
    void SaveDriverList();
    static bool ContainSNSuffix(const QString& SNSuffixGroup, const QString& aSNSuffix);

    // Reads the service's online driver list; false when the service gave none.
    static bool LoadOnLineDriverInfo(std::vector<TTInboxDriverInfo>& OnlineDriverList);
    void StartOnlineUpdate();
    // Ends the worker (before the registry it reads goes away).
    void StopOnlineUpdate();
    TDriverOnlineUpdate_T* OnlineUpdate() const { return m_OnlineUpdate_T.get(); }
    const QString& OnlineUpdateInfo() const { return m_OnlineUpdate_Info; }
    // The worker's result, on the main thread.
    void ApplyOnlineUpdate(const std::vector<TTInboxDriverInfo>& updates);
    // Empty name: every entry whose shipped driver is newer than the installed one; a name forces
    // that driver.
    void CheckAndUpdateSystemDriver(const QString& DriverName);
    // Installs the catalogue entry's driver afresh (through a temporary printer on "FILE:" that
    // is deleted again). Any thread: it reads nothing of the catalogue but the entry given.
    static void ReplaceSystemDriver(const TTInboxDriverInfo& entry);
    bool IsDriverFileNeedUpdate(const QString& SN, TTInboxDriverInfo& OnlineInfo,
                                TTInboxDriverInfo& LocalInfo);
    // The same with the service's list asked beforehand on a worker (LoadOnLineDriverInfo);
    // null when the service gave none, and the online update worker's list serves.
    bool IsDriverFileNeedUpdate(const QString& SN, const std::vector<TTInboxDriverInfo>* online,
                                TTInboxDriverInfo& OnlineInfo, TTInboxDriverInfo& LocalInfo);
    void UpdateDriverInfo(const TTInboxDriverInfo& DriverInfo);

    // Set by the program entry: re-read our printers after drivers changed, and pass a driver's
    // upload settings to the cloud printers using it.
    std::function<void()> OnDriversChanged;
    std::function<void(const QString& driverName, const TTDriverExtraConfig& cfg)> OnUpdatePrinterExtraConfig;

    // IDriverCatalogue
    QString DriverNameForSN(const QString& sn) override { return GetDriverNameFromSN(sn); }
    bool ExtraConfigForSN(const QString& sn, TTDriverExtraConfig& cfg) override;

    const QString& IniProgramData() const { return m_IniProgramData; }
    const QString& IniProgramFile() const { return m_IniProgramFile; }

private:
    static TTInboxDriverInfo LoadDriverInfo(const QString& iniFile, const QString& section);
    static void ReadDriverConfig(const QString& configFile, TTInboxDriverInfo& c);
    static TTDriverExtraConfig ExtraConfigOf(const TTInboxDriverInfo& d);
    // Writes one entry's section (Driver<Index+1>) into the data catalogue.
    void WriteEntry(int Index);

    std::vector<TTInboxDriverInfo> m_DriverList;
    QString m_IniProgramData;
    QString m_IniProgramFile;
    bool m_bDriverListChanged = false;
    int m_PublishDate = 0;
    QString m_OnlineUpdate_Info;
    std::unique_ptr<TDriverOnlineUpdate_T> m_OnlineUpdate_T;
    static inline std::atomic<TInboxDriverInfo*> s_Instance{nullptr};
};
