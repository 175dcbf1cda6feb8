/*
 * Maps LAN status codes to texts and decides LAN reachability from a printer record.
 */
#include "domain/PrinterInfo.h"

QString LanStatusText(int code) {
    static const char* const kTexts[] = {"不在当前局域网", "不存在",     "正常",
                                         "忙碌",           "开盖或缺纸", "未知错误"};
    // Codes outside -1..4 are turned into 4, so the index stays within 0..5.
    if (code < -1 || code > 4)
        code = 4;
    return QString::fromUtf8(kTexts[code + 1]);
}

bool LanReachable(const TTPrinterInfo& p) {
    return p.StatusCode2 == 1 && !p.IP.isEmpty();
}
