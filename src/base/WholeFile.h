#pragma once

#include <QByteArray>
#include <QString>

// Every file we persist is either written whole or left as it was. The content goes to a
// temporary file beside the target; every write, the flush to disk and the close are checked,
// and only when all succeeded does the temporary file replace the target. A failed save leaves
// the old file and no temporary file behind.
//
// A failure is logged once per episode and path (the first failure with the path and the
// error, then one line when a save of that path succeeds again), so a full disk does not fill
// what is left of it with the same line.
namespace WholeFile {

// 0 or the errno of the step that failed.
int Save(const QString& path, const QByteArray& data);

// The same for content produced in pieces. Nothing replaces the target before Commit().
class Writer {
public:
    explicit Writer(QString path);
    ~Writer(); // a writer never committed leaves the target untouched
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool Open();
    bool Write(const char* data, qint64 size);
    // 0 or the errno of the first step that failed (earlier ones included).
    int Commit();
    void Cancel();
    int Error() const { return m_Error; }
    QString ErrorString() const;

private:
    void Fail(int error);

    QString m_Path;
    int m_Fd = -1;
    bool m_Anonymous = false; // opened without a name in the folder (O_TMPFILE)
    QByteArray m_TempName;
    int m_Error = 0;
};

QString ErrorText(int error);

// Removes the temporary files an earlier process left beside `path` when it was killed in the
// middle of a save (the target itself was never touched). Call before the first save.
void RemoveLeftovers(const QString& path);

// Moves a damaged file out of the way under a name of its own ("<path>.broken", then
// "<path>.broken-2" and so on: an earlier one is never replaced). The new path, or empty when
// the file could not be moved.
QString SetAside(const QString& path);

} // namespace WholeFile
