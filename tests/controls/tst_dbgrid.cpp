#include "datasetmodel.h"
#include "dbgrid.h"
#include "exception.h"
#include "gridfixture.h"
#include "messageboxwatcher.h"
#include "rolewrites.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QWheelEvent>
#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>

using namespace knigi;

namespace {

const QStringList kDepartmentColumns { "NOtdel", "Otdel", "Boss", "KolStd" };
const QStringList kBookColumns { "NKng", "Kng", "NOtdel", "Cena", "Cena_Skid" };

enum class Source { Departments, ReadOnlyBooks, LiveBooks };

// A figure of /proc/self/status, in kB ("VmRSS", "VmHWM").
qint64 statusKilobytes(const char* name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Makes the peak resident size (VmHWM) the present one.
bool resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Counts the paint events a widget gets.
struct PaintCounter : QObject {
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
    int count = 0;
};

} // namespace

Q_DECLARE_METATYPE(Source)

class TestDbGrid : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void init() { m_boxes = std::make_unique<MessageBoxWatcher>(); }
    void cleanup() { m_boxes.reset(); }

    void modelStaysConsistent();
    void cellTextsAndHeaders();
    void cellsPaintAsTheStyleDoes();
    void columnWidths_data();
    void columnWidths();
    void columnsResizeAndMoveByMouse();
    void missingFieldColumn();
    void fieldsBoundAgainAtOpen();
    void scrollBarIsThePlaceInTheList();
    void componentsGoFirst();
    void currentCellFollowsRecord();
    void editingRules_data();
    void editingRules();
    void editorTriggers_data();
    void editorTriggers();
    void integerCell_data();
    void integerCell();
    void stringCellLimit();
    void longTextCostsWhatTheCellShows_data();
    void longTextCostsWhatTheCellShows();
    void undecodableTextPosts_data();
    void undecodableTextPosts();
    void rowChangePosts_data();
    void rowChangePosts();
    void failedPostKeepsEditing();
    void downAppendsAtEnd();
    void insertKeyInsertsInFront();
    void editingKeysFollowTheRights_data();
    void editingKeysFollowTheRights();
    void ctrlDeleteConfirms_data();
    void ctrlDeleteConfirms();
    void escapeUndoesCellThenRecord();
    void tabMovesBetweenColumns();
    void focusLossDropsUntouchedRecord_data();
    void focusLossDropsUntouchedRecord();

private:
    std::unique_ptr<MessageBoxWatcher> m_boxes;
};

// Every structural change the dataset makes reaches the views as a
// consistent sequence of model signals.
void TestDbGrid::modelStaysConsistent()
{
    TempDatabase db(sampleDatabase(300));
    Table table;
    openDepartments(table, db);
    DataSource source;
    source.setDataSet(&table);
    DatasetModel model;
    model.setColumnFields({ "NOtdel", "Otdel", "Nope", "KolStd" });
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

    model.setDataSource(&source);
    // A view gives the model room for 20 rows: it shows those around the
    // current record, never the whole table.
    model.setCapacity(20);
    table.moveTo(200);
    QCOMPARE(model.rowCount(), 20);
    QCOMPARE(model.top(), 181);
    QCOMPARE(model.currentRow(), 19);
    QCOMPARE(model.index(19, 0).data().toString(), QStringLiteral("201"));
    table.edit();
    table.fieldByName("Boss")->setAsString("Changed");
    table.post();
    table.insert();
    QCOMPARE(model.rowCount(), 20);
    QCOMPARE(model.currentRow(), 19);
    QCOMPARE(model.index(19, 0).data().toString(), QString());
    table.cancel();
    table.append();
    table.fieldByName("NOtdel")->setAsString("1000");
    table.post();
    QCOMPARE(model.length(), 301);
    QCOMPARE(model.recordOf(model.currentRow()), table.recNo());
    // Writing a cell moves to its record and edits it there.
    QVERIFY(model.setData(model.index(5, 3), "77"));
    QCOMPARE(table.recNo(), model.top() + 5);
    QCOMPARE(table.state(), DataSetState::Edit);
    QCOMPARE(model.index(5, 3).data().toString(), QStringLiteral("77"));
    QVERIFY(!model.setData(model.index(5, 2), "no field"));
    QVERIFY(!model.setData(model.index(5, 3), "x"));
    // A server names its columns in lower case.
    QCOMPARE(
        m_boxes->texts().join('\n').toLower(), QStringLiteral("'x' is not a valid integer value for field 'kolstd'"));
    m_boxes->clear();
    table.post();
    table.first();
    QCOMPARE(model.top(), 0);
    table.remove();
    table.refresh();
    QCOMPARE(model.rowCount(), 20);
    table.close();
    QCOMPARE(model.rowCount(), 0);
    table.open();
    QCOMPARE(model.rowCount(), 20);
    model.setCapacity(1000);
    QCOMPARE(model.rowCount(), 300);
    model.setColumnFields({ "KolStd" });
    source.setDataSet(nullptr);
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(m_boxes->texts().isEmpty());
}

// Cell texts come from the row they are painted in, the calculated column's
// handler included; the accessible table reads the same texts.
// The grid paints its usual cells itself; they look as the style paints
// them, a text too long for its column (elided), an empty one, a number, the
// current cell with and without the focus included.
void TestDbGrid::cellsPaintAsTheStyleDoes()
{
    QStringList sql = sampleDatabase(3, 3);
    sql << QStringLiteral("UPDATE kng SET Kng = 'A title far too long for the width of its column' WHERE NKng = 2")
        << QStringLiteral("UPDATE kng SET Kng = '' WHERE NKng = 3");
    TempDatabase db(sql);
    Books books(db, false);
    GridWindow w(books.query, kBookColumns);
    DbGrid* grid = w.grid();
    // The style's own painting, with the current cell marked as the grid
    // marks it while it has the focus.
    struct Styled : QStyledItemDelegate {
        DbGrid* grid;
        void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
        {
            QStyledItemDelegate::initStyleOption(option, index);
            if (grid->hasFocus() && index == grid->currentIndex())
                option->state |= QStyle::State_Selected;
        }
    } styled;
    styled.grid = grid;
    const auto compare = [&] {
        const QImage own = grid->viewport()->grab().toImage();
        QAbstractItemDelegate* mine = grid->itemDelegate();
        grid->setItemDelegate(&styled);
        const QImage theirs = grid->viewport()->grab().toImage();
        grid->setItemDelegate(mine);
        QVERIFY(!own.isNull());
        QCOMPARE(own, theirs);
    };
    w.other()->setFocus();
    compare();
    w.click(1, 2);
    QVERIFY(grid->hasFocus());
    compare();
}

