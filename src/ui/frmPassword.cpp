/*
 * Runs the administration login dialog and keeps the time window during which a successful login
 * need not be repeated. PassGate opens the dialog only when login_time is older than the scaled 30
 * minutes. OnOk checks the entry with Matches, then either stamps login_time and accepts, or
 * rejects. Every reject, a wrong entry included, goes through Forget, which clears the field and
 * moves login_time a day back, so the next PassGate asks again.
 */
#include "ui/frmPassword.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "base/Config.h"

using namespace std::chrono_literals;

namespace {

// kLoginForgotten only has to lie well outside the 30-minute window; setting login_time that far
// back marks the entry as forgotten.
constexpr auto kLoginValid = 30min;
constexpr auto kLoginForgotten = 24h;

// Equal digests of equal texts; comparing digests byte by byte without an early exit keeps the
// time the same wherever the texts differ, and hides the expected length.
bool SameText(const QString& a, const QString& b) {
    const QByteArray da = QCryptographicHash::hash(a.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray db = QCryptographicHash::hash(b.toUtf8(), QCryptographicHash::Sha256);
    // diff gathers the XOR of every byte pair, so it is zero only when all 32 bytes of the two
    // SHA-256 digests agree.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < da.size(); ++i)
        diff |= static_cast<unsigned char>(da[i] ^ db[i]);
    return diff == 0;
}

} // namespace

TForm_Password::TForm_Password(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("输入密码"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    m_Account = new QComboBox(this);
    m_Account->setEditable(true);
    m_Account->addItem(QStringLiteral("Admin"));
    m_Account->setEditText(QStringLiteral("Admin"));
    m_Account->setAccessibleName(QStringLiteral("账号"));
    m_Account->lineEdit()->setAccessibleName(QStringLiteral("账号"));
    m_Password = new QLineEdit(this);
    m_Password->setEchoMode(QLineEdit::Password);
    m_Password->setAccessibleName(QStringLiteral("密码"));
    auto* accountLabel = new QLabel(QStringLiteral("账号： "), this);
    accountLabel->setBuddy(m_Account);
    auto* passwordLabel = new QLabel(QStringLiteral("密码： "), this);
    passwordLabel->setBuddy(m_Password);

    auto* buttons = new QDialogButtonBox(this);
    m_Ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    m_Cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    m_Ok->setDefault(true); // Enter in the password field
    connect(m_Ok, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(m_Cancel, &QPushButton::clicked, this, [this] { reject(); });

    auto* form = new QFormLayout;
    form->addRow(accountLabel, m_Account);
    form->addRow(passwordLabel, m_Password);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    setMinimumWidth(300);

    // The dialog starts as if the entry were forgotten, so the first PassGate after launch asks.
    login_time = Now() - kLoginForgotten;
}

bool TForm_Password::RecentlyEntered() const {
    // The comparison is strict: an entry exactly at the scaled 30-minute limit makes PassGate ask
    // again.
    return Now() - login_time < Timing::Scaled(kLoginValid);
}

bool TForm_Password::PassGate() {
    // Short-circuit: exec is not called while a recent entry holds. exec gives Accepted only
    // through OnOk's accept.
    return RecentlyEntered() || exec() == Accepted;
}

bool TForm_Password::Matches(const QString& account, const QString& password) {
    const QString expectedAccount = Setting(Keys::AdminAccount);
    const QString expectedPassword = Setting(Keys::AdminPassword);
    // With either setting empty, configured is false and the result is false whatever is typed, so
    // an empty entry never matches an empty setting.
    const bool configured = !expectedAccount.isEmpty() && !expectedPassword.isEmpty();
    // Both comparisons always run.
    const bool accountOk = SameText(account, expectedAccount);
    const bool passwordOk = SameText(password, expectedPassword);
    // Both digests are already computed, and & joins the three flags without branching on which
    // one failed.
    return configured & accountOk & passwordOk;
}

void TForm_Password::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // A show by the window system keeps the field. Only a show by the program clears the password
    // and puts the focus on it.
    if (e->spontaneous())
        return;
    m_Password->clear();
    m_Password->setFocus();
}

void TForm_Password::OnOk() {
    const bool ok = Matches(m_Account->currentText(), m_Password->text());
    // The typed password is cleared before either outcome, so it never stays in the field.
    m_Password->clear();
    if (!ok) {
        reject();
        return;
    }
    // The stamp comes before accept, so PassGate's exec() == Accepted and a following
    // RecentlyEntered both see the new entry.
    login_time = Now();
    accept();
}

void TForm_Password::reject() {
    // Cancel, Escape, closing and a wrong entry all come here. Each one ends any recent-login
    // window as well, not only this attempt.
    Forget();
    QDialog::reject();
}

void TForm_Password::Forget() {
    m_Password->clear();
    login_time = Now() - kLoginForgotten;
}
