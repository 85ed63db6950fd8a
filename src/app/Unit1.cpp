#include "Unit1.h"

#include "Unit2.h"
#include "application.h"
#include "bookqueries.h"
#include "busywait.h"
#include "datasource.h"
#include "exception.h"
#include "formplacement.h"
#include "integerfield.h"
#include "logindialog.h"
#include "query.h"
#include "schema.h"
#include "stepwait.h"
#include "stringfield.h"
#include "table.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QRadioButton>

#include <cstdio>

using namespace knigi;

TForm1* Form1 = nullptr;

const QString TForm1::AllBooks = bookqueries::allBooks();
const QString TForm1::DepartmentBooks = bookqueries::departmentBooks();
const QString TForm1::PriceSearch = bookqueries::priceSearch();

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent)
{
    Form1 = this;
    // A server that wants a password libpq has no source for asks the user
    // before the first open; the window is not shown yet.
    m_session.setLoginPrompt(
        [](const QString& database, QString& user, QString& password) { return askLogin(database, user, password); });
    // A step that waits for another program's lock or for the server keeps
    // the windows painted.
    StepWait::setHook(&waitWhileBusy);
    // Another desk's commit on a server shows as the tables' triggers tell.
    m_session.setChangesChannel(QLatin1String(knigi::kPgChangesChannel));
    // The database's connection is under way while the windows are built:
    // a server far away sets it up meanwhile.
    m_session.begin(QStringLiteral("Otdel"));

    formplacement::substituteMissingFamily(QLatin1String(formplacement::kDescriptionFamily));
    setupUi(this);
    // The description's tab order names the mode group; its items are its
    // children, which Qt 6.4 leaves behind the button that follows it.
    QWidget* previous = DBGrid2;
    for (QRadioButton* item : RadioGroup1->findChildren<QRadioButton*>()) {
        QWidget::setTabOrder(previous, item);
        previous = item;
    }
    QWidget::setTabOrder(previous, Button1);
    formplacement::useInstalledFonts(this);
    formplacement::scaleToDisplay(this);
    formplacement::fitLabels(this);
    m_outerSize = size();

    // The data components and their settings, in creation order.
    Table1 = new Table(this);
    Table1->setObjectName(QStringLiteral("Table1"));
    Table1->setSession(&m_session);
    Table1->setDatabaseName(QStringLiteral("Otdel"));
    Table1->setTableName(QStringLiteral("Otdel.db"));

    DataSource1 = new DataSource(this);
    DataSource1->setObjectName(QStringLiteral("DataSource1"));
    DataSource1->setDataSet(Table1);

    Query1 = new Query(this);
    Query1->setObjectName(QStringLiteral("Query1"));
    Query1->setSession(&m_session);
    Query1->setDatabaseName(QStringLiteral("Otdel"));
    Query1->addSql(AllBooks);

    auto persistent = [this](auto* field, const char* name, const char* fieldName) {
        field->setObjectName(QLatin1String(name));
        field->setFieldName(QLatin1String(fieldName));
        field->setDataSet(Query1);
        return field;
    };
    Query1NKng = persistent(new IntegerField(this), "Query1NKng", "NKng");
    Query1Kng = persistent(new StringField(this), "Query1Kng", "Kng");
    Query1NOtdel = persistent(new IntegerField(this), "Query1NOtdel", "NOtdel");
    Query1Cena = persistent(new IntegerField(this), "Query1Cena", "Cena");
    Query1Cena_Skid = new StringField(this);
    Query1Cena_Skid->setFieldKind(FieldKind::Calculated);
    persistent(Query1Cena_Skid, "Query1Cena_Skid", "Cena_Skid");
    // The discount never falls as the price rises: sorted as the price is,
    // an empty price among the empty values.
    Query1Cena_Skid->setOrderFieldName(QStringLiteral("Cena"));
    Query1Cena_Skid->setOnGetText(
        [this](Field* sender, QString& text, bool displayText) { Query1Cena_SkidGetText(sender, text, displayText); });

    DataSource2 = new DataSource(this);
    DataSource2->setObjectName(QStringLiteral("DataSource2"));
    DataSource2->setDataSet(Query1);

    DBGrid1->setDataSource(DataSource1);
    DBNavigator1->setDataSource(DataSource1);
    DBGrid2->setDataSource(DataSource2);

    connect(Find1, &QAction::triggered, this, [this] { guarded([this] { Find1Click(); }); });
    connect(Exit1, &QAction::triggered, this, [this] { guarded([this] { Exit1Click(); }); });
    connect(RadioGroup1, &RadioGroup::clicked, this, [this] { guarded([this] { RadioGroup1Click(); }); });
    connect(Button1, &QPushButton::clicked, this, [this] { guarded([this] { Button1Click(); }); });
    connect(DataSource2, &DataSource::activeChanged, this, [this] { showModesGranted(); });

    // Stored active: opened once everything is in place, departments first.
    // A failure leaves the constructor without the destructor: the data
    // components go here then, before the session they read through.
    try {
        Table1->open();
        Query1->open();
    } catch (...) {
        destroyDataComponents();
        throw;
    }
}

