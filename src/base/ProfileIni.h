#pragma once

#include <functional>
#include <utility>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// Profile (INI) files with the semantics of the Windows profile-string functions: sections and
// keys compare case-insensitively, the first match wins, a missing file/section/key gives the
// default, a write creates the file, section and key as needed and keeps every other line as it
// was. Files are written in UTF-8; one that is not valid UTF-8 (an old file in the ANSI code
// page) is read through the ANSI codec. A BOM is accepted. Line breaks and NUL in a written
// section, key or value become blanks. Every access to one file holds that file's lock and
// every write replaces the file atomically.
class IniDocument {
public:
    IniDocument() = default;
    explicit IniDocument(const QString& text);

    bool HasSection(const QString& section) const;
    bool HasKey(const QString& section, const QString& key) const;
    QString Value(const QString& section, const QString& key, const QString& def = {}) const;
    QStringList Sections() const;
    QStringList Keys(const QString& section) const;
    // Every name=value line of the section in line order, repeated names kept (description
    // files list one model per line under names that may repeat).
    QList<std::pair<QString, QString>> Pairs(const QString& section) const;

    void SetValue(const QString& section, const QString& key, const QString& value);
    void RemoveKey(const QString& section, const QString& key);
    void RemoveSection(const QString& section);

    QString ToText() const;

private:
    qsizetype FindSection(const QString& section) const;           // header line index or -1
    qsizetype SectionEnd(qsizetype header) const;                  // first line after the section
    qsizetype FindKey(qsizetype header, const QString& key) const; // line index or -1
    // Keeps the section index right after a line was inserted (+1) or removed (-1) at `line`.
    void ShiftSections(qsizetype line, qsizetype by);
    void LineChanged(qsizetype line);

    QStringList m_Lines;
    // Case-folded section name → header line of its first occurrence, built on the first lookup,
    // so a file of many sections is read in linear time.
    mutable QHash<QString, qsizetype> m_SectionIndex;
    mutable bool m_Indexed = false;
};

namespace ProfileIni {

QString ReadString(const QString& file, const QString& section, const QString& key, const QString& def = {});
QStringList ReadSections(const QString& file);
QStringList ReadKeys(const QString& file, const QString& section);

// The write operations return 0 or the errno of the failed write; the file is then unchanged.
int WriteString(const QString& file, const QString& section, const QString& key, const QString& value);
int DeleteKey(const QString& file, const QString& section, const QString& key);
int DeleteSection(const QString& file, const QString& section);
// Several changes under one lock and one atomic write.
int Edit(const QString& file, const std::function<void(IniDocument&)>& change);
// Snapshot for many reads.
IniDocument Load(const QString& file);

} // namespace ProfileIni
