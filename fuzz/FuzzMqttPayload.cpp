// Pushed MQTT messages (printer status, job result, command) as the push channel reads them.
// Input: the topic, a line break, the payload.
#include <cstdint>

#include "domain/PrinterStatusCode.h"
#include "status/MqttStatus_T.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype nl = text.indexOf(QLatin1Char('\n'));
    TMqttMessage msg;
    msg.Topic = nl < 0 ? QStringLiteral("print/19000002AB") : text.left(nl);
    msg.Context = nl < 0 ? text : text.mid(nl + 1);
    const TMqttPayload p = TMqttStatus_T::ReadMessage(msg);
    switch (p.kind) {
    case TMqttPayload::PrinterStatus:
        (void)TMqttStatus_T::DerivedStatusCode(p.first);
        (void)Get_PrinterErrorInfo(p.first);
        break;
    case TMqttPayload::JobStatus: {
        bool numeric = false;
        const int code = p.second.toInt(&numeric);
        (void)TMqttStatus_T::JobResultText(TMqttStatus_T::StoredJobResultCode(numeric ? code : -1));
        break;
    }
    default:
        break;
    }
    return 0;
}