void TestDbGrid::cellTextsAndHeaders()
{
    TempDatabase db(sampleDatabase(3, 3));
    Books books(db, false);
    const QStringList titles { "Номер книги", "Книга", "Номер отд", "Цена", "Цена со скидкой" };
    GridWindow w(books.query, kBookColumns, titles);

    for (int row = 0; row < 3; ++row) {
        const int price = (row + 1) * 20;
        const QStringList expected { QString::number(row + 1), QStringLiteral("Book %1").arg(row + 1),
            QString::number(row + 1), QString::number(price), QString::number(price * 19 / 20) };
        for (int c = 0; c < expected.size(); ++c)
            QCOMPARE(w.cell(row, c), expected[c]);
    }
    QCOMPARE(books.query.recNo(), 0); // painting leaves the record where it was

    const QAbstractItemModel* model = w.grid()->model();
    const auto alignment = [&](int column) {
        return model->index(0, column).data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask;
    };
    QCOMPARE(alignment(0), Qt::AlignRight);
    QCOMPARE(alignment(1), Qt::AlignLeft);
    QCOMPARE(alignment(3), Qt::AlignRight);
    QCOMPARE(alignment(4), Qt::AlignLeft);
    for (int c = 0; c < titles.size(); ++c)
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), titles[c]);
    QCOMPARE(w.indicator(0), QStringLiteral("▶"));
    QCOMPARE(w.indicator(1), QString());

    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(w.grid());
    QVERIFY(grid);
    QAccessibleTableInterface* table = grid->tableInterface();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(table->columnCount(), 5);
    QCOMPARE(table->cellAt(1, 1)->text(QAccessible::Name), QStringLiteral("Book 2"));
    QCOMPARE(table->cellAt(2, 4)->text(QAccessible::Name), QStringLiteral("57"));
    QCOMPARE(table->columnDescription(4), QStringLiteral("Цена со скидкой"));
    QCOMPARE(table->rowDescription(0), QStringLiteral("▶"));
}

void TestDbGrid::columnWidths_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("digits"); // the field's display width; 0: none, the title rules

    QTest::newRow("integer, short title") << "n"
                                          << "N" << 10;
    QTest::newRow("integer, title wider than ten digits") << "n"
                                                          << "A title far wider than ten digits" << 0;
    QTest::newRow("string of 5") << "s5"
                                 << "S" << 5;
    QTest::newRow("string of 30") << "s30"
                                  << "S" << 30;
    QTest::newRow("text without a length") << "t"
                                           << "T" << 20;
    QTest::newRow("string of 2 under a longer title") << "s2"
                                                      << "Колич. сотруд" << 0;
    QTest::newRow("no such field") << "nope"
                                   << "Nope" << 0;
}

void TestDbGrid::columnWidths()
{
    QFETCH(QString, field);
    QFETCH(QString, title);
    QFETCH(int, digits);
    TempDatabase db({ "CREATE TABLE w (n INTEGER, s2 VARCHAR(2), s5 VARCHAR(5), s30 CHAR(30), t TEXT)",
        "INSERT INTO w VALUES (1, 'ab', 'abcde', 'x', 'y')" });
    Table table;
    table.setSession(&db.session());
    table.setDatabaseName("Otdel");
    table.setTableName("w");
    table.open();
    GridWindow w(table, { field }, { title });

    const QFontMetrics cell(w.grid()->font());
    const QFontMetrics header(w.grid()->horizontalHeader()->font());
    const int byField = digits * cell.horizontalAdvance(QLatin1Char('0')) + 4;
    const int byTitle = header.horizontalAdvance(title) + 4;
    QCOMPARE(w.grid()->horizontalHeader()->sectionSize(0), std::max(byField, byTitle));
    if (digits == 0)
        QVERIFY(byTitle > byField);
}

void TestDbGrid::columnsResizeAndMoveByMouse()
{
    TempDatabase db(sampleDatabase(2));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);
    QHeaderView* header = w.grid()->horizontalHeader();
    const int y = header->height() / 2;

    // Drag the right edge of the first column 30 pixels to the right.
    const int edge = header->sectionViewportPosition(0) + header->sectionSize(0) - 1;
    const int before = header->sectionSize(0);
    QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(edge, y));
    QTest::mouseMove(header->viewport(), QPoint(edge + 30, y));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(edge + 30, y));
    QCOMPARE(header->sectionSize(0), before + 30);

    // Drag the title of the third column onto the first.
    const int third = header->sectionViewportPosition(2) + header->sectionSize(2) / 2;
    QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(third, y));
    QTest::mouseMove(header->viewport(), QPoint(third - 20, y));
    QTest::mouseMove(header->viewport(), QPoint(5, y));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, y));
    QCOMPARE(header->logicalIndex(0), 2);

    // A reopen with the same fields keeps what the user made of the columns.
    table.close();
    table.open();
    QCOMPARE(header->sectionSize(0), before + 30);
    QCOMPARE(header->logicalIndex(0), 2);
}

void TestDbGrid::missingFieldColumn()
{
    TempDatabase db(sampleDatabase(2));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, { "Otdel", "Nope" });

    QCOMPARE(w.cell(0, 0), QStringLiteral("Otdel 1"));
    QCOMPARE(w.cell(0, 1), QString());
    QVERIFY(!(w.grid()->model()->index(0, 1).flags() & Qt::ItemIsEditable));
    w.click(0, 1);
    w.type("7");
    w.key(Qt::Key_F2);
    QCOMPARE(w.editorText(), QString());
    QCOMPARE(table.state(), DataSetState::Browse);
    QVERIFY(m_boxes->texts().isEmpty());
}