TForm1::~TForm1()
{
    // The grids let go of their data sources before the components go.
    DBGrid1->setDataSource(nullptr);
    DBNavigator1->setDataSource(nullptr);
    DBGrid2->setDataSource(nullptr);
    destroyDataComponents();
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::destroyDataComponents()
{
    // In reverse order of creation, and all before m_session: a cursor lets
    // go of its connection's resources when its dataset closes.
    delete DataSource2;
    delete Query1Cena_Skid;
    delete Query1Cena;
    delete Query1NOtdel;
    delete Query1Kng;
    delete Query1NKng;
    delete Query1;
    delete DataSource1;
    delete Table1;
    DataSource2 = nullptr;
    Query1Cena_Skid = nullptr;
    Query1Cena = Query1NOtdel = Query1NKng = nullptr;
    Query1Kng = nullptr;
    Query1 = nullptr;
    DataSource1 = nullptr;
    Table1 = nullptr;
}

void TForm1::Query1Cena_SkidGetText(Field*, QString& Text, bool)
{
    // 5 % off, truncated toward zero; 64 bits hold any 32-bit price times 19.
    Text = QString::number(qint64(Query1Cena->asInteger()) * 19 / 20);
}

void TForm1::Find1Click()
{
    Form2->show();
    Form2->raise();
    Form2->activateWindow();
}

void TForm1::Exit1Click()
{
    close();
}

void TForm1::RadioGroup1Click()
{
    ChooseMode();
}

void TForm1::Button1Click()
{
    Link();
}

void TForm1::Link()
{
    // A typed book is posted first, an untouched one dropped, as a move of
    // the department would do; if the post fails nothing else happens.
    Query1->checkBrowseMode();

    Query1->setDataSource(DataSource1);
    if (Query1->requestLive()) {
        Query1->close();
        Query1->setRequestLive(false);
        Query1->open();
    }
    RadioGroup1->setItemIndex(-1);
    Query1->close();
    Query1->clearSql();
    Query1->addSql(DepartmentBooks);
    Query1->open();
}

void TForm1::ChooseMode()
{
    if (!Query1->requestLive()) {
        Query1->close();
        Query1->setRequestLive(true);
        Query1->open();
    }
    switch (RadioGroup1->itemIndex()) {
    case 0:
        Query1->edit();
        break;
    case 1:
        Query1->insert();
        break;
    default:
        break;
    }
}

void TForm1::showModesGranted()
{
    // The books that are not live yet tell what they would allow once live.
    const bool known = Query1->active();
    const WriteRights granted = Query1->tableRights();
    const bool offered[] = { !known || granted.update, !known || granted.insert };
    for (int item = 0; item < 2; ++item)
        if (QRadioButton* button = RadioGroup1->itemButton(item))
            button->setEnabled(offered[item]);
}

bool TForm1::postPendingRecords()
{
    return guarded([this] {
        Query1->checkBrowseMode();
        Table1->checkBrowseMode();
    });
}

void TForm1::shutDown()
{
    // From now on every wait ends at its first turn, as its Cancel would.
    StepWait::setHook([](const WaitTurn& turn) { return turn.waitedMs < 0 && waitWhileBusy(turn); });
    try {
        Query1->checkBrowseMode();
        Table1->checkBrowseMode();
    } catch (const knigi::Exception& e) {
        std::fprintf(stderr, "knigi: %s\n", qPrintable(e.message()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "knigi: %s\n", e.what());
    }
    QCoreApplication::quit();
}

void TForm1::showEvent(QShowEvent* event)
{
    if (!m_placed) {
        m_placed = true;
        formplacement::centreOnDesktop(this, m_outerSize);
    }
    QMainWindow::showEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Inside a step's wait no other step may start: the wait ends as its
    // Cancel would, and the window closes once the step has returned.
    if (StepWait::isActive()) {
        event->ignore();
        StepWait::cancelAll();
        StepWait::afterWaits(this, [this] { close(); });
        return;
    }
    // What the user typed is posted before the program ends; if that fails
    // the window stays, with the record still in editing.
    if (!postPendingRecords()) {
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::quit();
}
