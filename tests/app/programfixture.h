#pragma once

#include "Unit1.h"
#include "Unit2.h"
#include "tempdatabase.h"

#include <QRadioButton>
#include <QStringList>

#include <memory>

// The program's two windows over a database of their own, built as main()
// builds them: the main window first (which opens both datasets), then the
// hidden search window.
class ProgramFixture {
public:
    // Three departments; books priced 120 in departments 1 and 2.
    static QStringList demoData();

    explicit ProgramFixture(const QStringList& sql = demoData());
    ~ProgramFixture();

    TForm1& form1() { return *m_form1; }
    TForm2& form2() { return *m_form2; }
    TempDatabase& db() { return m_db; }

    // The titles of the book list from first to last row.
    QStringList bookTitles() const;
    QRadioButton* modeItem(const QString& text) const;

    // The user's actions, through mouse and keyboard.
    void clickLink();
    void pickMode(const QString& text);
    void search(const QString& entry);

private:
    TempDatabase m_db;
    std::unique_ptr<TForm1> m_form1;
    std::unique_ptr<TForm2> m_form2;
};
