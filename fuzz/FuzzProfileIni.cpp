// The settings-file reader: any text must load, answer lookups and survive a write that a
// later lookup reads back.
#include <cstdint>
#include <cstdlib>

#include "base/ProfileIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    IniDocument doc(text);
    const QStringList sections = doc.Sections();
    for (const QString& section : sections)
        for (const QString& key : doc.Keys(section))
            (void)doc.Value(section, key);

    // Writes through our own accessors must read back, whatever the file held before.
    const QString section = sections.value(0, QStringLiteral("Setting"));
    doc.SetValue(section, QStringLiteral("FuzzKey"), QStringLiteral("v1"));
    doc.SetValue(QStringLiteral("FuzzSection"), QStringLiteral("Key"), QStringLiteral("v2"));
    // A name the writer cannot keep on its line as it is (a "]", or a NUL that it turns into a
    // blank) names another section once written.
    const bool writable = !section.contains(QLatin1Char(']')) && !section.contains(QChar(0));
    if (!section.isEmpty() && writable &&
        doc.Value(section, QStringLiteral("FuzzKey")) != QLatin1String("v1"))
        std::abort();
    if (doc.Value(QStringLiteral("fuzzsection"), QStringLiteral("KEY")) != QLatin1String("v2"))
        std::abort();

    // The written text reads back as the same document.
    const QString once = doc.ToText();
    if (IniDocument(once).ToText() != once)
        std::abort();
    doc.RemoveKey(section, QStringLiteral("FuzzKey"));
    doc.RemoveSection(section);
    (void)doc.ToText();
    return 0;
}
