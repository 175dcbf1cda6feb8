/*
 * Texts for the printer status codes the cloud service reports, the set of codes that still allow
 * printing, and a text built from a comma-separated list of codes. Codes -1..99 are read from a
 * dense table indexed by code + 1. Only 137, 138 and 302 have texts above that range; every other
 * code has none. Get_PrinterErrorInfo looks each item up through PrinterStatusText, skips the
 * paper-kind codes and marks codes without a text as unknown.
 */
#include "domain/PrinterStatusCode.h"

#include <QStringList>

namespace {

// Texts of -1..99, indexed by code + 1.
const char* const kTexts[101] = {
    "未知",                      // -1
    "不存在",                    // 0
    "正常",                      // 1
    "缺纸",                      // 2
    "故障或开盖",                // 3
    "离线",                      // 4
    "选择纸张错误",              // 5
    "不属于此应用id",            // 6
    "未绑定",                    // 7
    "已绑定到其他商户",          // 8
    "卡纸",                      // 9
    "其他异常",                  // 10
    "其他异常",                  // 11
    "其他异常",                  // 12
    "其他异常",                  // 13
    "新机导墨,请按\"确认\"键",   // 14
    "喷墨头补墨失败",            // 15
    "纸将用完",                  // 16
    "导墨中",                    // 17
    "喷墨头清洗中",              // 18
    "更换喷墨头,请按\"确认\"键", // 19
    "设备维护中",                // 20
    "更换墨盒,请按\"确认\"键",   // 21
    "设备维护中",                // 22
    "喷头补墨中",                // 23
    "硬件故障，请返修",          // 24
    "未知异常",                  // 25
    "未知异常",                  // 26
    "未知异常",                  // 27
    "未知异常",                  // 28
    "未知异常",                  // 29
    "未知异常",                  // 30
    "未知异常",                  // 31
    "请安装使用原装墨盒",        // 32
    "未安装黑色墨盒",            // 33
    "缺墨",                      // 34
    "打印机温度过低",            // 35
    "请更换使用原装墨盒",        // 36
    "上纸仓缺纸",                // 37
    "缺黑墨",                    // 38
    "废墨盒满",                  // 39
    "未知异常",                  // 40
    "打印机需深度清洗",          // 41
    "开机异常,请重启打印机",     // 42
    "请安装喷头",                // 43
    "未知异常",                  // 44
    "设备维护中",                // 45
    "未知异常",                  // 46
    "缺红墨",                    // 47
    "请安装使用原装墨盒",        // 48
    "未安装红色墨盒",            // 49
    "请更换使用原装墨盒",        // 50
    "打印机状态错误",            // 51
    "正在打印",                  // 52
    "未知异常",                  // 53
    "未知异常",                  // 54
    "未知异常",                  // 55
    "未知异常",                  // 56
    "未知异常",                  // 57
    "未知异常",                  // 58
    "未知异常",                  // 59
    "未知异常",                  // 60
    "未知异常",                  // 61
    "未知异常",                  // 62
    "A4",                        // 63
    "A5",                        // 64
    "凭证纸",                    // 65
    "财税纸",                    // 66
    "上纸失败",                  // 67
    "纸张类型不匹配",            // 68
    "未知异常",                  // 69
    "环境温度异常",              // 70
    "走纸电机堵塞",              // 71
    "打印机取消打印任务",        // 72
    "A4",                        // 73
    "A5",                        // 74
    "凭证纸",                    // 75
    "财税纸",                    // 76
    "下纸仓缺纸",                // 77
    "下纸仓纸将尽",              // 78
    "喷头短路",                  // 79
    "无青色墨水",                // 80
    "无红色墨水",                // 81
    "无黄色墨水",                // 82
    "未知异常",                  // 83
    "未知异常",                  // 84
    "无青色墨盒",                // 85
    "无红色墨盒",                // 86
    "无黄色墨盒",                // 87
    "未知异常",                  // 88
    "未知异常",                  // 89
    "无彩色喷头",                // 90
    "无黑色喷头",                // 91
    "字车电机堵转",              // 92
    "青色墨盒计数超",            // 93
    "红色墨盒计数超",            // 94
    "黄色墨盒计数超",            // 95
    "黑色墨盒计数超",            // 96
    "彩色喷头温度高",            // 97
    "黑色喷头温度高",            // 98
    "打印机异常",                // 99
};

// The paper-kind codes, whose table texts are paper names such as A4 and A5. Get_PrinterErrorInfo
// leaves them out of its joined text.
bool IsPaperKind(int code) {
    return (code >= 63 && code <= 66) || (code >= 73 && code <= 76);
}

} // namespace

QString PrinterStatusText(int code) {
    // The bound check keeps the index within the table's 101 entries. For example, code -1 reads
    // entry 0 and code 99 reads entry 100.
    if (code >= -1 && code <= 99)
        return QString::fromUtf8(kTexts[code + 1]);
    // Codes below -1 or above 99 go through this switch. Any code not listed, for example -2 or
    // 100, gives an empty text, and Get_PrinterErrorInfo reports such a code as unknown.
    switch (code) {
    case 137:
        return QStringLiteral("设备升级中");
    case 138:
        return QStringLiteral("打印机升级错误");
    case 302:
        return QStringLiteral("打印机其他故障");
    default:
        return {};
    }
}

// Only the codes listed here allow printing. They include 1, some warnings, 52, the paper-kind
// codes and 72, 77 and 78. Every other code blocks the cloud path, including codes that have no
// text.
bool PrinterStatus_EnabledPrint(int code) {
    switch (code) {
    case 1:
    case 16:
    case 37:
    case 52:
    case 63:
    case 64:
    case 65:
    case 66:
    case 72:
    case 73:
    case 74:
    case 75:
    case 76:
    case 77:
    case 78:
        return true;
    default:
        return false;
    }
}

QString Get_PrinterErrorInfo(const QString& codes) {
    QString result;
    // Splitting keeps empty items from ",," or a trailing comma, and these are skipped. An item
    // made only of spaces is not empty; it fails to parse after trimming and so becomes 999.
    const QStringList items = codes.split(QLatin1Char(','));
    for (const QString& item : items) {
        if (item.isEmpty())
            continue;
        bool ok = false;
        int code = item.trimmed().toInt(&ok);
        // An item that is not a number becomes 999, which has no text, so it is named as unknown
        // code 999.
        if (!ok)
            code = 999;
        // Paper-kind codes are dropped before the lookup. For example, "1,63" gives only the text
        // of code 1.
        if (IsPaperKind(code))
            continue;
        const QString text = PrinterStatusText(code);
        if (!text.isEmpty())
            result += text + QLatin1Char(';');
        else
            result += QStringLiteral("未知的错误代码（") + QString::number(code) + QStringLiteral("）;");
    }
    // Every entry, unknown codes included, ends in ';'. Removing the last one leaves separators
    // only between entries. Input made only of empty or paper-kind items gives an empty string.
    if (result.endsWith(QLatin1Char(';')))
        result.chop(1);
    return result;
}
