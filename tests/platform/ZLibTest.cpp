/*
 * Checks file compression and decompression. A round trip of about 1 MiB of random data, and one
 * of an empty file, must return the input exactly. Decompression must refuse anything that is not
 * exactly one complete stream, report an error and leave no output file, while a target that
 * already exists stays unchanged.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "platform/Lib_ZLib.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadBytes;
using testsupport::WriteBytes;

TEST(ZLib, DecompressGivesBackWhatCompressTook) {
    testsupport::TempFolders folders;
    const QString dir = folders.DataDir();
    // Several read chunks of data that does not compress, so the stream spans them too.
    QByteArray data(1024 * 1024 + 17, Qt::Uninitialized);
    // A fixed seed makes the data the same on every run.
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    WriteBytes(dir + "/job.bin", data);
    Lib_CompressFile(dir + "/job.bin", dir + "/job.bin.zlib");
    ASSERT_TRUE(QFile::exists(dir + "/job.bin.zlib"));

    QString error;
    ASSERT_TRUE(Lib_DecompressFile(dir + "/job.bin.zlib", dir + "/back.bin", &error)) << error.toStdString();
    EXPECT_EQ(ReadBytes(dir + "/back.bin"), data);

    // An empty file compresses to a stream of its own and comes back empty.
    WriteBytes(dir + "/empty", QByteArray());
    Lib_CompressFile(dir + "/empty", dir + "/empty.zlib");
    ASSERT_TRUE(Lib_DecompressFile(dir + "/empty.zlib", dir + "/empty.out"));
    EXPECT_TRUE(QFile::exists(dir + "/empty.out"));
    EXPECT_EQ(QFileInfo(dir + "/empty.out").size(), 0);
}

TEST(ZLib, DecompressRefusesWhatIsNotOneWholeStreamAndWritesNothing) {
    testsupport::TempFolders folders;
    const QString dir = folders.DataDir();
    const QByteArray text("Veradyne cloud print, Veradyne cloud print, Veradyne cloud print.");
    WriteBytes(dir + "/t", text);
    Lib_CompressFile(dir + "/t", dir + "/t.zlib");
    const QByteArray stream = ReadBytes(dir + "/t.zlib");
    ASSERT_FALSE(stream.isEmpty());
    QByteArray damaged = stream;
    // XOR with 0x55 flips four bits of a middle byte, corrupting the stream without changing its
    // length.
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);

    struct Case {
        const char* name;
        QByteArray content;
    };
    // Covers foreign data, truncation, corruption, trailing bytes after a valid stream and an
    // empty input.
    const Case cases[] = {
        {"not zlib", QByteArray("plain text, not compressed")},
        {"cut short", stream.left(stream.size() - 3)},
        {"damaged", damaged},
        {"followed by more", stream + QByteArray("xx")},
        {"empty", QByteArray()},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure message from this iteration.
        SCOPED_TRACE(c.name);
        WriteBytes(dir + "/in.zlib", c.content);
        QString error;
        EXPECT_FALSE(Lib_DecompressFile(dir + "/in.zlib", dir + "/out.bin", &error));
        EXPECT_FALSE(error.isEmpty());
        // The output must not appear at all, not even partly written.
        EXPECT_FALSE(QFile::exists(dir + "/out.bin"));
    }
    // A target that existed before a failed unpacking keeps its content.
    WriteBytes(dir + "/out.bin", QByteArray("kept"));
    EXPECT_FALSE(Lib_DecompressFile(dir + "/missing.zlib", dir + "/out.bin"));
    EXPECT_EQ(ReadBytes(dir + "/out.bin"), QByteArray("kept"));
    // The pattern also matches hidden files, so a leftover temporary sibling of out.bin would make
    // the count exceed one.
    EXPECT_EQ(QDir(dir).entryList({QStringLiteral("out.bin*")}, QDir::Files | QDir::Hidden).size(), 1);
}

} // namespace
