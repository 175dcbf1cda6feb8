// The job list files: any bytes must either parse into a table or be refused with NubiError;
// what the writer makes of any record text must read back as one row, and every stored
// date-time must read without harm.
#include <cstdint>
#include <cstdlib>

#include "base/NubiError.h"
#include "jobs/JobPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const JobPacket::Table table = JobPacket::Parse(bytes);
        for (const auto& row : table.rows) {
            for (auto it = row.cbegin(); it != row.cend(); ++it) {
                TDateTime dt = 0;
                if (JobPacket::ParseDateTime(it.value(), dt) &&
                    !JobPacket::ParseDateTime(JobPacket::FormatDateTime(dt), dt))
                    std::abort();
            }
        }
    } catch (const NubiError&) {
        // Refused as unreadable: the job manager sets such a file aside.
    }

    // Texts of a job come from outside (titles, service messages): a list holding them must
    // stay readable.
    const QString text = QString::fromUtf8(bytes);
    TTJobInfo job;
    job.ID = text.left(40);
    job.Title = text;
    job.result_msg = text.mid(7);
    job.PrinterSN = text.right(12);
    try {
        const JobPacket::Table back = JobPacket::Parse(JobPacket::Encode({job}));
        if (back.rows.size() != 1)
            std::abort();
    } catch (const NubiError&) {
        std::abort();
    }
    return 0;
}
