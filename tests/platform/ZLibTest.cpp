#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "platform/Lib_ZLib.h"
#include "support/TestSupport.h"

namespace {

QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Write(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(data), data.size());
}

TEST(ZLib, DecompressGivesBackWhatCompressTook) {
    testsupport::TempFolders folders;
    const QString dir = folders.DataDir();
    // Several read chunks of data that does not compress, so the stream spans them too.
    QByteArray data(1024 * 1024 + 17, Qt::Uninitialized);
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    Write(dir + "/job.bin", data);
    Lib_CompressFile(dir + "/job.bin", dir + "/job.bin.zlib");
    ASSERT_TRUE(QFile::exists(dir + "/job.bin.zlib"));

    QString error;
    ASSERT_TRUE(Lib_DecompressFile(dir + "/job.bin.zlib", dir + "/back.bin", &error)) << error.toStdString();
    EXPECT_EQ(Read(dir + "/back.bin"), data);

    // An empty file compresses to a stream of its own and comes back empty.
    Write(dir + "/empty", QByteArray());
    Lib_CompressFile(dir + "/empty", dir + "/empty.zlib");
    ASSERT_TRUE(Lib_DecompressFile(dir + "/empty.zlib", dir + "/empty.out"));
    EXPECT_TRUE(QFile::exists(dir + "/empty.out"));
    EXPECT_EQ(QFileInfo(dir + "/empty.out").size(), 0);
}

TEST(ZLib, DecompressRefusesWhatIsNotOneWholeStreamAndWritesNothing) {
    testsupport::TempFolders folders;
    const QString dir = folders.DataDir();
    const QByteArray text("Veradyne cloud print, Veradyne cloud print, Veradyne cloud print.");
    Write(dir + "/t", text);
    Lib_CompressFile(dir + "/t", dir + "/t.zlib");
    const QByteArray stream = Read(dir + "/t.zlib");
    ASSERT_FALSE(stream.isEmpty());
    QByteArray damaged = stream;
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);

    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = {
        {"not zlib", QByteArray("plain text, not compressed")},
        {"cut short", stream.left(stream.size() - 3)},
        {"damaged", damaged},
        {"followed by more", stream + QByteArray("xx")},
        {"empty", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(dir + "/in.zlib", c.content);
        QString error;
        EXPECT_FALSE(Lib_DecompressFile(dir + "/in.zlib", dir + "/out.bin", &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(QFile::exists(dir + "/out.bin"));
    }
    // A target that existed before a failed unpacking keeps its content.
    Write(dir + "/out.bin", QByteArray("kept"));
    EXPECT_FALSE(Lib_DecompressFile(dir + "/missing.zlib", dir + "/out.bin"));
    EXPECT_EQ(Read(dir + "/out.bin"), QByteArray("kept"));
    EXPECT_EQ(QDir(dir).entryList({QStringLiteral("out.bin*")}, QDir::Files | QDir::Hidden).size(), 1);
}

} // namespace
