#pragma once

#include <QString>

// Installing a downloaded driver package that has been unpacked into a folder: find its
// description (inf) file, read the model from it, and have the configuration program install
// driver and printer together. Created, used once and freed by its caller.
class TPrintDriver {
public:
    // 0 when an inf file was found, whatever happened after (DriverInstance then holds the
    // created printer's name, empty when none was created); -1 when none was found.
    // DriverInstance names the printer to create; empty means the model name. Never throws.
    int Driver_Install(const QString& PortName, const QString& DriverDir, QString& DriverInstance,
                       QString& DriverName, QString& InfFile);

    // The inf file of an unpacked package, or empty (see the rules in the source).
    QString _Get_INFFile(const QString& DriverDir);
    // Fills m_DriverName, m_HWID and m_CID from m_InfFile's model section.
    void ReadInfModel();

    QString m_DriverDir;
    QString m_InfFile;
    QString m_DriverName;
    QString m_DriverHinstance; // name of the printer to create
    QString m_HWID;
    QString m_CID;
};
