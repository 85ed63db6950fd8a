#include "logindialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace knigi;

namespace {

// What a script saw of the login dialog while it was up.
struct Seen {
    bool found = false;
    QString title;
    QString database;
    bool modal = false;
    QString focusAtShow; // object name of the focus widget when the dialog came up
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    QString typedPassword; // the password field's text just before the last step
    QString shownPassword; // what the field displayed then
    QString lastPasswordText; // the field's text as last changed, up to its destruction
    bool leftOpen = false; // the script ended with the dialog still up
};

// Plays the steps of a user on the next login dialog that comes up, split by
// '|': "type:TEXT" types into the focus widget, "tab", "return", "escape" and
// "space" press that key on it, "click:ok" and "click:cancel" click a button,
// "close" uses the close box.
class LoginScript : public QObject {
public:
    explicit LoginScript(const QString& steps)
        : m_steps(steps.split('|', Qt::SkipEmptyParts))
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, &LoginScript::poll);
        m_timer.start();
    }

    Seen seen;

private:
    void poll()
    {
        auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || !dialog->isActiveWindow())
            return;
        m_timer.stop();
        seen.found = true;
        seen.title = dialog->windowTitle();
        seen.database = dialog->databaseName();
        seen.modal = dialog->isModal();
        if (QWidget* focus = QApplication::focusWidget())
            seen.focusAtShow = focus->objectName();
        QLineEdit* passwordEdit = dialog->passwordEdit();
        seen.echo = passwordEdit->echoMode();
        seen.lastPasswordText = passwordEdit->text();
        connect(
            passwordEdit, &QLineEdit::textChanged, this, [this](const QString& text) { seen.lastPasswordText = text; });

        for (int i = 0; i < m_steps.size(); ++i) {
            const QString& step = m_steps[i];
            if (i == m_steps.size() - 1) {
                seen.typedPassword = passwordEdit->text();
                seen.shownPassword = passwordEdit->displayText();
            }
            QWidget* focus = QApplication::focusWidget();
            if (!focus)
                focus = dialog;
            if (step.startsWith("type:"))
                QTest::keyClicks(focus, step.mid(5));
            else if (step == "tab")
                QTest::keyClick(focus, Qt::Key_Tab);
            else if (step == "return")
                QTest::keyClick(focus, Qt::Key_Return);
            else if (step == "escape")
                QTest::keyClick(focus, Qt::Key_Escape);
            else if (step == "space")
                QTest::keyClick(focus, Qt::Key_Space);
            else if (step == "click:ok")
                QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
            else if (step == "click:cancel")
                QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
            else if (step == "close")
                dialog->close();
        }
        if (dialog->isVisible()) {
            seen.leftOpen = true;
            dialog->reject();
        }
    }

    QStringList m_steps;
    QTimer m_timer;
};

} // namespace

class TestLoginDialog : public QObject {
    Q_OBJECT

private slots:
    void ask_data();
    void ask();
    void layout();
};

void TestLoginDialog::ask_data()
{
    QTest::addColumn<QString>("userIn"); // user passed to askLogin
    QTest::addColumn<QString>("passwordIn"); // password passed to askLogin
    QTest::addColumn<QString>("steps"); // what the user does, see LoginScript
    QTest::addColumn<QString>("focus"); // the field with the focus at show
    QTest::addColumn<bool>("accepted"); // askLogin's result
    QTest::addColumn<QString>("userOut");
    QTest::addColumn<QString>("passwordOut");

    const auto row = [](const char* name, const char* userIn, const char* passwordIn, const char* steps,
                         const char* focus, bool accepted, const char* userOut, const char* passwordOut) {
        QTest::newRow(name) << QString(userIn) << QString(passwordIn) << QString(steps) << QString(focus) << accepted
                            << QString(userOut) << QString(passwordOut);
    };
    row("both typed, Return", "", "", "type:alice|tab|type:s3cret|return", "userName", true, "alice", "s3cret");
    row("user given, password typed, OK", "clerk", "", "type:open sesame 1!|click:ok", "password", true, "clerk",
        "open sesame 1!");
    row("Tab from the password reaches OK", "", "", "type:bob|tab|type:x|tab|space", "userName", true, "bob", "x");
    row("user given, Escape", "clerk", "old", "type:new|escape", "password", false, "clerk", "old");
    row("both typed, Cancel", "", "old", "type:mallory|tab|type:guess|click:cancel", "userName", false, "", "old");
    row("Tab after OK reaches Cancel", "", "", "type:bob|tab|type:x|tab|tab|space", "userName", false, "", "");
    row("close box", "guest", "old", "type:guess|close", "password", false, "guest", "old");
}

