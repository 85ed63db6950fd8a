/*
 * Builds what the grid tests stand on: SQL for a small library database, a department table or
 * books query opened on it, and a live window with a grid that tests drive by mouse and keyboard.
 * A test passes the output of sampleDatabase to a TempDatabase, opens a dataset on its session,
 * then hands that dataset to GridWindow. Input goes through real Qt events, so the window must be
 * active and focused first, and the constructor waits for both.
 */
#include "gridfixture.h"

#include "bookqueries.h"
#include "datasetmodel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QtTest>

using namespace knigi;

namespace {

// A fixture that cannot set up what the case stands on stops the case (and
// the test program) here: a QVERIFY would only leave the helper.
void require(bool holds, const char* what)
{
    if (!holds)
        qFatal("GridWindow: %s", what);
}

// Notes that a widget painted.
class PaintSpy : public QObject {
public:
    explicit PaintSpy(QWidget* widget)
        : m_widget(widget)
    {
        widget->installEventFilter(this);
    }
    ~PaintSpy() override { m_widget->removeEventFilter(this); }

    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint)
            painted = true;
        // False lets the paint event go on to the widget, so watching does not suppress the
        // painting.
        return false;
    }

private:
    QWidget* m_widget;
};

} // namespace

QStringList sampleDatabase(int departments, int books)
{
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("BEGIN");
    // The first arg replaces each %1 and the second fills %2, so i = 2 gives (2, 'Otdel 2', 'Boss
    // 2', 20).
    for (int i = 1; i <= departments; ++i)
        sql << QStringLiteral("INSERT INTO Otdel VALUES (%1, 'Otdel %1', 'Boss %1', %2)").arg(i).arg(i * 10);
    // The third value is the department number, so asking for more books than departments leaves
    // the last books pointing at no department.
    for (int i = 1; i <= books; ++i)
        sql << QStringLiteral("INSERT INTO kng VALUES (%1, 'Book %1', %1, %2)").arg(i).arg(i * 20);
    sql << QStringLiteral("COMMIT");
    return sql;
}

void openDepartments(Table& table, TempDatabase& db)
{
    table.setObjectName(QStringLiteral("Table1"));
    table.setSession(&db.session());
    table.setDatabaseName(QStringLiteral("Otdel"));
    table.setTableName(QStringLiteral("Otdel.db"));
    table.open();
}

// The fields and the text handler hold addresses inside this object, so a Books must stay where it
// was built.
Books::Books(TempDatabase& db, bool live)
{
    query.setObjectName(QStringLiteral("Query1"));
    query.setSession(&db.session());
    query.setDatabaseName(QStringLiteral("Otdel"));
    query.addSql(bookqueries::allBooks());
    query.setRequestLive(live);
    const auto attach = [this](Field& field, const char* name) {
        field.setFieldName(QLatin1String(name));
        field.setDataSet(&query);
    };
    attach(nkng, "NKng");
    attach(kng, "Kng");
    attach(notdel, "NOtdel");
    attach(cena, "Cena");
    skid.setFieldKind(FieldKind::Calculated);
    attach(skid, "Cena_Skid");
    // Widening to 64 bits before multiplying keeps a large price from overflowing; integer
    // division drops the fraction, so 30 gives 570 / 20 = 28.
    skid.setOnGetText(
        [this](Field*, QString& text, bool) { text = QString::number(qint64(cena.asInteger()) * 19 / 20); });
    query.open();
}

void Books::linkTo(DataSource& departments)
{
    query.clearSql();
    query.addSql(bookqueries::departmentBooks());
    query.setDataSource(&departments);
    query.open();
}

GridWindow::GridWindow(Dataset& dataSet, const QStringList& fields, const QStringList& titles)
    : m_grid(new DbGrid(&m_window))
    , m_other(new QLineEdit(&m_window))
{
    m_source.setDataSet(&dataSet);
    m_grid->setColumnFields(fields);
    if (!titles.isEmpty())
        m_grid->setColumnTitles(titles);
    m_grid->setDataSource(&m_source);
    auto* layout = new QHBoxLayout(&m_window);
    layout->addWidget(m_grid, 1);
    layout->addWidget(m_other);
    m_window.resize(700, 300);
    m_window.show();
    QApplication::setActiveWindow(&m_window);
    require(QTest::qWaitForWindowActive(&m_window), "the window did not become active");
    m_grid->setFocus();
    require(QTest::qWaitFor([this] { return m_grid->hasFocus(); }), "the grid did not get the focus");
}

GridWindow::~GridWindow()
{
    // Members go in reverse order, the window with its child grid before m_source; detaching first
    // means the grid is torn down with no source attached.
    m_grid->setDataSource(nullptr);
}

// Rows count from the first record the model holds, not from the start of the dataset: with the
// model's top at 500, row 0 is record 500.
QString GridWindow::cell(int row, int column) const
{
    return m_grid->model()->index(row, column).data().toString();
}

QString GridWindow::indicator(int row) const
{
    return m_grid->model()->headerData(row, Qt::Vertical).toString();
}

void GridWindow::click(int row, int column)
{
    const QModelIndex index = m_grid->model()->index(row, column);
    // visualRect is in viewport coordinates, hence the viewport as target; the cell must be
    // scrolled into view for the click to hit it.
    QTest::mouseClick(m_grid->viewport(), Qt::LeftButton, Qt::NoModifier, m_grid->visualRect(index).center());
}

QWidget* GridWindow::focused()
{
    // A message box that closed gives the activation back to the window; the
    // offscreen platform leaves that to the program.
    if (!QApplication::focusWidget())
        QApplication::setActiveWindow(&m_window);
    return QApplication::focusWidget();
}

void GridWindow::key(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    // Looked up per key, because an open cell editor holds the focus instead of the grid.
    QWidget* target = focused();
    require(target, "nothing has the focus for the key");
    QTest::keyClick(target, key, modifiers);
}

void GridWindow::type(const QString& text)
{
    // One at a time: the first character may open an editor that takes the rest.
    for (const QChar c : text) {
        QWidget* target = focused();
        require(target, "nothing has the focus for the text");
        // toLatin1 yields 0 for a character outside Latin-1, so text must stay within that range.
        QTest::keyClick(target, c.toLatin1());
    }
}

QString GridWindow::editorText() const
{
    // A closed editor lingers, hidden, until it is deleted later.
    for (const QLineEdit* editor : m_grid->viewport()->findChildren<QLineEdit*>())
        if (editor->isVisible())
            return editor->text();
    // QString compares null and empty as equal, so a comparison with QString() also passes for an
    // open editor that is empty.
    return QString();
}

bool GridWindow::paintGrid()
{
    // The spy is in place before update(), which only schedules a paint; qWaitFor then runs the
    // event loop that delivers it.
    PaintSpy spy(m_grid->viewport());
    m_grid->viewport()->update();
    return QTest::qWaitFor([&] { return spy.painted; });
}
