#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class QAbstractButton;
class QLineEdit;

namespace knigi {

namespace Ui {
class LoginDialog;
}

// The prompt for a user name and password that opening a database on a
// server shows when the server asks for them. Titled "Database Login", it
// shows the database (alias) name, a "User Name:" field and a "Password:"
// field that echoes as dots, and OK (the default button, also Return) and
// Cancel (also Esc and the close box). The dialog is modal and of a fixed
// size; Tab goes user name, password, OK, Cancel.
//
// At show the focus is in the password field when a user name is already
// filled in, else in the user name field. The password field is emptied,
// with its undo history, when the dialog is destroyed; nothing here logs or
// stores the password anywhere else.
class LoginDialog : public QDialog {
    Q_OBJECT
public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    QString databaseName() const;
    void setDatabaseName(const QString& name);

    QString userName() const;
    void setUserName(const QString& name);

    QString password() const;
    // Empties the password field, its undo history included.
    void clearPassword();

    QLineEdit* userNameEdit() const;
    QLineEdit* passwordEdit() const;
    QAbstractButton* okButton() const;
    QAbstractButton* cancelButton() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<Ui::LoginDialog> m_ui;
};

// Shows a LoginDialog for database modally, with user filled in. On OK
// stores the entered user name and password in user and password and returns
// true; on Cancel, Esc or the close box returns false and leaves both as they
// were.
bool askLogin(const QString& database, QString& user, QString& password, QWidget* parent = nullptr);

} // namespace knigi
