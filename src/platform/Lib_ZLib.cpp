/*
 * Streams files through zlib in 256 KiB chunks. One Compress core reads the source by descriptor
 * and hands each piece of deflate output to a sink, which either writes it to a WholeFile::Writer
 * or only counts bytes for the size check. Decompress mirrors the read loop with inflate and
 * requires that the file hold exactly one complete stream. Internal failures travel as exceptions,
 * with CompressError carrying an errno, and the exported functions catch them, log them and report
 * them through their results.
 */
#include "platform/Lib_ZLib.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include <QFile>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/WholeFile.h"

namespace {

// Size of both the read buffer and the output buffer; a read shorter than this marks the end of
// the file, which both the compress and decompress loops rely on.
constexpr qint64 kChunk = 256 * 1024;

// A failure with the errno behind it (0 when there is none), so a caller can tell a passing
// shortage (descriptors, memory) from a file that cannot be compressed at all.
struct CompressError : NubiError {
    CompressError(const QString& what, int err) : NubiError(what), error(err) {}
    // The errno value, or 0 for zlib failures that have none; Lib_CompressedSize passes it out to
    // its caller.
    int error;
};

// The message is the path followed by the system text for err, e.g. ENOMEM gives the path and the
// out-of-memory text.
[[noreturn]] void Fail(const QString& source, int err) {
    throw CompressError(QStringLiteral("%1: %2").arg(source, QString::fromLocal8Bit(std::strerror(err))),
                        err);
}

// Reads all that fits in `size` (less only at the end of the file).
qint64 ReadFull(int fd, unsigned char* data, qint64 size) {
    // Loops because read may return fewer bytes than asked. EINTR retries and a zero read stops
    // early, so a result below size means end of file and -1 means a read error with errno set.
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// The file to read, open for the life of the object.
struct Source {
    // A failed open throws with the open errno, so a missing file reaches callers as a
    // CompressError with ENOENT; O_CLOEXEC keeps the descriptor out of child processes.
    explicit Source(const QString& path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0)
            Fail(path, errno);
    }
    // Closes the descriptor on every path, including when Compress or Decompress throws.
    ~Source() { ::close(fd); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    const int fd;
};

// Compresses `source` as one stream, handing each piece of output to `sink`; stops early
// when the sink returns false.
void Compress(const QString& source, const std::function<bool(const unsigned char*, qint64)>& sink) {
    const Source in(source);
    const int fd = in.fd;

    z_stream zs{};
    // Z_MEM_ERROR is mapped to ENOMEM so callers see it as a passing shortage; any other init
    // failure has no errno.
    const int init = deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    if (init == Z_MEM_ERROR)
        Fail(source, ENOMEM);
    if (init != Z_OK)
        throw CompressError(QStringLiteral("deflateInit failed"), 0);
    std::vector<unsigned char> inBuf, outBuf;
    // The buffers are allocated after deflateInit, so a failed allocation has to free the zlib
    // state itself before throwing.
    try {
        inBuf.resize(kChunk);
        outBuf.resize(kChunk);
    } catch (const std::bad_alloc&) {
        deflateEnd(&zs);
        Fail(source, ENOMEM);
    }
    try {
        int flush = Z_NO_FLUSH;
        do {
            const qint64 n = ReadFull(fd, inBuf.data(), kChunk);
            if (n < 0)
                Fail(source, errno);
            // A short read is the last chunk and gets Z_FINISH. Example: a file of exactly 256 KiB
            // reads a full chunk with Z_NO_FLUSH, then reads 0 bytes and finishes the stream with
            // no input; an empty file finishes on the first pass.
            flush = n < kChunk ? Z_FINISH : Z_NO_FLUSH;
            zs.next_in = inBuf.data();
            zs.avail_in = static_cast<uInt>(n);
            // When output fills the whole buffer, deflate may have more pending, so it is called
            // again with the same flush until some space is left over.
            do {
                zs.next_out = outBuf.data();
                zs.avail_out = static_cast<uInt>(outBuf.size());
                const int rc = deflate(&zs, flush);
                if (rc == Z_STREAM_ERROR)
                    throw CompressError(QStringLiteral("deflate failed"), 0);
                const qint64 have = static_cast<qint64>(outBuf.size() - zs.avail_out);
                // A sink returning false ends compression without finishing the stream; only the
                // size counter uses this.
                if (have > 0 && !sink(outBuf.data(), have)) {
                    deflateEnd(&zs);
                    return;
                }
            } while (zs.avail_out == 0);
        } while (flush != Z_FINISH);
    } catch (...) {
        // Frees the zlib state on any exception, including ones the sink throws, then passes it
        // on.
        deflateEnd(&zs);
        throw;
    }
    deflateEnd(&zs);
}

void Compress(const QString& source, const QString& destination) {
    // Cancel runs on any exception, and Commit only after the full stream has been written.
    WholeFile::Writer out(destination);
    if (!out.Open())
        throw NubiError(out.ErrorString());
    try {
        Compress(source, [&](const unsigned char* data, qint64 n) {
            if (!out.Write(reinterpret_cast<const char*>(data), n))
                throw NubiError(out.ErrorString());
            return true;
        });
    } catch (...) {
        out.Cancel();
        throw;
    }
    if (out.Commit() != 0)
        throw NubiError(out.ErrorString());
}

void Decompress(const QString& source, const QString& destination) {
    // Source is built before the writer, so a missing source throws before any destination is
    // opened.
    const Source in(source);
    const int fd = in.fd;
    WholeFile::Writer out(destination);
    if (!out.Open())
        throw NubiError(out.ErrorString());

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        Fail(source, ENOMEM);
    // Ender frees the inflate state on every exit, including each throw below.
    struct Ender {
        z_stream* zs;
        ~Ender() { inflateEnd(zs); }
    } ender{&zs};
    std::vector<unsigned char> inBuf(kChunk), outBuf(kChunk);
    int rc = Z_OK;
    qint64 n = 0;
    do {
        n = ReadFull(fd, inBuf.data(), kChunk);
        if (n < 0)
            Fail(source, errno);
        zs.next_in = inBuf.data();
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = outBuf.data();
            zs.avail_out = static_cast<uInt>(outBuf.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            // Both codes mean the bytes are not a stream this code can unpack; other codes, such
            // as Z_BUF_ERROR, fall through to the loop tests.
            if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR)
                throw NubiError(QStringLiteral("%1: 不是有效的zlib数据").arg(source));
            if (rc == Z_MEM_ERROR)
                Fail(source, ENOMEM);
            const qint64 have = static_cast<qint64>(outBuf.size() - zs.avail_out);
            if (have > 0 && !out.Write(reinterpret_cast<const char*>(outBuf.data()), have))
                throw NubiError(out.ErrorString());
        } while (zs.avail_out == 0 && rc != Z_STREAM_END);
    } while (rc != Z_STREAM_END && n == kChunk);
    // The outer loop ends either at the stream's end or at a short read; reaching the end of the
    // file first means the stream was cut short.
    if (rc != Z_STREAM_END)
        throw NubiError(QStringLiteral("%1: zlib数据不完整").arg(source));
    // Anything after the stream means this is not a file we wrote.
    if (zs.avail_in > 0 || ReadFull(fd, inBuf.data(), 1) != 0)
        throw NubiError(QStringLiteral("%1: zlib数据之后还有其他内容").arg(source));
    if (out.Commit() != 0)
        throw NubiError(out.ErrorString());
}

// A path containing .zlib anywhere, in any letter case, is skipped, e.g. both data.ZLIB and
// data.zlib.bak.
bool Compressible(const QString& source) {
    return QFile::exists(source) && !source.toUpper().contains(QLatin1String(".ZLIB"));
}

} // namespace

