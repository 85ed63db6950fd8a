/*
 * Carries out the answers of the first-run question by running knigi-admin as a child process and
 * waiting for it. The button handlers share one convention: an empty text means success and goes
 * on to accept(), while other text is shown in an error box and leaves the question open. What the
 * constructor finds at the database's path, m_fileThere, settles the wording and whether create()
 * must first move old files aside and, after a failure, try to bring them back.
 */
#include "firstrundialog.h"

#include "application.h"
#include "keptfile.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <utility>

// m_fileThere is computed from the member, since the parameter has been moved from by then; this
// relies on m_databasePath being declared before it in the class.
FirstRunDialog::FirstRunDialog(QString adminPath, QString databasePath, QWidget* parent)
    : QDialog(parent)
    , m_adminPath(std::move(adminPath))
    , m_databasePath(std::move(databasePath))
    , m_fileThere(databaseExists(m_databasePath))
{
    m_ui.setupUi(this);
    m_ui.pathLabel->setText(m_ui.pathLabel->text().arg(QDir::toNativeSeparators(m_databasePath)));
    m_ui.useButton->setVisible(m_fileThere);
    if (m_fileThere) {
        m_keptPath = keptName(m_databasePath);
        m_ui.headingLabel->setText(QStringLiteral("<b>Базы данных «Otdel» нет в списке, но её файл остался</b>"));
        m_ui.questionLabel->setText(QStringLiteral(
            "Программа хранит отделы и книги в базе данных Otdel, и её файл остался от прежней работы:"));
        m_ui.hintLabel->setText(
            QStringLiteral("Его можно открыть снова, если проверка найдёт его исправным, или начать заново — с "
                           "пустой базой или с примерами; прежний файл тогда сохранится рядом под именем %1.")
                .arg(QFileInfo(m_keptPath).fileName()));
        m_ui.useButton->setDefault(true);
        m_ui.useButton->setFocus();
    }
    connect(m_ui.useButton, &QPushButton::clicked, this, [this] { useTheFileThere(); });
    connect(m_ui.emptyButton, &QPushButton::clicked, this, [this] { create(false); });
    connect(m_ui.demoButton, &QPushButton::clicked, this, [this] { create(true); });
}

// knigi-admin creates or checks an SQLite database in moments, so the dialog
// simply waits for it; nor can the dialog be closed half-way through that way.
QString FirstRunDialog::runAdmin(const QStringList& arguments, const QProcessEnvironment& environment) const
{
    QProcess admin;
    admin.setProcessEnvironment(environment);
    admin.setProcessChannelMode(QProcess::SeparateChannels);
    // Reading standard input gives end of file at once, so a knigi-admin that asks something
    // cannot hang the blocked dialog.
    admin.setStandardInputFile(QProcess::nullDevice());
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    admin.start(m_adminPath, arguments);
    const bool finished = admin.waitForFinished(-1);
    QGuiApplication::restoreOverrideCursor();

    if (finished && admin.exitStatus() == QProcess::NormalExit && admin.exitCode() == 0)
        return {};
    // Asked first, as a process that never started has no exit status or code to go by.
    if (admin.error() == QProcess::FailedToStart)
        return QStringLiteral("Cannot start %1: %2").arg(QDir::toNativeSeparators(m_adminPath), admin.errorString());
    if (admin.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("%1 ended abnormally").arg(QDir::toNativeSeparators(m_adminPath));
    // What a check found is on its standard output, its verdict on the error
    // output.
    const QString said = (QString::fromLocal8Bit(admin.readAllStandardOutput()).trimmed() + QLatin1Char('\n')
        + QString::fromLocal8Bit(admin.readAllStandardError()).trimmed())
                             .trimmed();
    // With both outputs empty the joining newline is trimmed away too, so a silent failure falls
    // through to the exit code.
    if (!said.isEmpty())
        return said;
    return QStringLiteral("%1 ended with exit code %2")
        .arg(QDir::toNativeSeparators(m_adminPath))
        .arg(admin.exitCode());
}

void FirstRunDialog::create(bool demo)
{
    QStringList arguments { QStringLiteral("init") };
    if (demo)
        arguments << QStringLiteral("--demo");
    // A fresh start keeps the file there under a name of its own first.
    if (m_fileThere && databaseExists(m_databasePath)) {
        // Chosen anew, since the name found by the constructor may have been taken while the
        // question stood open.
        m_keptPath = keptName(m_databasePath);
        const QString failure = moveDatabase(m_databasePath, m_keptPath);
        if (!failure.isEmpty()) {
            knigi::showErrorBox(failure);
            return;
        }
    }
    const QString failure = runAdmin(arguments, QProcessEnvironment::systemEnvironment());
    if (failure.isEmpty()) {
        accept();
        return;
    }
    QString message = failure;
    // Only a place with none of the database's files takes the old ones back: a lone -wal left
    // there by the failed init is enough to keep them under m_keptPath.
    if (m_fileThere && !databaseExists(m_databasePath) && databaseExists(m_keptPath)) {
        // Nothing was made: the old file goes back where it was.
        const QString back = moveDatabase(m_keptPath, m_databasePath);
        if (!back.isEmpty())
            message += QStringLiteral("\nThe old database stays in %1").arg(QDir::toNativeSeparators(m_keptPath));
    }
    knigi::showErrorBox(message);
}

void FirstRunDialog::useTheFileThere()
{
    // The check runs over a registry of its own, so that the user's gets the
    // alias only once the file is found sound.
    QTemporaryDir trial;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), trial.path());
    const QStringList setAlias { QStringLiteral("alias"), QStringLiteral("set"), QStringLiteral("Otdel"),
        m_databasePath };
    // Without a trial folder its path is empty and nothing may run; the error text then also skips
    // the two steps below, each of which needs an empty failure.
    QString failure = trial.isValid() ? runAdmin(setAlias, environment) : trial.errorString();
    if (failure.isEmpty())
        failure = runAdmin({ QStringLiteral("check") }, environment);
    if (failure.isEmpty())
        failure = runAdmin(setAlias, QProcessEnvironment::systemEnvironment());
    if (failure.isEmpty()) {
        accept();
        return;
    }
    knigi::showErrorBox(failure);
}