// The fields of a table without persistent fields die at close; the grid
// must let go of them and find the new ones at the next open.
void TestDbGrid::fieldsBoundAgainAtOpen()
{
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);
    Field* before = w.grid()->datasetModel()->field(1);
    QVERIFY(before);

    table.close();
    QCOMPARE(w.grid()->model()->rowCount(), 0);
    QCOMPARE(w.grid()->datasetModel()->field(1), nullptr);
    QVERIFY(w.paintGrid()); // nothing it paints may reach for the old fields

    db.exec("UPDATE Otdel SET Otdel = 'Renamed' WHERE NOtdel = 2");
    table.open();
    QVERIFY(w.grid()->datasetModel()->field(1));
    QCOMPARE(w.grid()->model()->rowCount(), 3);
    QCOMPARE(w.cell(1, 1), QStringLiteral("Renamed"));
    QVERIFY(w.paintGrid());
}

// The grid holds a screen of records, whatever the length of the list; its
// scroll bar is the screen's place in the whole list once that is counted,
// and every way of scrolling moves the record with the screen.
void TestDbGrid::scrollBarIsThePlaceInTheList()
{
    TempDatabase db(sampleDatabase(1000));
    Table table;
    openDepartments(table, db);
    DataSource source;
    source.setDataSet(&table);
    QWidget window;
    auto* grid = new DbGrid(&window);
    grid->setColumnFields(kDepartmentColumns);
    window.resize(400, 200);
    grid->resize(400, 200);
    grid->setDataSource(&source);
    QScrollBar* bar = grid->verticalScrollBar();
    // Not counted yet (nothing has run the event loop): the bar says so.
    QVERIFY(!table.isCounted());
    QVERIFY(!bar->isEnabled());
    QVERIFY(!bar->toolTip().isEmpty());

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(table.isCounted());
    QTRY_VERIFY(bar->isEnabled());
    const int screen = grid->model()->rowCount();
    QVERIFY(screen > 3 && screen < 20);
    QCOMPARE(grid->verticalHeader()->count(), screen);
    QCOMPARE(bar->maximum(), 1000 - screen);
    QCOMPARE(bar->value(), 0);
    QVERIFY(bar->toolTip().isEmpty());
    grid->setFocus();

    const auto cellOfRecord = [&] { return grid->model()->index(grid->currentIndex().row(), 0).data().toString(); };
    QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(table.recNo(), 999);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(grid->currentIndex().row(), screen - 1);
    QCOMPARE(cellOfRecord(), QStringLiteral("1000"));
    QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(table.recNo(), 0);
    QCOMPARE(bar->value(), 0);

    // A page keeps the record on its screen row.
    QTest::keyClick(grid, Qt::Key_Down);
    QTest::keyClick(grid, Qt::Key_PageDown);
    QCOMPARE(table.recNo(), 1 + screen);
    QCOMPARE(grid->currentIndex().row(), 1);
    QCOMPARE(bar->value(), screen);
    QCOMPARE(cellOfRecord(), QString::number(2 + screen));
    QTest::keyClick(grid, Qt::Key_PageUp);
    QCOMPARE(table.recNo(), 1);
    QTest::keyClick(grid, Qt::Key_Up);
    QCOMPARE(table.recNo(), 0);

    // Pages move the slider, and the bar shows where it went.
    {
        PaintCounter barPaints(bar);
        QCoreApplication::processEvents();
        barPaints.count = 0;
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(grid, Qt::Key_PageDown);
        QTRY_VERIFY(barPaints.count > 0);
    }

    // The slider dragged to the middle shows that place, with the record.
    bar->setSliderDown(true);
    bar->setSliderPosition(500);
    bar->setSliderDown(false);
    QCOMPARE(bar->value(), 500);
    QCOMPARE(grid->datasetModel()->top(), 500);
    QCOMPARE(grid->model()->index(0, 0).data().toString(), QStringLiteral("501"));
    QCOMPARE(table.recNo(), 500);

    // The wheel scrolls three records a notch.
    QWheelEvent wheel(QPointF(20, 20), grid->viewport()->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -120),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(grid->viewport(), &wheel);
    QCOMPARE(bar->value(), 503);
    QCOMPARE(table.recNo(), 503);

    // The columns scroll as the current cell moves along the row.
    grid->resize(150, 200);
    QCoreApplication::processEvents();
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Right);
    QVERIFY(grid->horizontalHeader()->offset() > 0);
    QVERIFY(grid->visualRect(grid->currentIndex()).left() >= 0);
    QVERIFY(grid->visualRect(grid->currentIndex()).left() < grid->viewport()->width());
    grid->resize(400, 200);
    QCoreApplication::processEvents();

    // Down from an open editor posts, closes the editor and stays in the
    // grid, in the same column, on the next record.
    QTest::keyClick(grid, Qt::Key_Right);
    const int column = grid->currentIndex().column();
    QTest::keyClicks(grid, "Z");
    QVERIFY(grid->findChild<QLineEdit*>());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QCOMPARE(table.state(), knigi::DataSetState::Browse);
    QCOMPARE(table.recNo(), 504);
    QCOMPARE(grid->currentIndex().column(), column);
    QVERIFY(grid->hasFocus());
    QTest::keyClick(grid, Qt::Key_Up);
    QCOMPARE(table.recNo(), 503);

    // A click on a row moves the record there.
    const QRect cell = grid->visualRect(grid->model()->index(2, 1));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(table.recNo(), 505);
    grid->setDataSource(nullptr);
}