qint64 Lib_CompressedSize(const QString& source, qint64 limit, int* error) {
    if (error)
        *error = 0;
    // A skipped path returns -1 with *error left at 0.
    if (!Compressible(source))
        return -1;
    qint64 size = 0;
    try {
        // Counts output only, and returning false once the running size passes limit stops
        // compressing. Example: limit 100 and pieces of 60 and 60 give 120, so it stops and
        // returns 120.
        Compress(source, [&](const unsigned char*, qint64 n) {
            size += n;
            return size <= limit;
        });
    } catch (const std::exception& e) {
        TLog::Error(QString::asprintf("压缩文件失败，出现异常：%s", e.what()));
        // Only a CompressError carries an errno; any other failure leaves *error at 0.
        if (const auto* failed = dynamic_cast<const CompressError*>(&e); failed && error)
            *error = failed->error;
        return -1;
    }
    return size;
}

void Lib_CompressFile(const QString& source, const QString& destination) {
    if (!Compressible(source))
        return;
    try {
        Compress(source, destination);
    } catch (const std::exception& e) {
        TLog::Error(QString::asprintf("压缩文件失败，出现异常：%s", e.what()));
    }
}

// Unlike the compress side, there is no .zlib or existence check here; a missing source fails in
// Decompress.
bool Lib_DecompressFile(const QString& source, const QString& destination, QString* error) {
    try {
        Decompress(source, destination);
        return true;
    } catch (const std::exception& e) {
        const QString what = QString::fromUtf8(e.what());
        TLog::Error(QStringLiteral("解压文件失败，出现异常：") + what);
        if (error)
            *error = what;
        return false;
    }
}