void TestLoginDialog::ask()
{
    QFETCH(QString, userIn);
    QFETCH(QString, passwordIn);
    QFETCH(QString, steps);
    QFETCH(QString, focus);
    QFETCH(bool, accepted);
    QFETCH(QString, userOut);
    QFETCH(QString, passwordOut);

    QString user = userIn;
    QString password = passwordIn;
    LoginScript script(steps);
    QCOMPARE(askLogin(QStringLiteral("Склад"), user, password), accepted);

    const Seen& seen = script.seen;
    QVERIFY(seen.found);
    QVERIFY(!seen.leftOpen);
    QCOMPARE(seen.title, QStringLiteral("Database Login"));
    QCOMPARE(seen.database, QStringLiteral("Склад"));
    QVERIFY(seen.modal);
    QCOMPARE(seen.focusAtShow, focus);
    QCOMPARE(user, userOut);
    QCOMPARE(password, passwordOut);

    // The password echoes as dots and does not outlive the dialog.
    QCOMPARE(seen.echo, QLineEdit::Password);
    QVERIFY(!seen.typedPassword.isEmpty());
    QVERIFY(!seen.shownPassword.isEmpty());
    for (const QChar c : seen.typedPassword)
        QVERIFY(!seen.shownPassword.contains(c));
    QCOMPARE(seen.lastPasswordText, QString());
}

void TestLoginDialog::layout()
{
    LoginDialog dialog;
    dialog.setDatabaseName(QStringLiteral("<b>stock</b>"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    QCOMPARE(dialog.windowTitle(), QStringLiteral("Database Login"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(dialog.width() < 400 && dialog.height() < 200);

    // Each caption sits left of what it names, in rows top to bottom; the
    // database name is shown as it is, not as markup.
    QLabel* name = nullptr;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("<b>stock</b>"))
            name = label;
    }
    QVERIFY(name);
    QCOMPARE(name->textFormat(), Qt::PlainText);
    const QList<std::pair<QString, QWidget*>> captions {
        { QStringLiteral("Database:"), name },
        { QStringLiteral("User Name:"), dialog.userNameEdit() },
        { QStringLiteral("Password:"), dialog.passwordEdit() },
    };
    int lastY = -1;
    for (const auto& [text, field] : captions) {
        QLabel* caption = nullptr;
        for (QLabel* label : dialog.findChildren<QLabel*>())
            if (label->text() == text)
                caption = label;
        QVERIFY2(caption, qPrintable(text));
        QVERIFY(caption->geometry().right() < field->geometry().left());
        QVERIFY(caption->geometry().center().y() > lastY);
        QVERIFY(qAbs(caption->geometry().center().y() - field->geometry().center().y()) <= 2);
        lastY = caption->geometry().center().y();
        if (field != name)
            QCOMPARE(caption->buddy(), field);
    }

    QVERIFY(dialog.okButton());
    QVERIFY(dialog.cancelButton());
    QVERIFY(qobject_cast<QPushButton*>(dialog.okButton())->isDefault());
    QCOMPARE(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
}

QTEST_MAIN(TestLoginDialog)
#include "tst_logindialog.moc"