// The grid outlives what it shows: a dataset or data source destroyed first
// leaves it empty, never pointing at what is gone.
void TestDbGrid::componentsGoFirst()
{
    TempDatabase db(sampleDatabase(3));
    auto table = std::make_unique<Table>();
    openDepartments(*table, db);
    auto source = std::make_unique<DataSource>();
    source->setDataSet(table.get());
    QWidget window;
    auto* grid = new DbGrid(&window);
    grid->setColumnFields(kDepartmentColumns);
    grid->setDataSource(source.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    table.reset();
    QCOMPARE(grid->datasetModel()->field(1), nullptr);
    QCOMPARE(grid->model()->index(0, 1).data().toString(), QString());
    grid->viewport()->repaint();
    source.reset();
    QCOMPARE(grid->model()->rowCount(), 0);
    QCOMPARE(grid->dataSource(), nullptr);
    grid->viewport()->repaint();
}

void TestDbGrid::currentCellFollowsRecord()
{
    TempDatabase db(sampleDatabase(5));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);
    QCOMPARE(w.grid()->currentIndex(), w.grid()->model()->index(0, 0));

    table.next();
    QCOMPARE(w.grid()->currentIndex().row(), 1);
    QCOMPARE(w.indicator(1), QStringLiteral("▶"));
    QCOMPARE(w.indicator(0), QString());
    table.last();
    QCOMPARE(w.grid()->currentIndex().row(), 4);

    w.click(2, 2);
    QCOMPARE(table.recNo(), 2);
    QCOMPARE(w.grid()->currentIndex(), w.grid()->model()->index(2, 2));
    w.key(Qt::Key_Up);
    QCOMPARE(table.recNo(), 1);
    QCOMPARE(w.grid()->currentIndex(), w.grid()->model()->index(1, 2));
}

void TestDbGrid::editingRules_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<bool>("autoEdit");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("typed"); // starts the text of the first row's cell
    QTest::addColumn<bool>("editable");

    QTest::newRow("departments, integer") << Source::Departments << true << "KolStd"
                                          << "1" << true;
    QTest::newRow("departments, string") << Source::Departments << true << "Boss"
                                         << "B" << true;
    QTest::newRow("departments, no autoEdit") << Source::Departments << false << "Boss"
                                              << "B" << false;
    QTest::newRow("read-only books, price") << Source::ReadOnlyBooks << true << "Cena"
                                            << "2" << false;
    QTest::newRow("read-only books, title") << Source::ReadOnlyBooks << true << "Kng"
                                            << "B" << false;
    QTest::newRow("read-only books, discount") << Source::ReadOnlyBooks << true << "Cena_Skid"
                                               << "1" << false;
    QTest::newRow("live books, price") << Source::LiveBooks << true << "Cena"
                                       << "2" << true;
    QTest::newRow("live books, title") << Source::LiveBooks << true << "Kng"
                                       << "B" << true;
    QTest::newRow("live books, discount") << Source::LiveBooks << true << "Cena_Skid"
                                          << "1" << false;
}

// Typing into a cell edits it only where the field can be written; where it
// cannot, nothing changes, not even the current row (typing never searches).
void TestDbGrid::editingRules()
{
    QFETCH(Source, source);
    QFETCH(bool, autoEdit);
    QFETCH(QString, column);
    QFETCH(QString, typed);
    QFETCH(bool, editable);
    TempDatabase db(sampleDatabase(2, 2));
    Table table;
    std::unique_ptr<Books> books;
    Dataset* ds = &table;
    QStringList columns = kDepartmentColumns;
    if (source == Source::Departments) {
        openDepartments(table, db);
    } else {
        books = std::make_unique<Books>(db, source == Source::LiveBooks);
        ds = &books->query;
        columns = kBookColumns;
    }
    GridWindow w(*ds, columns);
    w.source().setAutoEdit(autoEdit);
    const int c = int(columns.indexOf(column));
    const QString before = w.cell(1, c);
    QVERIFY(w.cell(0, c).startsWith(typed));

    w.click(1, c);
    QSignalSpy marks(w.grid()->model(), &QAbstractItemModel::headerDataChanged);
    w.type(typed);
    QCOMPARE(ds->recNo(), 1);
    if (editable) {
        QCOMPARE(w.editorText(), typed);
        QCOMPARE(ds->state(), DataSetState::Edit);
        QCOMPARE(w.indicator(1), QStringLiteral("I"));
        // The row stays; the header is told that its mark changed.
        QVERIFY(std::any_of(marks.cbegin(), marks.cend(), [](const QList<QVariant>& args) {
            return args.at(0).value<Qt::Orientation>() == Qt::Vertical && args.at(1).toInt() <= 1
                && args.at(2).toInt() >= 1;
        }));
    } else {
        QCOMPARE(w.editorText(), QString());
        QCOMPARE(ds->state(), DataSetState::Browse);
        QCOMPARE(w.cell(1, c), before);
        QCOMPARE(w.grid()->currentIndex().row(), 1);
    }
    QVERIFY(m_boxes->texts().isEmpty());
}

void TestDbGrid::editorTriggers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("editor"); // null: no editor opens
    QTest::addColumn<bool>("editing");

    QTest::newRow("typing a character") << "type"
                                        << "Q" << true;
    QTest::newRow("F2") << "F2"
                        << "Boss 1" << false;
    QTest::newRow("Enter") << "Enter"
                           << "Boss 1" << false;
    QTest::newRow("click on the current cell") << "click current"
                                               << "Boss 1" << false;
    QTest::newRow("click on another cell") << "click other" << QString() << false;
}

void TestDbGrid::editorTriggers()
{
    QFETCH(QString, how);
    QFETCH(QString, editor);
    QFETCH(bool, editing);
    TempDatabase db(sampleDatabase(2));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);
    w.click(0, 2);
    QCOMPARE(w.editorText(), QString());

    if (how == "type")
        w.type("Q");
    else if (how == "F2")
        w.key(Qt::Key_F2);
    else if (how == "Enter")
        w.key(Qt::Key_Return);
    else if (how == "click current")
        w.click(0, 2);
    else
        w.click(0, 1);
    QCOMPARE(w.editorText(), editor);
    QCOMPARE(table.state(), editing ? DataSetState::Edit : DataSetState::Browse);
}

