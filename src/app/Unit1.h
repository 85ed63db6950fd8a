#pragma once

#include "ui_Unit1.h"

#include "session.h"

#include <QMainWindow>

namespace knigi {
class DataSource;
class Field;
class IntegerField;
class Query;
class StringField;
class Table;
} // namespace knigi

// The main window: departments above with their navigator, books below,
// the link button "Связь", the mode group "Режим" and the menu.
//
// Building it opens Table1 and then Query1; an error there leaves the
// constructor. Handlers run through knigi::guarded(), so their errors are
// shown in the application's error box.
class TForm1 : public QMainWindow, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The data components, owned by the window.
    knigi::Table* Table1 = nullptr;
    knigi::Query* Query1 = nullptr;
    knigi::DataSource* DataSource1 = nullptr;
    knigi::DataSource* DataSource2 = nullptr;
    knigi::IntegerField* Query1NKng = nullptr;
    knigi::StringField* Query1Kng = nullptr;
    knigi::IntegerField* Query1NOtdel = nullptr;
    knigi::IntegerField* Query1Cena = nullptr;
    knigi::StringField* Query1Cena_Skid = nullptr;

    // The book query's texts.
    static const QString AllBooks;
    static const QString DepartmentBooks;
    static const QString PriceSearch;

    // Links the books to the current department, read-only, no mode shown.
    void Link();
    // Makes the books live, then edits or inserts as the mode group says.
    void ChooseMode();
    // Ends the run as the window's close box does, for a signal that asks
    // it to end now: a step's wait for a lock or for a statement still
    // running ends at once, and a pending record that cannot be posted is
    // said on stderr, as no box may wait for an answer; the loop ends
    // either way. Not called inside a step's wait (StepWait::afterWaits).
    void shutDown();

    void Query1Cena_SkidGetText(knigi::Field* Sender, QString& Text, bool DisplayText);
    void Find1Click();
    void Exit1Click();
    void RadioGroup1Click();
    void Button1Click();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Posts what the user changed in either list, or drops an untouched
    // record. False when a post failed; its error has been shown.
    bool postPendingRecords();
    void destroyDataComponents();
    // The mode group offers "Edit" and "Insert" only when the database grants
    // that write on the books; while the books are closed, what is granted is
    // not known and a pick says what fails.
    void showModesGranted();

    // Outlives the data components, which destroyDataComponents() ends.
    knigi::Session m_session;
    QSize m_outerSize;
    bool m_placed = false;
};

extern TForm1* Form1;
