#pragma once

#include <QString>

#include <exception>
#include <utility>

class QWidget;

namespace knigi {

class Exception;

// The application's title: the executable's file name without its folder,
// cut at its first ".", the first character kept and the rest lower-cased.
QString applicationTitle(const QString& executablePath);
// The title of the running program.
QString applicationTitle();

// The text of the error box: the message with "." appended when it is not
// empty and its last character sorts after "." (a letter or digit gets the
// period; one ending in an apostrophe, "." or ")" does not).
QString errorBoxText(const QString& message);

// The start-up error box's text: "Exception <class> in module <module> at
// <address>.\n<message>", with "." appended when the message is not empty and
// does not end with ".".
QString startupErrorText(const char* className, const QString& module, quintptr address, const QString& message);

// Shows the application's error box (caption the application title, a stop
// icon, OK) and returns when the user closes it.
void showErrorBox(const QString& message);
// Shows "Application Error" for an error that ended the start-up.
void showStartupErrorBox(const std::exception& error);

void showErrorBox(const std::exception& error);

// Asks the user to confirm a delete: a modal box with the caption "Confirm",
// a question icon, "Delete record?" and the buttons "OK" (default) and
// "Cancel". True only for OK; Cancel, Esc and the close box answer false.
bool confirmDelete();

// Runs program code from a Qt slot or event handler: an error is shown in the
// application's error box and the handler returns; nothing unwinds into Qt.
// Returns false when an error was shown.
template <class Handler> bool guarded(Handler&& handler) noexcept
{
    try {
        std::forward<Handler>(handler)();
        return true;
    } catch (const std::exception& error) {
        showErrorBox(error);
    } catch (...) {
        showErrorBox(QStringLiteral("Unknown error"));
    }
    return false;
}

} // namespace knigi
