#include "Unit1.h"
#include "Unit2.h"
#include "application.h"
#include "desktopidentity.h"
#include "findbox.h"
#include "historywindow.h"
#include "stepwait.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

int g_signalPipe[2] = { -1, -1 };
// A signal asked the run to end; start-up ends it then too.
bool g_terminated = false;

extern "C" void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// The end of the run that a signal asked for. Inside the wait of a step
// (the event loop runs inside it) no other step may start, and the end posts
// the records being edited: the wait ends as its Cancel would, and the run
// ends once the step has returned.
void endTheRun(QApplication* app)
{
    if (knigi::StepWait::isActive()) {
        knigi::StepWait::cancelAll();
        knigi::StepWait::afterWaits(app, [app] { endTheRun(app); });
        return;
    }
    if (Form1)
        Form1->shutDown();
    else
        QCoreApplication::quit();
}

// SIGTERM and SIGHUP (the session ending) end the run as closing the main
// window does, at any time, start-up included. The handler only writes to a
// pipe; the loop does the rest: the loop of the application, or that of a
// step's wait.
void endOnTermination(QApplication& app)
{
    if (::pipe(g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        g_terminated = true;
        endTheRun(&app);
    });
    struct sigaction action { };
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// What Qt says while it connects to the display, kept back: when the
// connection fails, Qt's own lines (a warning and an abort that advises
// reinstalling) give way to one line that names the display, and the run
// ends with 1; when it succeeds, they are said after all.
struct HeldMessage {
    QtMsgType type;
    const char* file; // the context's strings are static ones
    int line;
    const char* function;
    const char* category;
    QString text;
};
QtMessageHandler g_qtHandler = nullptr;
QList<HeldMessage>* g_held = nullptr;

QString missingDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return QStringLiteral("cannot start the display platform \"%1\"").arg(QString::fromLocal8Bit(platform));
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return QStringLiteral("no X display to open: DISPLAY is not set");
    return QStringLiteral("cannot open the X display \"%1\" (DISPLAY)").arg(QString::fromLocal8Bit(display));
}

void holdBack(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "knigi: %s\n", qPrintable(missingDisplay()));
        std::fflush(stderr);
        ::_exit(1);
    }
    g_held->append({ type, context.file, context.line, context.function, context.category, text });
}

// Makes the application, which connects to the display.
void connectToDisplay(std::optional<QApplication>& application, int& argc, char* argv[])
{
    QList<HeldMessage> held;
    g_held = &held;
    g_qtHandler = qInstallMessageHandler(holdBack);
    application.emplace(argc, argv);
    qInstallMessageHandler(g_qtHandler);
    g_held = nullptr;
    for (const HeldMessage& m : held)
        qt_message_output(m.type, QMessageLogContext(m.file, m.line, m.function, m.category), m.text);
}

} // namespace

int main(int argc, char* argv[])
{
    std::optional<QApplication> connected;
    connectToDisplay(connected, argc, argv);
    QApplication& application = *connected;
    knigi::setDesktopIdentity();
    // The search window may still be shown when the main window closes; the
    // main window alone decides when the run ends.
    application.setQuitOnLastWindowClosed(false);
    endOnTermination(application);

    std::unique_ptr<TForm1> mainWindow;
    try {
        mainWindow = std::make_unique<TForm1>();
    } catch (const std::exception& error) {
        Form1 = nullptr;
        // A start-up that a signal cut short ends as the run would have.
        if (g_terminated)
            return 0;
        knigi::showStartupErrorBox(error);
        return 1;
    }
    // Ended by a signal during the start, with nothing typed to post yet.
    if (g_terminated)
        return 0;
    auto searchWindow = std::make_unique<TForm2>();
    Form2 = searchWindow.get();
    auto findBox = std::make_unique<knigi::FindBox>();
    auto historyWindow = std::make_unique<HistoryWindow>();
    historyWindow->attach(mainWindow.get());

    mainWindow->show();
    const int code = application.exec();

    historyWindow.reset();
    findBox.reset();
    searchWindow.reset();
    Form2 = nullptr;
    mainWindow.reset();
    return code;
}
