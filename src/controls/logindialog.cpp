/*
 * Connects the form's fields to plain getters and setters, and wraps one run of the dialog in
 * askLogin(). That function fills in the database and user, runs the dialog, and copies the
 * entries out only when it was accepted.
 */
#include "logindialog.h"

#include "ui_logindialog.h"

#include <QPushButton>

namespace knigi {

LoginDialog::LoginDialog(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::LoginDialog>())
{
    m_ui->setupUi(this);
    // The button box orders its buttons, and their Tab order, after the
    // platform's convention; here OK always comes before Cancel.
    setTabOrder(m_ui->password, okButton());
    // Continues the chain from OK, where the call above left it.
    setTabOrder(okButton(), cancelButton());
}

LoginDialog::~LoginDialog()
{
    // The form's widgets still exist here; the base class deletes them after this body.
    clearPassword();
}

QString LoginDialog::databaseName() const
{
    return m_ui->databaseName->text();
}

void LoginDialog::setDatabaseName(const QString& name)
{
    m_ui->databaseName->setText(name);
}

QString LoginDialog::userName() const
{
    return m_ui->userName->text();
}

void LoginDialog::setUserName(const QString& name)
{
    m_ui->userName->setText(name);
}

QString LoginDialog::password() const
{
    return m_ui->password->text();
}

void LoginDialog::clearPassword()
{
    // setText() drops the undo history as well, which clear() would keep.
    m_ui->password->setText(QString());
}

QLineEdit* LoginDialog::userNameEdit() const
{
    return m_ui->userName;
}

QLineEdit* LoginDialog::passwordEdit() const
{
    return m_ui->password;
}

QAbstractButton* LoginDialog::okButton() const
{
    return m_ui->buttonBox->button(QDialogButtonBox::Ok);
}

QAbstractButton* LoginDialog::cancelButton() const
{
    return m_ui->buttonBox->button(QDialogButtonBox::Cancel);
}

void LoginDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Decided at each show, so a name must be set before it. A name of spaces counts as filled in.
    QLineEdit* first = m_ui->userName->text().isEmpty() ? m_ui->userName : m_ui->password;
    first->setFocus(Qt::OtherFocusReason);
}

bool askLogin(const QString& database, QString& user, QString& password, QWidget* parent)
{
    LoginDialog dialog(parent);
    dialog.setDatabaseName(database);
    dialog.setUserName(user);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // Copied while the dialog lives, since its destructor empties the password field on return.
    user = dialog.userName();
    password = dialog.password();
    return true;
}

} // namespace knigi