void TestDbGrid::integerCell_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("leave"); // how the cell is left: Up, Tab or a click on another row
    QTest::addColumn<QString>("error"); // empty: the text converts
    QTest::addColumn<QVariant>("stored");

    const QVariant unchanged = qlonglong(20);
    const auto invalid = [](const char* text) {
        return QStringLiteral("'%1' is not a valid integer value for field 'KolStd'").arg(QLatin1String(text));
    };
    QTest::newRow("digits") << "42"
                            << "Up" << QString() << QVariant(qlonglong(42));
    QTest::newRow("plus sign") << "+42"
                               << "Up" << QString() << QVariant(qlonglong(42));
    QTest::newRow("minus sign") << "-7"
                                << "Up" << QString() << QVariant(qlonglong(-7));
    QTest::newRow("empty stores empty") << ""
                                        << "Up" << QString() << QVariant();
    QTest::newRow("letters are refused by the editor") << "1a2b"
                                                       << "Up" << QString() << QVariant(qlonglong(12));
    QTest::newRow("a sign alone") << "+"
                                  << "Up" << invalid("+") << unchanged;
    QTest::newRow("a sign inside") << "1-2"
                                   << "Up" << invalid("1-2") << unchanged;
    QTest::newRow("beyond 32 bits") << "2147483648"
                                    << "Up" << invalid("2147483648") << unchanged;
    QTest::newRow("a sign alone, Tab") << "-"
                                       << "Tab" << invalid("-") << unchanged;
    QTest::newRow("a sign alone, click") << "-"
                                         << "click" << invalid("-") << unchanged;
}

// What is typed into an integer cell reaches the field through its own
// conversion when the cell is left; a text that does not convert keeps the
// cell and the record as the user left them.
void TestDbGrid::integerCell()
{
    QFETCH(QString, typed);
    QFETCH(QString, leave);
    QFETCH(QString, error);
    QFETCH(QVariant, stored);
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);

    w.click(1, 2);
    w.key(Qt::Key_Tab);
    w.key(Qt::Key_F2);
    w.key(Qt::Key_Backspace);
    w.type(typed);
    if (leave == "Tab")
        w.key(Qt::Key_Backtab);
    else if (leave == "click")
        w.click(0, 0);
    else
        w.key(Qt::Key_Up);

    const QVariant inFile = db.scalar("SELECT KolStd FROM Otdel WHERE NOtdel = 2");
    if (error.isEmpty()) {
        QVERIFY(m_boxes->texts().isEmpty());
        QCOMPARE(table.state(), DataSetState::Browse);
        QCOMPARE(table.recNo(), 0);
        QCOMPARE(inFile, stored);
        return;
    }
    QCOMPARE(m_boxes->texts().join('\n').toLower(), error.toLower());
    QCOMPARE(table.state(), DataSetState::Edit);
    QCOMPARE(table.recNo(), 1);
    QCOMPARE(w.grid()->currentIndex(), w.grid()->model()->index(1, 3));
    QCOMPARE(w.editorText(), typed);
    QCOMPARE(inFile, stored);
    // A post writes the editor first, so the same text fails it the same way.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, table.post());
    QCOMPARE(table.state(), DataSetState::Edit);
    QCOMPARE(w.editorText(), typed);
}

void TestDbGrid::stringCellLimit()
{
    TempDatabase db(sampleDatabase(2, 2));
    Books books(db, true);
    GridWindow w(books.query, kBookColumns);
    const QString typed(25, QLatin1Char('x'));

    w.click(0, 1);
    w.key(Qt::Key_F2);
    w.key(Qt::Key_Backspace);
    w.type(typed);
    QCOMPARE(w.editorText(), typed.left(20));
    w.key(Qt::Key_Down);
    QCOMPARE(db.scalar("SELECT Kng FROM kng WHERE NKng = 1").toString(), typed.left(20));
    QVERIFY(m_boxes->texts().isEmpty());
}

void TestDbGrid::longTextCostsWhatTheCellShows_data()
{
    QTest::addColumn<QString>("stored"); // text, lines (a short first line), bytes
    QTest::addColumn<QString>("shown"); // the beginning of the cell's text

    QTest::newRow("text") << "text"
                          << "xxxxxxxxxx";
    QTest::newRow("text of two lines") << "lines"
                                       << "First line…";
    QTest::newRow("bytes in a text column") << "bytes"
                                            << "xxxxxxxxxx";
}

// A title of millions of characters costs a paint what its cell shows: the
// grid lays out one line as wide as the cell, and holds the value once (no
// copy, no conversion of it as a whole per paint); the cell editor takes the
// field's size of it.
void TestDbGrid::longTextCostsWhatTheCellShows()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    const bool server = TempDatabase::currentBackend() == QLatin1String("postgresql");
    if (server && stored == QLatin1String("bytes"))
        QSKIP("a text column on the server holds text only");
    constexpr int kLength = 4'000'000;
    QString value = server ? QStringLiteral("repeat('x', %1)").arg(kLength)
                           : QStringLiteral("replace(hex(zeroblob(%1)), '0', 'x')").arg(kLength / 2);
    if (stored == QLatin1String("lines"))
        value
            = (server ? QStringLiteral("'First line' || chr(10) || ") : QStringLiteral("'First line' || char(10) || "))
            + value;
    else if (stored == QLatin1String("bytes"))
        value = QStringLiteral("CAST(%1 AS BLOB)").arg(value);
    TempDatabase db(
        { QStringLiteral("CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena INTEGER)"),
            QStringLiteral("INSERT INTO kng VALUES (1, %1, 1, 20)").arg(value),
            QStringLiteral("INSERT INTO kng VALUES (2, 'Book 2', 2, 40)") });
    Books books(db, true);
    QCOMPARE(books.query.fieldByName(QStringLiteral("Kng"))->value().toString().size(),
        kLength + (stored == QLatin1String("lines") ? 11 : 0));
    {
        // The first window's costs (fonts, the style, a backing store) come
        // before the measure.
        GridWindow warm(books.query, { "NKng", "NOtdel", "Cena" });
        warm.grid()->viewport()->repaint();
    }

    const qint64 before = statusKilobytes("VmRSS");
    QVERIFY(before > 0);
    QVERIFY(resetPeakMemory());
    GridWindow w(books.query, kBookColumns);
    for (int i = 0; i < 3; ++i)
        w.grid()->viewport()->repaint();
    const qint64 grown = statusKilobytes("VmHWM") - before;
    // A copy of the value alone would be 8 MB; laying all of it out, many
    // times that.
    const qint64 bound = kLength * qint64(sizeof(QChar)) / 1024;
    QVERIFY2(grown < bound,
        qPrintable(QStringLiteral("the window with the title grew the peak memory by %1 kB (at most %2 kB)")
                       .arg(grown)
                       .arg(bound)));
    QVERIFY(w.cell(0, 1).startsWith(shown));
    QVERIFY(w.cell(0, 1).size() < 100'000);
    QCOMPARE(w.cell(1, 1), QStringLiteral("Book 2"));

    w.click(0, 1);
    w.key(Qt::Key_F2);
    QCOMPARE(w.editorText().size(), books.kng.size());
    QVERIFY(w.editorText().startsWith(shown.left(10)));
    w.key(Qt::Key_Escape);
    QVERIFY(m_boxes->texts().isEmpty());
}

