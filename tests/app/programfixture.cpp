/*
 * Builds the two windows over a temporary database and drives them with simulated clicks and keys.
 * The database member is constructed before the windows and destroyed after them. The global Form2
 * borrows the search window that the fixture owns, so it is set once that window exists and
 * cleared when it is gone.
 */
#include "programfixture.h"

#include "field.h"
#include "query.h"
#include "stringfield.h"

#include <QtTest>

QStringList ProgramFixture::demoData()
{
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5), (2, 'Поэзия', 'Петров', 3), "
                          "(3, 'Наука', 'Сидоров', 7)")
        << QStringLiteral("INSERT INTO kng VALUES (1, 'Война и мир', 1, 120), (2, 'Анна Каренина', 1, 150), "
                          "(3, 'Евгений Онегин', 2, 120), (4, 'Мцыри', 2, 19), (5, 'Физика', 3, 300)");
    return sql;
}

ProgramFixture::ProgramFixture(const QStringList& sql)
    : m_db(sql)
{
    m_form1 = std::make_unique<TForm1>();
    m_form2 = std::make_unique<TForm2>();
    Form2 = m_form2.get();
}

ProgramFixture::~ProgramFixture()
{
    m_form2.reset();
    Form2 = nullptr;
    m_form1.reset();
}

QStringList ProgramFixture::bookTitles() const
{
    QStringList titles;
    knigi::Query* query = m_form1->Query1;
    if (!query->active())
        return titles;
    const int count = query->recordCount();
    for (int row = 0; row < count; ++row) {
        knigi::Dataset::RecordScope scope(*query, row);
        titles << m_form1->Query1Kng->displayText();
    }
    return titles;
}

QRadioButton* ProgramFixture::modeItem(const QString& text) const
{
    for (QRadioButton* item : m_form1->RadioGroup1->findChildren<QRadioButton*>())
        if (item->text() == text)
            return item;
    return nullptr;
}

void ProgramFixture::clickLink()
{
    QTest::mouseClick(m_form1->Button1, Qt::LeftButton);
}

void ProgramFixture::pickMode(const QString& text)
{
    QRadioButton* item = modeItem(text);
    // QVERIFY2 leaves only this helper: a missing button is recorded as a failure, but the calling
    // test runs on.
    QVERIFY2(item, qPrintable(text));
    // A radio button reacts only over its indicator and label, so the click lands near the left
    // edge; the centre of a wide button could miss.
    QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(6, item->height() / 2));
}

void ProgramFixture::search(const QString& entry)
{
    m_form2->Edit1->clear();
    if (!entry.isEmpty())
        QTest::keyClicks(m_form2->Edit1, entry);
    QTest::mouseClick(m_form2->Button1, Qt::LeftButton);
}
