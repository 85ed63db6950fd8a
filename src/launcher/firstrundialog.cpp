#include "firstrundialog.h"

#include "application.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>

#include <utility>

FirstRunDialog::FirstRunDialog(QString adminPath, const QString& databasePath, QWidget* parent)
    : QDialog(parent)
    , m_adminPath(std::move(adminPath))
{
    m_ui.setupUi(this);
    m_ui.pathLabel->setText(m_ui.pathLabel->text().arg(QDir::toNativeSeparators(databasePath)));
    connect(m_ui.emptyButton, &QPushButton::clicked, this, [this] { create(false); });
    connect(m_ui.demoButton, &QPushButton::clicked, this, [this] { create(true); });
}

// knigi-admin creates an SQLite database in moments, so the dialog simply
// waits for it; nor can the dialog be closed half-way through that way.
void FirstRunDialog::create(bool demo)
{
    QStringList arguments { QStringLiteral("init") };
    if (demo)
        arguments << QStringLiteral("--demo");

    QProcess admin;
    admin.setProcessChannelMode(QProcess::SeparateChannels);
    admin.setStandardInputFile(QProcess::nullDevice());
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    admin.start(m_adminPath, arguments);
    const bool finished = admin.waitForFinished(-1);
    QGuiApplication::restoreOverrideCursor();

    if (finished && admin.exitStatus() == QProcess::NormalExit && admin.exitCode() == 0) {
        accept();
        return;
    }
    QString message;
    if (admin.error() == QProcess::FailedToStart)
        message = QStringLiteral("Cannot start %1: %2").arg(QDir::toNativeSeparators(m_adminPath), admin.errorString());
    else if (admin.exitStatus() == QProcess::CrashExit)
        message = QStringLiteral("%1 ended abnormally").arg(QDir::toNativeSeparators(m_adminPath));
    else
        message = QString::fromLocal8Bit(admin.readAllStandardError()).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("%1 ended with exit code %2")
                      .arg(QDir::toNativeSeparators(m_adminPath))
                      .arg(admin.exitCode());
    knigi::showErrorBox(message);
}
