/*
 * Builds the texts of the program's message boxes and shows them modally. The functions that
 * return strings open no window; the box functions call them before exec(). Errors at run time and
 * errors that end the start-up have separate boxes with their own caption and wording, but both
 * take an exception's message from the same helper.
 */
#include "application.h"

#include "exception.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace knigi {

// The cut is at the first dot, so KNIGI.x64.exe gives Knigi, and a name that starts with a dot
// gives an empty title.
QString applicationTitle(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

QString applicationTitle()
{
    return applicationTitle(QCoreApplication::applicationFilePath());
}

QString errorBoxText(const QString& message)
{
    // The empty test comes first because back() needs a character to return.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

// The address is printed as its low 32 bits in eight upper-case hex digits: 0x401a2b shows as
// 00401A2B.
QString startupErrorText(const char* className, const QString& module, quintptr address, const QString& message)
{
    QString text = QStringLiteral("Exception %1 in module %2 at %3.\n%4")
                       .arg(QString::fromLatin1(className), module,
                           QStringLiteral("%1").arg(quint32(address), 8, 16, QLatin1Char('0')).toUpper(), message);
    if (!message.isEmpty() && !message.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

namespace {

// The cast needs the object itself, so callers pass the error by reference; a copy as
// std::exception would lose the message.
QString messageOf(const std::exception& error)
{
    if (const auto* known = dynamic_cast<const Exception*>(&error))
        return known->message();
    return QString::fromLocal8Bit(error.what());
}

} // namespace

void showErrorBox(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(), errorBoxText(message), QMessageBox::Ok,
        QApplication::activeWindow());
    box.exec();
}

void showErrorBox(const std::exception& error)
{
    showErrorBox(messageOf(error));
}

bool confirmDelete()
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), QStringLiteral("Delete record?"),
        QMessageBox::Ok | QMessageBox::Cancel, QApplication::activeWindow());
    // The words are fixed, whatever translations the toolkit has loaded.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

// An error that is not an Exception carries no class name or address, so it is reported as
// Exception at 00000000.
void showStartupErrorBox(const std::exception& error)
{
    const auto* known = dynamic_cast<const Exception*>(&error);
    const QString module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString text = startupErrorText(
        known ? known->className() : "Exception", module, known ? known->codeAddress() : 0, messageOf(error));
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace knigi
