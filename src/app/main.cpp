#include "Unit1.h"
#include "Unit2.h"
#include "application.h"
#include "desktopidentity.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

int g_signalPipe[2] = { -1, -1 };

extern "C" void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM and SIGHUP (the session ending) end the run as closing the main
// window does. The handler only writes to a pipe; the loop does the rest.
void endOnTermination(QApplication& app)
{
    if (::pipe(g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        if (Form1)
            Form1->shutDown();
        else
            QCoreApplication::quit();
    });
    struct sigaction action { };
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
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
        knigi::showStartupErrorBox(error);
        return 1;
    }
    auto searchWindow = std::make_unique<TForm2>();
    Form2 = searchWindow.get();

    mainWindow->show();
    const int code = application.exec();

    searchWindow.reset();
    Form2 = nullptr;
    mainWindow.reset();
    return code;
}
