#include "base/ProfileIni.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "base/AnsiCodec.h"
#include "base/Lib_Log.h"
#include "base/WholeFile.h"

namespace {

bool IsComment(const QString& trimmed) {
    return trimmed.startsWith(QLatin1Char(';'));
}

// "[name]" → name; empty optional for other lines.
bool SectionName(const QString& line, QString* name) {
    const QString t = line.trimmed();
    if (!t.startsWith(QLatin1Char('[')))
        return false;
    const qsizetype close = t.indexOf(QLatin1Char(']'));
    if (close < 0)
        return false;
    *name = t.mid(1, close - 1).trimmed();
    return true;
}

bool KeyValue(const QString& line, QString* key, QString* value) {
    const QString t = line.trimmed();
    if (t.isEmpty() || IsComment(t) || t.startsWith(QLatin1Char('[')))
        return false;
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    if (eq < 0)
        return false;
    *key = t.left(eq).trimmed();
    if (value) {
        QString v = t.mid(eq + 1).trimmed();
        // Like Windows: one pair of enclosing quotes is dropped.
        if (v.size() >= 2 && ((v.front() == QLatin1Char('"') && v.back() == QLatin1Char('"')) ||
                              (v.front() == QLatin1Char('\'') && v.back() == QLatin1Char('\''))))
            v = v.mid(1, v.size() - 2);
        *value = v;
    }
    return true;
}

bool Same(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A line break or NUL inside a name or value would end the line early and let the rest of the
// text stand as lines of its own (a value from outside could add keys): they become blanks.
QString OneLine(QString text) {
    for (QChar& c : text)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0))
            c = QLatin1Char(' ');
    return text;
}

// Text of a settings file: UTF-8 when it is valid UTF-8, else (an old file in the ANSI code
// page) through the ANSI codec, so that a later write keeps its characters.
// The codec's name is itself a setting: while it is being looked up, a file that is not UTF-8
// is read byte for byte (its names and the name of a charset are ASCII either way).
thread_local bool t_FindingCodec = false;

QString DecodeFile(const QByteArray& data) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(data);
    if (!utf8.hasError())
        return text;
    if (t_FindingCodec)
        return QString::fromLatin1(data);
    t_FindingCodec = true;
    const QByteArray codec = AnsiCodec::CodecName();
    t_FindingCodec = false;
    return AnsiCodec::ToUnicode(data, codec);
}

// Recursive: reading a file that is not UTF-8 may read the settings file itself for the codec.
std::recursive_mutex& FileLock(const QString& file) {
    static std::mutex registryLock;
    static std::map<QString, std::unique_ptr<std::recursive_mutex>> locks;
    const QString key = QFileInfo(file).absoluteFilePath();
    std::lock_guard guard(registryLock);
    auto& slot = locks[key];
    if (!slot)
        slot = std::make_unique<std::recursive_mutex>();
    return *slot;
}

// Bytes that no settings file holds: binary content, or text with lines but not one section.
bool NotSettings(const QByteArray& data, const IniDocument& doc) {
    if (data.contains('\0'))
        return true;
    if (!doc.Sections().isEmpty())
        return false;
    for (const QByteArray& line : data.split('\n')) {
        const QByteArray t = line.trimmed();
        if (!t.isEmpty() && !t.startsWith(';') && !t.startsWith('#'))
            return true;
    }
    return false;
}

// `error` (when given) gets the errno of a file that exists but cannot be read; `damaged` (when
// given) whether what it holds cannot be settings.
IniDocument LoadUnlocked(const QString& file, int* error = nullptr, bool* damaged = nullptr) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error && f.exists())
            *error = errno ? errno : EACCES;
        return IniDocument();
    }
    QByteArray data = f.readAll();
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    IniDocument doc(DecodeFile(data));
    if (damaged)
        *damaged = NotSettings(data, doc);
    return doc;
}

int SaveUnlocked(const QString& file, const IniDocument& doc) {
    return WholeFile::Save(file, doc.ToText().toUtf8());
}

} // namespace

IniDocument::IniDocument(const QString& text) {
    QString normalized = text;
    normalized.remove(QLatin1Char('\r'));
    m_Lines = normalized.split(QLatin1Char('\n'));
    if (!m_Lines.isEmpty() && m_Lines.back().isEmpty())
        m_Lines.removeLast();
}

qsizetype IniDocument::FindSection(const QString& section) const {
    if (!m_Indexed) {
        m_SectionIndex.clear();
        QString name;
        for (qsizetype i = 0; i < m_Lines.size(); ++i)
            if (SectionName(m_Lines[i], &name) && !m_SectionIndex.contains(name.toCaseFolded()))
                m_SectionIndex.insert(name.toCaseFolded(), i); // the first occurrence wins
        m_Indexed = true;
    }
    return m_SectionIndex.value(section.toCaseFolded(), -1);
}

void IniDocument::ShiftSections(qsizetype line, qsizetype by) {
    if (!m_Indexed)
        return;
    for (auto it = m_SectionIndex.begin(); it != m_SectionIndex.end(); ++it)
        if (it.value() >= line)
            it.value() += by;
}

void IniDocument::LineChanged(qsizetype line) {
    QString name;
    if (m_Indexed && SectionName(m_Lines[line], &name))
        m_Indexed = false; // a written key that reads as a header: rare, rebuild
}

qsizetype IniDocument::SectionEnd(qsizetype header) const {
    QString name;
    qsizetype i = header + 1;
    while (i < m_Lines.size() && !SectionName(m_Lines[i], &name))
        ++i;
    return i;
}