void TestDbGrid::undecodableTextPosts_data()
{
    QTest::addColumn<QByteArray>("stored"); // the department's name, as SQL
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("column"); // typed into: 1 the name, 2 the head

    // Windows-1251 that another program wrote; bytes SQLite keeps as they
    // are, and that a server's UTF8 database refuses.
    const QByteArray cp1251("cast(x'C1F3F5E3E0EBF2E5F0E8FF' AS TEXT)");
    const QString undecoded = QString::fromUtf8(QByteArray::fromHex("C1F3F5E3E0EBF2E5F0E8FF"));
    QTest::newRow("another encoding, the head edited") << cp1251 << undecoded << 2;
    QTest::newRow("another encoding, the name edited") << cp1251 << undecoded << 1;
    QTest::newRow("a damaged byte, the head edited")
        << QByteArray("'Отдел ' || cast(x'D0' AS TEXT)") << QStringLiteral("Отдел \uFFFD") << 2;
    // The character that stands for undecodable bytes, written as such.
    QTest::newRow("a replacement character, the head edited")
        << QByteArray("'Отдел \uFFFD'") << QStringLiteral("Отдел \uFFFD") << 2;
}

// A text that is not UTF-8 shows its undecodable bytes as replacement
// characters; the record posts, the check that it is as it was read
// comparing the bytes, and a text the user did not change keeps them.
void TestDbGrid::undecodableTextPosts()
{
    QFETCH(QByteArray, stored);
    QFETCH(QString, shown);
    QFETCH(int, column);
    const bool server = TempDatabase::currentBackend() == QLatin1String("postgresql");
    if (server && stored.contains("cast(x"))
        QSKIP("a server's UTF8 database refuses bytes that are not UTF-8");
    QStringList sql = sampleDatabase(2);
    sql << QStringLiteral("UPDATE Otdel SET Otdel = %1 WHERE NOtdel = 1").arg(QString::fromUtf8(stored));
    TempDatabase db(sql);
    const QString storedName = QStringLiteral("SELECT %1 FROM Otdel WHERE NOtdel = 1")
                                   .arg(server ? QStringLiteral("encode(convert_to(Otdel, 'UTF8'), 'hex')")
                                               : QStringLiteral("lower(hex(Otdel))"));
    const QString before = db.scalar(storedName).toString();
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);
    QCOMPARE(w.cell(0, 1), shown);
    QVERIFY(shown.contains(QChar::ReplacementCharacter));

    w.click(0, column);
    w.key(Qt::Key_F2);
    w.key(Qt::Key_End);
    w.type(QStringLiteral("-2"));
    w.key(Qt::Key_Down);
    QVERIFY2(m_boxes->texts().isEmpty(), qPrintable(m_boxes->texts().join(QLatin1Char('\n'))));
    QCOMPARE(table.state(), DataSetState::Browse);
    if (column == 2) {
        QCOMPARE(db.scalar("SELECT Boss FROM Otdel WHERE NOtdel = 1").toString(), QStringLiteral("Boss 1-2"));
        QCOMPARE(db.scalar(storedName).toString(), before);
        QCOMPARE(w.cell(0, 1), shown);
    } else {
        QCOMPARE(db.scalar("SELECT Otdel FROM Otdel WHERE NOtdel = 1").toString(), shown + QStringLiteral("-2"));
        QCOMPARE(w.cell(0, 1), shown + QStringLiteral("-2"));
    }

    // Edited once more, the record is still its own.
    w.click(0, 3);
    w.key(Qt::Key_F2);
    w.key(Qt::Key_End);
    w.type(QStringLiteral("5"));
    w.key(Qt::Key_Up);
    QVERIFY2(m_boxes->texts().isEmpty(), qPrintable(m_boxes->texts().join(QLatin1Char('\n'))));
    QCOMPARE(db.scalar("SELECT KolStd FROM Otdel WHERE NOtdel = 1").toInt(), 105);
}

void TestDbGrid::rowChangePosts_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("row"); // where the record ends up

    QTest::newRow("Down") << "Down" << 2;
    QTest::newRow("Up") << "Up" << 0;
    QTest::newRow("click on another row") << "click" << 2;
    // The text still in the editor goes into the field before the post.
    QTest::newRow("a post from elsewhere") << "post" << 1;
    QTest::newRow("a move from elsewhere") << "next" << 2;
}

void TestDbGrid::rowChangePosts()
{
    QFETCH(QString, how);
    QFETCH(int, row);
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);

    w.click(1, 2);
    w.type("Petrov");
    QCOMPARE(db.scalar("SELECT Boss FROM Otdel WHERE NOtdel = 2").toString(), QStringLiteral("Boss 2"));
    if (how == "Down")
        w.key(Qt::Key_Down);
    else if (how == "Up")
        w.key(Qt::Key_Up);
    else if (how == "click")
        w.click(2, 1);
    else if (how == "post")
        table.post();
    else
        table.next();
    QCOMPARE(db.scalar("SELECT Boss FROM Otdel WHERE NOtdel = 2").toString(), QStringLiteral("Petrov"));
    QCOMPARE(table.state(), DataSetState::Browse);
    QCOMPARE(table.recNo(), row);
    QCOMPARE(w.grid()->currentIndex().row(), row);
    QCOMPARE(w.cell(1, 2), QStringLiteral("Petrov"));
    QCOMPARE(w.editorText(), QString());
}

