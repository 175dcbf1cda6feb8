#pragma once

#include <QString>

namespace testsupport {

// A tmpfs of a few pages mounted over `folder`, in a mount namespace of the calling thread's own:
// nothing outside this test sees it, while programs the thread starts afterwards do. Mounting
// needs root (or the right capabilities); Ok() says whether it worked, Why() why not.
class SmallDisk {
public:
    SmallDisk(const QString& folder, qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Ok() const { return m_Mounted; }
    QString Why() const { return m_Why; }

    // Fills what is free with one file (kept until Free()), leaving `spare` bytes free; again
    // to take what was left.
    void Fill(qint64 spare = 0);
    void Free();

private:
    QString m_Folder;
    bool m_Mounted = false;
    QString m_Why;
};

} // namespace testsupport