qsizetype IniDocument::FindKey(qsizetype header, const QString& key) const {
    const qsizetype end = SectionEnd(header);
    QString k;
    for (qsizetype i = header + 1; i < end; ++i)
        if (KeyValue(m_Lines[i], &k, nullptr) && Same(k, key))
            return i;
    return -1;
}

bool IniDocument::HasSection(const QString& section) const {
    return FindSection(section) >= 0;
}

bool IniDocument::HasKey(const QString& section, const QString& key) const {
    const qsizetype h = FindSection(section);
    return h >= 0 && FindKey(h, key) >= 0;
}

QString IniDocument::Value(const QString& section, const QString& key, const QString& def) const {
    const qsizetype h = FindSection(section);
    if (h < 0)
        return def;
    const qsizetype i = FindKey(h, key);
    if (i < 0)
        return def;
    QString k, v;
    KeyValue(m_Lines[i], &k, &v);
    return v;
}

QStringList IniDocument::Sections() const {
    QStringList out;
    QString name;
    for (const QString& line : m_Lines)
        if (SectionName(line, &name))
            out << name;
    return out;
}

QStringList IniDocument::Keys(const QString& section) const {
    QStringList out;
    const qsizetype h = FindSection(section);
    if (h < 0)
        return out;
    const qsizetype end = SectionEnd(h);
    QString k;
    for (qsizetype i = h + 1; i < end; ++i)
        if (KeyValue(m_Lines[i], &k, nullptr))
            out << k;
    return out;
}

QList<std::pair<QString, QString>> IniDocument::Pairs(const QString& section) const {
    QList<std::pair<QString, QString>> out;
    const qsizetype h = FindSection(section);
    if (h < 0)
        return out;
    const qsizetype end = SectionEnd(h);
    QString k, v;
    for (qsizetype i = h + 1; i < end; ++i)
        if (KeyValue(m_Lines[i], &k, &v))
            out.append({k, v});
    return out;
}

void IniDocument::SetValue(const QString& sectionName, const QString& keyName, const QString& valueText) {
    const QString section = OneLine(sectionName);
    const QString key = OneLine(keyName);
    const QString value = OneLine(valueText);
    qsizetype h = FindSection(section);
    if (h < 0) {
        m_Lines << (QLatin1Char('[') + section + QLatin1Char(']'));
        // Indexed by the name the header reads back as, which may differ from `section`.
        QString name;
        if (m_Indexed && SectionName(m_Lines.back(), &name) && !m_SectionIndex.contains(name.toCaseFolded()))
            m_SectionIndex.insert(name.toCaseFolded(), m_Lines.size() - 1);
        m_Lines << (key + QLatin1Char('=') + value);
        LineChanged(m_Lines.size() - 1);
        return;
    }
    const qsizetype i = FindKey(h, key);
    if (i >= 0) {
        m_Lines[i] = key + QLatin1Char('=') + value;
        LineChanged(i);
        return;
    }
    // After the section's last non-blank line, so blank separators stay between sections.
    qsizetype insertAt = SectionEnd(h);
    while (insertAt > h + 1 && m_Lines[insertAt - 1].trimmed().isEmpty())
        --insertAt;
    m_Lines.insert(insertAt, key + QLatin1Char('=') + value);
    ShiftSections(insertAt, 1);
    LineChanged(insertAt);
}

void IniDocument::RemoveKey(const QString& section, const QString& key) {
    const qsizetype h = FindSection(section);
    if (h < 0)
        return;
    const qsizetype i = FindKey(h, key);
    if (i >= 0) {
        m_Lines.removeAt(i);
        ShiftSections(i, -1);
    }
}

void IniDocument::RemoveSection(const QString& section) {
    const qsizetype h = FindSection(section);
    if (h < 0)
        return;
    m_Lines.remove(h, SectionEnd(h) - h);
    m_Indexed = false;
}

QString IniDocument::ToText() const {
    QString out;
    for (const QString& line : m_Lines) {
        out += line;
        out += QLatin1String("\r\n");
    }
    return out;
}

namespace ProfileIni {

IniDocument Load(const QString& file) {
    std::lock_guard lock(FileLock(file));
    return LoadUnlocked(file);
}

QString ReadString(const QString& file, const QString& section, const QString& key, const QString& def) {
    return Load(file).Value(section, key, def);
}

QStringList ReadSections(const QString& file) {
    return Load(file).Sections();
}

QStringList ReadKeys(const QString& file, const QString& section) {
    return Load(file).Keys(section);
}

int Edit(const QString& file, const std::function<void(IniDocument&)>& change) {
    std::lock_guard lock(FileLock(file));
    int error = 0;
    bool damaged = false;
    IniDocument doc = LoadUnlocked(file, &error, &damaged);
    // Writing what we could not read would replace every other line of the file with nothing.
    if (error)
        return error;
    if (damaged) {
        // Its bytes are kept for a person to look at; the write starts a new file.
        const QString aside = WholeFile::SetAside(file);
        if (aside.isEmpty())
            return errno ? errno : EACCES;
        TLog::Error(
            QStringLiteral("*** 配置文件（%1）不是有效的配置内容，已另存为：%2 ***").arg(file, aside));
        doc = IniDocument();
    }
    change(doc);
    return SaveUnlocked(file, doc);
}

int WriteString(const QString& file, const QString& section, const QString& key, const QString& value) {
    return Edit(file, [&](IniDocument& doc) { doc.SetValue(section, key, value); });
}

int DeleteKey(const QString& file, const QString& section, const QString& key) {
    return Edit(file, [&](IniDocument& doc) { doc.RemoveKey(section, key); });
}

int DeleteSection(const QString& file, const QString& section) {
    return Edit(file, [&](IniDocument& doc) { doc.RemoveSection(section); });
}

} // namespace ProfileIni
