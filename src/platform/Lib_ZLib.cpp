#include "platform/Lib_ZLib.h"

#include <functional>
#include <vector>

#include <QFile>

#include <zlib.h>

#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/WholeFile.h"

namespace {

constexpr qint64 kChunk = 256 * 1024;

// Compresses `source` as one stream, handing each piece of output to `sink`; stops early
// when the sink returns false.
void Compress(const QString& source, const std::function<bool(const unsigned char*, qint64)>& sink) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw NubiError(QStringLiteral("%1: %2").arg(source, in.errorString()));

    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw NubiError(QStringLiteral("deflateInit failed"));
    std::vector<unsigned char> inBuf(kChunk), outBuf(kChunk);
    try {
        int flush = Z_NO_FLUSH;
        do {
            const qint64 n = in.read(reinterpret_cast<char*>(inBuf.data()), kChunk);
            if (n < 0)
                throw NubiError(QStringLiteral("%1: %2").arg(source, in.errorString()));
            flush = in.atEnd() || n == 0 ? Z_FINISH : Z_NO_FLUSH;
            zs.next_in = inBuf.data();
            zs.avail_in = static_cast<uInt>(n);
            do {
                zs.next_out = outBuf.data();
                zs.avail_out = static_cast<uInt>(outBuf.size());
                const int rc = deflate(&zs, flush);
                if (rc == Z_STREAM_ERROR)
                    throw NubiError(QStringLiteral("deflate failed"));
                const qint64 have = static_cast<qint64>(outBuf.size() - zs.avail_out);
                if (have > 0 && !sink(outBuf.data(), have)) {
                    deflateEnd(&zs);
                    return;
                }
            } while (zs.avail_out == 0);
        } while (flush != Z_FINISH);
    } catch (...) {
        deflateEnd(&zs);
        throw;
    }
    deflateEnd(&zs);
}

void Compress(const QString& source, const QString& destination) {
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

bool Compressible(const QString& source) {
    return QFile::exists(source) && !source.toUpper().contains(QLatin1String(".ZLIB"));
}

} // namespace

qint64 Lib_CompressedSize(const QString& source, qint64 limit) {
    if (!Compressible(source))
        return -1;
    qint64 size = 0;
    try {
        Compress(source, [&](const unsigned char*, qint64 n) {
            size += n;
            return size <= limit;
        });
    } catch (const std::exception& e) {
        TLog::Error(QString::asprintf("压缩文件失败，出现异常：%s", e.what()));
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
