/*
 * Drives a group of two radio items with simulated mouse and key input and with calls from code,
 * then checks the selected index and how often clicked() came. init() and cleanup() run around
 * each test and each data row, so a row starts on a fresh group with nothing selected. The rule
 * under test is that clicked() reports a change made by the user: changes from code and repeated
 * choices of the selected item stay silent.
 */
#include "radiogroup.h"

#include <QAccessible>
#include <QApplication>
#include <QRadioButton>
#include <QSignalSpy>
#include <QtTest>

using namespace knigi;

class TestRadioGroup : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firing_data();
    void firing();
    void indexFromCode();
    void layoutAndName();

private:
    QWidget* m_window = nullptr;
    RadioGroup* m_group = nullptr;
};

void TestRadioGroup::init()
{
    m_window = new QWidget;
    m_group = new RadioGroup(m_window);
    m_group->setTitle(QStringLiteral("Режим"));
    m_group->setItems({ "Edit", "Insert" });
    m_group->setGeometry(10, 10, 73, 105);
    m_window->resize(120, 140);
    m_window->show();
    // Key events need a focused item, and focus is given in the active window, so the wait below
    // must succeed before firing() can work.
    QApplication::setActiveWindow(m_window);
    QVERIFY(QTest::qWaitForWindowActive(m_window));
}

void TestRadioGroup::cleanup()
{
    delete m_window;
    m_window = nullptr;
}

void TestRadioGroup::firing_data()
{
    // -1 stands for no selection.
    QTest::addColumn<int>("start"); // itemIndex set from code first
    QTest::addColumn<QString>("action"); // what the user does
    QTest::addColumn<int>("index"); // itemIndex afterwards
    QTest::addColumn<int>("clicks"); // clicked() emitted

    QTest::newRow("click on an item, none selected") << -1 << "click 0" << 0 << 1;
    QTest::newRow("click on the other item") << 0 << "click 1" << 1 << 1;
    QTest::newRow("click on the selected item") << 1 << "click 1" << 1 << 0;
    QTest::newRow("Space on an unselected item") << 0 << "space 1" << 1 << 1;
    QTest::newRow("Space on the selected item") << 0 << "space 0" << 0 << 0;
    QTest::newRow("Down onto the next item") << 0 << "down 0" << 1 << 1;
    QTest::newRow("Up onto the first item") << 1 << "up 1" << 0 << 1;
    QTest::newRow("two clicks, two changes") << -1 << "click 1 click 0" << 0 << 2;
}

void TestRadioGroup::firing()
{
    QFETCH(int, start);
    QFETCH(QString, action);
    QFETCH(int, index);
    QFETCH(int, clicks);
    // Set before the handler is connected, so what follows counts the user's actions alone.
    m_group->setItemIndex(start);
    // Read inside the handler: the index must already be the new one when clicked() is emitted.
    QList<int> seen; // itemIndex as the handler reads it
    connect(m_group, &RadioGroup::clicked, this, [&] { seen << m_group->itemIndex(); });

    const QStringList words = action.split(' ');
    // Words go in pairs of verb and item, so "click 1 click 0" runs at i = 0 and i = 2.
    for (int i = 0; i + 1 < words.size(); i += 2) {
        QRadioButton* item = m_group->itemButton(words[i + 1].toInt());
        QVERIFY(item);
        if (words[i] == "click") {
            QTest::mouseClick(item, Qt::LeftButton);
        } else {
            // Focus alone must not select: "down 0" focuses item 0, and the key then moves on to
            // item 1.
            item->setFocus();
            QTRY_VERIFY(item->hasFocus());
            const Qt::Key key = words[i] == "space" ? Qt::Key_Space : words[i] == "down" ? Qt::Key_Down : Qt::Key_Up;
            QTest::keyClick(item, key);
        }
    }
    QCOMPARE(m_group->itemIndex(), index);
    QCOMPARE(seen.size(), clicks);
    // last() needs a list that is not empty.
    if (clicks > 0)
        QCOMPARE(seen.last(), index);
}

void TestRadioGroup::indexFromCode()
{
    QSignalSpy clicked(m_group, &RadioGroup::clicked);
    QCOMPARE(m_group->itemIndex(), -1);
    m_group->setItemIndex(1);
    QCOMPARE(m_group->itemIndex(), 1);
    m_group->setItemIndex(0);
    QCOMPARE(m_group->itemIndex(), 0);
    m_group->setItemIndex(-1);
    QCOMPARE(m_group->itemIndex(), -1);
    // Qt refuses to uncheck the checked button of an exclusive group directly, so clearing
    // deserves its own check.
    QVERIFY(!m_group->itemButton(0)->isChecked());
    m_group->setItems({ "A", "B", "C" });
    QCOMPARE(m_group->itemIndex(), -1);
    QCOMPARE(clicked.count(), 0);

    // Cleared from code, the group still takes a click on either item.
    QTest::mouseClick(m_group->itemButton(2), Qt::LeftButton);
    QCOMPARE(m_group->itemIndex(), 2);
    QCOMPARE(clicked.count(), 1);
}

void TestRadioGroup::layoutAndName()
{
    QRadioButton* first = m_group->itemButton(0);
    QRadioButton* second = m_group->itemButton(1);
    QCOMPARE(first->text(), QStringLiteral("Edit"));
    QCOMPARE(second->text(), QStringLiteral("Insert"));
    QCOMPARE(first->x(), second->x());
    QVERIFY(second->y() >= first->y() + first->height());
    QVERIFY(m_group->rect().contains(second->geometry()));

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(m_group);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Режим"));
}

QTEST_MAIN(TestRadioGroup)
#include "tst_radiogroup.moc"
