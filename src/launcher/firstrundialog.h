#pragma once

#include "ui_firstrundialog.h"

#include <QDialog>
#include <QProcessEnvironment>

// The question of the first run: the program's database has no alias yet.
// "Создать пустую" and "Создать с примерами" create it with knigi-admin (an
// empty one, or one with the demo departments and books) and accept the
// dialog once knigi-admin has succeeded; when it fails, its message is shown
// and the question stays. "Отмена" rejects the dialog.
//
// When the database's file is there already (its alias was removed, the
// file stayed), the dialog says so and offers "Открыть этот файл", which
// gives the file its alias again once knigi-admin check finds it sound; the
// two others then start afresh, the old file kept under a new name
// (keptName()) and never replaced.
class FirstRunDialog : public QDialog {
    Q_OBJECT

public:
    // adminPath: the knigi-admin to run; databasePath: where it creates the
    // database, for the dialog to say.
    FirstRunDialog(QString adminPath, QString databasePath, QWidget* parent = nullptr);

    // True when the dialog offers the file that is there.
    bool offersTheFileThere() const { return m_fileThere; }
    // Where the file there would be kept on a fresh start.
    const QString& keptPath() const { return m_keptPath; }

private:
    void create(bool demo);
    void useTheFileThere();
    // Runs knigi-admin with the environment given; empty when it succeeded,
    // else what it said (or why it did not run).
    QString runAdmin(const QStringList& arguments, const QProcessEnvironment& environment) const;

    Ui::FirstRunDialog m_ui;
    QString m_adminPath;
    QString m_databasePath;
    bool m_fileThere = false;
    QString m_keptPath;
};
