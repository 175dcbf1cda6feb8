// Replies of the cloud service: the envelope rules, the tolerant member readers on whatever the
// data holds, the reply pretty-printer, the log masking and the service's date-times.
#include <cstdint>

#include "base/Lib_Json.h"
#include "cloud/NetPrinter.h"

namespace {

void ReadMembers(const LibJson::json& value, int depth) {
    if (depth > 8)
        return;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            (void)LibJson::IntOf(value, key.c_str(), -1);
            (void)LibJson::StrOf(value, key.c_str());
            ReadMembers(member, depth + 1);
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            ReadMembers(element, depth + 1);
    } else {
        (void)LibJson::TextOf(value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)formatJson(QStringLiteral("  "), reply);
    (void)LibJson::MaskSecrets(reply);
    (void)TNetPrinter::ParsePrintTime(reply, 0);
    if (!LibJson::EnvelopeProblem(reply).isEmpty())
        return 0;
    try {
        const LibJson::TEnvelope env = LibJson::ReadEnvelope(reply);
        ReadMembers(env.data, 0);
    } catch (const LibJson::json::exception&) {
        // Not JSON: the callers report the reply as unreadable.
    }
    return 0;
}
