#pragma once

#include "ui_firstrundialog.h"

#include <QDialog>

// The question of the first run: the program's database does not exist yet.
// "Создать пустую" and "Создать с примерами" create it with knigi-admin (an
// empty one, or one with the demo departments and books) and accept the
// dialog once knigi-admin has succeeded; when it fails, its message is shown
// and the question stays. "Отмена" rejects the dialog.
class FirstRunDialog : public QDialog {
    Q_OBJECT

public:
    // adminPath: the knigi-admin to run; databasePath: where it creates the
    // database, for the dialog to say.
    FirstRunDialog(QString adminPath, const QString& databasePath, QWidget* parent = nullptr);

private:
    void create(bool demo);

    Ui::FirstRunDialog m_ui;
    QString m_adminPath;
};
