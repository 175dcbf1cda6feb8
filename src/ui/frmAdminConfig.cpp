/*
 * Builds a dialog with one check box per entry of kSwitches plus a job timeout field, and writes
 * each change to the program-folder settings file as soon as it is made. The constructor stores
 * each box next to its key in two parallel vectors (m_Boxes, m_BoxKeys), which Fill and
 * CheckBoxFor walk by index. Fill clears m_bInitOK while it loads the current values, so the
 * toggled and returnPressed handlers ignore changes the program makes itself. A write the file
 * refuses is reported through ShowError, and a box that failed to save is set back.
 */
#include "ui/frmAdminConfig.h"

#include <cstring>

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QVBoxLayout>

#include "ui/FormHelpers.h"

namespace {

// One check box: the key it writes, its label, and an optional tooltip that is null when there is
// none.
struct Switch {
    const SettingKey* key;
    const char* text;
    const char* hint;
};

const Switch kSwitches[] = {
    {&Keys::ExitOnClose, "关闭主界面后退出程序", nullptr},
    {&Keys::LocalPrint, "允许局域网打印", nullptr},
    {&Keys::PriorityUploadControl, "上传打印文件的优先使用CURL (1)", "取消则默认使用WinHttp (0)"},
    {&Keys::DropPrintFile, "支持拖放方式打印", nullptr},
    {&Keys::ShowBallonHint, "显示Ballon提示", nullptr},
    {&Keys::EnableViewPrintingQueueJob, "显示打印队列", nullptr},
    {&Keys::EnableRemoveHistoryJob, "允许删除历史任务", nullptr},
    {&Keys::EnabledQueryStatus, "使用消息推送的同时，允许同时使用查询", nullptr},
    {&Keys::SimulationForMqttNoConnect, "模拟Mqtt服务器连接不上", nullptr},
    {&Keys::SimulationForMqttMessageNoArrive, "模拟连上Mqtt服务器后，收不到任何消息", nullptr},
    {&Keys::SimulationForMqttTaskMessageNoArrive, "模拟连上Mqtt服务器后，收不到任务状态变更消息", nullptr},
};

// Compares keys by content (file, then the section and name strings), so a caller's own copy of a
// key still finds its box.
bool SameKey(const SettingKey& a, const SettingKey& b) {
    return a.file == b.file && std::strcmp(a.section, b.section) == 0 && std::strcmp(a.name, b.name) == 0;
}

} // namespace

TFormAdminConfig::TFormAdminConfig(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("测试选项"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto* group = new QGroupBox(QStringLiteral("程序目录下的配置（需管理员权限）"), this);
    auto* column = new QVBoxLayout(group);
    for (const Switch& s : kSwitches) {
        auto* box = new QCheckBox(QString::fromUtf8(s.text), group);
        if (s.hint)
            box->setToolTip(QString::fromUtf8(s.hint));
        column->addWidget(box);
        m_Boxes.push_back(box);
        m_BoxKeys.push_back(s.key);
        // The handler captures the box and the key pointer by value, not the loop variable, so
        // each box keeps its own key.
        connect(box, &QCheckBox::toggled, this, [this, box, key = s.key](bool on) {
            if (!m_bInitOK)
                return;
            if (Save(*key, on ? QStringLiteral("1") : QStringLiteral("0")))
                return;
            // The file did not change: the box shows what it holds.
            m_bInitOK = false;
            // Setting the box back fires toggled again; clearing m_bInitOK around the call stops
            // that reversal from being saved a second time.
            box->setChecked(!on);
            m_bInitOK = true;
        });
    }
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("任务超时秒数（>=30)"), group);
    m_JobTimeOut = new QLineEdit(group);
    m_JobTimeOut->setToolTip(QStringLiteral("按回车保存"));
    m_JobTimeOut->setAccessibleName(QStringLiteral("任务超时秒数"));
    m_JobTimeOut->setAccessibleDescription(QStringLiteral("按回车保存"));
    label->setBuddy(m_JobTimeOut);
    row->addWidget(label);
    row->addWidget(m_JobTimeOut, 1);
    column->addLayout(row);
    // Any text is taken as it is: the service object checks the value when it reads it.
    connect(m_JobTimeOut, &QLineEdit::returnPressed, this, [this] {
        if (m_bInitOK)
            Save(Keys::JobTimeOut, m_JobTimeOut->text());
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);

    ShowError = [this](const QString& text) {
        FormHelpers::PlainMessageBox(this, QMessageBox::Warning, QStringLiteral("提示"), text);
    };
}

QCheckBox* TFormAdminConfig::CheckBoxFor(const SettingKey& key) const {
    for (size_t i = 0; i < m_BoxKeys.size(); ++i)
        if (SameKey(*m_BoxKeys[i], key))
            return m_Boxes[i];
    return nullptr;
}

void TFormAdminConfig::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Only a show the program asks for reloads the values; a spontaneous show from the window
    // system keeps what is on screen.
    if (!e->spontaneous())
        Fill();
}

void TFormAdminConfig::Fill() {
    m_bInitOK = false;
    for (size_t i = 0; i < m_Boxes.size(); ++i)
        m_Boxes[i]->setChecked(Setting(*m_BoxKeys[i]) == QLatin1String("1"));
    m_JobTimeOut->setText(Setting(Keys::JobTimeOut));
    m_bInitOK = true;
}

bool TFormAdminConfig::Save(const SettingKey& key, const QString& value) {
    if (SaveSetting(key, value) == 0)
        return true;
    ShowError(
        QStringLiteral("无法写入程序目录下的配置文件（需管理员权限）：%1").arg(SettingFilePath(key.file)));
    return false;
}