// A post the database refuses leaves the record in editing with the values
// the user typed, on the same row.
void TestDbGrid::failedPostKeepsEditing()
{
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);

    w.click(1, 0);
    w.key(Qt::Key_F2);
    w.key(Qt::Key_Backspace);
    w.type("1"); // the key of the first department
    w.key(Qt::Key_Down);

    QCOMPARE(m_boxes->seen().size(), 1);
    QCOMPARE(m_boxes->seen().first().icon, QMessageBox::Critical);
    QCOMPARE(table.state(), DataSetState::Edit);
    QCOMPARE(table.recNo(), 1);
    QCOMPARE(table.fieldByName("NOtdel")->asInteger(), 1);
    QCOMPARE(w.grid()->currentIndex().row(), 1);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel WHERE NOtdel = 2").toInt(), 1);

    // Esc on the unchanged editor drops the record's changes.
    w.key(Qt::Key_Escape);
    QCOMPARE(table.state(), DataSetState::Browse);
    QCOMPARE(w.cell(1, 0), QStringLiteral("2"));
}

void TestDbGrid::downAppendsAtEnd()
{
    TempDatabase db(sampleDatabase(3, 2));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);
    QAbstractItemModel* model = w.grid()->model();

    w.click(2, 1);
    w.key(Qt::Key_Down);
    QCOMPARE(table.state(), DataSetState::Insert);
    QCOMPARE(model->rowCount(), 4);
    QCOMPARE(w.grid()->currentIndex(), model->index(3, 1));
    QCOMPARE(w.indicator(3), QStringLiteral("*"));

    w.key(Qt::Key_Down); // an untouched new record gets no second one
    QCOMPARE(model->rowCount(), 4);

    w.type("Planning");
    w.key(Qt::Key_Down); // posts it and starts the next one
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel").toInt(), 4);
    QCOMPARE(db.scalar("SELECT Otdel FROM Otdel WHERE NOtdel = 4").toString(), QStringLiteral("Planning"));
    QCOMPARE(table.state(), DataSetState::Insert);
    QCOMPARE(model->rowCount(), 5);

    w.key(Qt::Key_Up); // leaving the untouched one drops it
    QCOMPARE(table.state(), DataSetState::Browse);
    QCOMPARE(model->rowCount(), 4);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel").toInt(), 4);

    // A result that cannot be modified gets nothing appended.
    Books books(db, false);
    GridWindow readOnly(books.query, kBookColumns);
    readOnly.click(1, 1);
    readOnly.key(Qt::Key_Down);
    QCOMPARE(books.query.state(), DataSetState::Browse);
    QCOMPARE(readOnly.grid()->model()->rowCount(), 2);
    QVERIFY(m_boxes->texts().isEmpty());
}

void TestDbGrid::insertKeyInsertsInFront()
{
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);

    w.click(1, 1);
    w.key(Qt::Key_Insert);
    QCOMPARE(table.state(), DataSetState::Insert);
    QCOMPARE(table.recNo(), 1);
    QCOMPARE(w.grid()->model()->rowCount(), 4);
    QCOMPARE(w.indicator(1), QStringLiteral("*"));
    QCOMPARE(w.cell(1, 1), QString());
    QCOMPARE(w.cell(2, 1), QStringLiteral("Otdel 2"));

    w.key(Qt::Key_Escape);
    QCOMPARE(table.state(), DataSetState::Browse);
    QCOMPARE(w.grid()->model()->rowCount(), 3);
    QCOMPARE(w.cell(1, 1), QStringLiteral("Otdel 2"));
}

void TestDbGrid::editingKeysFollowTheRights_data()
{
    QTest::addColumn<QString>("grants"); // to a role that may read the departments
    QTest::addColumn<QString>("keys"); // on the middle row; "Down" on the last
    QTest::addColumn<QString>("state"); // afterwards
    QTest::addColumn<int>("rows"); // shown afterwards
    QTest::addColumn<int>("stored"); // departments in the database afterwards
    QTest::addColumn<bool>("asked"); // whether the delete confirmation came up
    QTest::addColumn<QString>("editor"); // the cell editor's text; null: none open

    QTest::newRow("insert only: typing") << "INSERT"
                                         << "type"
                                         << "browse" << 3 << 3 << false << QString();
    QTest::newRow("insert only: Insert") << "INSERT"
                                         << "Insert"
                                         << "insert" << 4 << 3 << false << QString();
    QTest::newRow("insert only: typing into the new record") << "INSERT"
                                                             << "Insert type"
                                                             << "insert" << 4 << 3 << false << "Q";
    QTest::newRow("insert only: Down on the last row") << "INSERT"
                                                       << "Down"
                                                       << "insert" << 4 << 3 << false << QString();
    QTest::newRow("insert only: Ctrl+Delete") << "INSERT"
                                              << "Ctrl+Delete"
                                              << "browse" << 3 << 3 << false << QString();
    QTest::newRow("update only: typing") << "UPDATE"
                                         << "type"
                                         << "edit" << 3 << 3 << false << "Q";
    QTest::newRow("update only: Insert") << "UPDATE"
                                         << "Insert"
                                         << "browse" << 3 << 3 << false << QString();
    QTest::newRow("update only: Down on the last row") << "UPDATE"
                                                       << "Down"
                                                       << "browse" << 3 << 3 << false << QString();
    QTest::newRow("update only: Ctrl+Delete") << "UPDATE"
                                              << "Ctrl+Delete"
                                              << "browse" << 3 << 3 << false << QString();
    QTest::newRow("delete only: typing") << "DELETE"
                                         << "type"
                                         << "browse" << 3 << 3 << false << QString();
    QTest::newRow("delete only: Ctrl+Delete") << "DELETE"
                                              << "Ctrl+Delete"
                                              << "browse" << 2 << 2 << true << QString();
}

// Typing, Insert, Down at the end and Ctrl+Delete each act only when the
// role holds the right of what they would write; otherwise nothing happens,
// without an error box.
void TestDbGrid::editingKeysFollowTheRights()
{
    KNIGI_SERVER_ONLY();
    QFETCH(QString, grants);
    QFETCH(QString, keys);
    QFETCH(QString, state);
    QFETCH(int, rows);
    QFETCH(int, stored);
    QFETCH(bool, asked);
    QFETCH(QString, editor);
    TempDatabase db(sampleDatabase(3));
    loginWithWrites(db, QStringLiteral("Otdel"), grants);
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);

    w.click(keys == "Down" ? 2 : 1, 1);
    for (const QString& key : keys.split(' ')) {
        if (key == "type")
            w.type("Q");
        else if (key == "Insert")
            w.key(Qt::Key_Insert);
        else if (key == "Down")
            w.key(Qt::Key_Down);
        else if (key == "Ctrl+Delete")
            w.key(Qt::Key_Delete, Qt::ControlModifier);
    }
    const std::map<QString, DataSetState> states { { "browse", DataSetState::Browse }, { "edit", DataSetState::Edit },
        { "insert", DataSetState::Insert } };
    QCOMPARE(table.state(), states.at(state));
    QCOMPARE(w.grid()->model()->rowCount(), rows);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel").toInt(), stored);
    QCOMPARE(m_boxes->seen().size(), asked ? 1 : 0);
    QCOMPARE(w.editorText(), editor);
    if (state == "browse" && !asked)
        QCOMPARE(w.cell(1, 1), QStringLiteral("Otdel 2"));
}

