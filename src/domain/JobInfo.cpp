/*
 * Turns job status codes into user texts, sorts them into final and dispatchable sets, and names
 * printer network types. The texts come from one table that covers -22..13 and is indexed by
 * status + 22. Codes 14..98 all fall back to one shared text, and 99 has a text of its own.
 */
#include "domain/JobInfo.h"

namespace {

// Indexed by status + 22; 14 .. 98 share one text.
const char* const kStatusTexts[] = {
    "任务终止，原因未知",             // -22
    "超时未完成传输或打印",           // -21
    "网络错误，任务终止",             // -20
    "打印机状态不可用，任务终止",     // -19
    "打印失败，服务器返回错误",       // -18
    "正在接收本地数据",               // -17
    "程序内部错误",                   // -16
    "正在等待数据上传",               // -15
    "任务已暂停",                     // -14
    "任务已被取消",                   // -13
    "不能传输超过大小限制的打印内容", // -12
    "打印机不存在",                   // -11
    "打印机状态错误",                 // -10
    "正在上传",                       // -9
    "建立连接错误",                   // -8
    "正在传输数据",                   // -7
    "传输过程中出现错误",             // -6
    "数据传输完成",                   // -5
    "发起上传失败",                   // -4
    "重试多次传输失败",               // -3
    "发起打印后查询状态失败",         // -2
    "任务已上传，等待打印",           // -1
    "已发送任务，请等待打印",         // 0
    "任务已完成",                     // 1
    "打印机下载数据失败",             // 2
    "超时未打印",                     // 3
    "打印失败,解绑清理",              // 4
    "保留",                           // 5
    "打印过程开盖",                   // 6
    "打印过程缺纸",                   // 7
    "推送时打印机掉线",               // 8
    "推送时打印机开盖",               // 9
    "推送时打印机缺纸",               // 10
    "推送时打印机未注册",             // 11
    "推送时未找到打印机可用状态",     // 12
    "用户取消任务",                   // 13
};
constexpr int kNamedCount = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);

} // namespace

QString JobStatusText(int status) {
    // The range check comes first, so the index below is never negative. For example, -23 and 100
    // both give an empty text.
    if (status < -22 || status > 99)
        return {};
    if (status == 99)
        return QStringLiteral("未知错误");
    // For example, status 13 gives index 35, the last of the 36 entries. Status 14 gives index 36,
    // and 98 gives index 120; both fall through to the shared text.
    const int index = status + 22;
    if (index >= kNamedCount)
        return QStringLiteral("错误");
    return QString::fromUtf8(kStatusTexts[index]);
}

// The final set is -22..-18, -16, -12, -2 and every code from 1 to 99. Codes such as -13, -1 and 0
// are not in it, so those jobs stay in the working list.
bool IsFinalJobStatus(int status) {
    return (status >= -22 && status <= -18) || status == -16 || status == -12 || status == -2 ||
           (status >= 1 && status <= 99);
}

bool IsDispatchableJobStatus(int status) {
    // Only these three statuses let a transfer start; any other code is refused, including codes
    // outside the enum.
    return status == -15 || status == -10 || status == -4;
}

QString PrinterNetTypeText(int netType) {
    switch (netType) {
    case pntCloud:
        return QStringLiteral("云");
    case pntLan:
        return QStringLiteral("局域网");
    case pntInternet:
        return QStringLiteral("互联网");
    // Any value other than the three network types gives an empty text.
    default:
        return {};
    }
}