void TestDbGrid::ctrlDeleteConfirms_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("deleted");

    QTest::newRow("OK") << "OK" << true;
    QTest::newRow("Cancel") << "Cancel" << false;
    QTest::newRow("Esc") << "Esc" << false;
    QTest::newRow("close box") << "close" << false;
}

void TestDbGrid::ctrlDeleteConfirms()
{
    QFETCH(QString, answer);
    QFETCH(bool, deleted);
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);
    if (answer == "Cancel")
        m_boxes->answerWithButton(QMessageBox::Cancel);
    else if (answer == "Esc")
        m_boxes->answerWithKey(Qt::Key_Escape);
    else if (answer == "close")
        m_boxes->answerWithCloseBox();

    w.click(1, 1);
    w.key(Qt::Key_Delete, Qt::ControlModifier);

    QCOMPARE(m_boxes->seen().size(), 1);
    const MessageBoxWatcher::Seen& box = m_boxes->seen().first();
    QCOMPARE(box.title, QStringLiteral("Confirm"));
    QCOMPARE(box.text, QStringLiteral("Delete record?"));
    QCOMPARE(box.icon, QMessageBox::Question);
    QCOMPARE(box.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(box.defaultButton, QMessageBox::Ok);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel WHERE NOtdel = 2").toInt(), deleted ? 0 : 1);
    QCOMPARE(w.grid()->model()->rowCount(), deleted ? 2 : 3);
    QCOMPARE(w.cell(1, 1), deleted ? QStringLiteral("Otdel 3") : QStringLiteral("Otdel 2"));
}

void TestDbGrid::escapeUndoesCellThenRecord()
{
    TempDatabase db(sampleDatabase(2));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);

    w.click(0, 3);
    w.type("99");
    QCOMPARE(table.state(), DataSetState::Edit);
    w.key(Qt::Key_Escape);
    QCOMPARE(w.editorText(), QString());
    QCOMPARE(w.cell(0, 3), QStringLiteral("10"));
    QCOMPARE(table.state(), DataSetState::Edit);
    w.key(Qt::Key_Escape);
    QCOMPARE(table.state(), DataSetState::Browse);
    QCOMPARE(w.indicator(0), QStringLiteral("▶"));

    // Enter puts the text into the field and closes the editor; with no cell
    // text left to undo, one Esc drops the record's changes.
    w.type("77");
    w.key(Qt::Key_Return);
    QCOMPARE(w.editorText(), QString());
    QCOMPARE(w.cell(0, 3), QStringLiteral("77"));
    QCOMPARE(table.state(), DataSetState::Edit);
    w.key(Qt::Key_Escape);
    QCOMPARE(table.state(), DataSetState::Browse);
    QCOMPARE(w.cell(0, 3), QStringLiteral("10"));
    QCOMPARE(db.scalar("SELECT KolStd FROM Otdel WHERE NOtdel = 1").toInt(), 10);
}

// Tab writes the cell and goes on editing in the next column; the record is
// posted only when the row is left.
void TestDbGrid::tabMovesBetweenColumns()
{
    TempDatabase db(sampleDatabase(2));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);

    w.click(0, 1);
    w.key(Qt::Key_Tab);
    QCOMPARE(w.grid()->currentIndex().column(), 2);
    w.key(Qt::Key_Backtab);
    QCOMPARE(w.grid()->currentIndex().column(), 1);

    w.type("Sales");
    w.key(Qt::Key_Tab);
    QCOMPARE(w.grid()->currentIndex(), w.grid()->model()->index(0, 2));
    QCOMPARE(w.cell(0, 1), QStringLiteral("Sales"));
    QCOMPARE(w.editorText(), QStringLiteral("Boss 1"));
    QCOMPARE(table.state(), DataSetState::Edit);
    QCOMPARE(db.scalar("SELECT Otdel FROM Otdel WHERE NOtdel = 1").toString(), QStringLiteral("Otdel 1"));

    w.key(Qt::Key_Down);
    QCOMPARE(db.scalar("SELECT Otdel FROM Otdel WHERE NOtdel = 1").toString(), QStringLiteral("Sales"));
    QCOMPARE(table.recNo(), 1);

    // From the end of a row on to the next; from the last cell out of the grid.
    w.click(0, 3);
    w.key(Qt::Key_Tab);
    QCOMPARE(w.grid()->currentIndex(), w.grid()->model()->index(1, 0));
    w.click(1, 3);
    w.key(Qt::Key_Tab);
    QVERIFY(w.other()->hasFocus());
    QCOMPARE(w.grid()->currentIndex(), w.grid()->model()->index(1, 3));
}

void TestDbGrid::focusLossDropsUntouchedRecord_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("dropped");

    QTest::newRow("untouched") << QString() << true;
    QTest::newRow("typed into") << "Archive" << false;
}

void TestDbGrid::focusLossDropsUntouchedRecord()
{
    QFETCH(QString, typed);
    QFETCH(bool, dropped);
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, kDepartmentColumns);

    w.click(1, 1);
    w.key(Qt::Key_Insert);
    w.type(typed);
    w.other()->setFocus();
    QTRY_VERIFY(w.other()->hasFocus());
    QCOMPARE(table.state(), dropped ? DataSetState::Browse : DataSetState::Insert);
    QCOMPARE(w.grid()->model()->rowCount(), dropped ? 3 : 4);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel").toInt(), 3);
}

QTEST_MAIN(TestDbGrid)
#include "tst_dbgrid.moc"
