#include "Unit2.h"

#include "Unit1.h"
#include "application.h"
#include "formplacement.h"
#include "query.h"
#include "strtoint.h"

using namespace knigi;

TForm2* Form2 = nullptr;

TForm2::TForm2(QWidget* parent)
    : QWidget(parent)
{
    formplacement::substituteMissingFamily(QLatin1String(formplacement::kDescriptionFamily));
    setupUi(this);
    formplacement::useInstalledFonts(this);
    formplacement::scaleToDisplay(this);
    formplacement::fitLabels(this);
    m_outerSize = size();
    connect(Button1, &QPushButton::clicked, this, [this] { guarded([this] { Button1Click(); }); });
}

void TForm2::Button1Click()
{
    SearchByPrice(Edit1->text());
}

void TForm2::SearchByPrice(const QString& entry)
{
    Query* Query1 = Form1->Query1;
    // A typed book is posted first, an untouched one dropped; if the post
    // fails the search does not run.
    Query1->checkBrowseMode();

    Query1->close();
    Query1->clearSql();
    Query1->addSql(TForm1::PriceSearch);
    const qint32 price = strToInt(entry);
    Query1->paramByName(QStringLiteral("p")).setAsInteger(price);
    Query1->open();
    close();
    Form1->activateWindow();
}

void TForm2::showEvent(QShowEvent* event)
{
    // Centred the first time only; later it comes back where it was left.
    if (!m_placed) {
        m_placed = true;
        formplacement::centreOnDesktop(this, m_outerSize);
    }
    QWidget::showEvent(event);
}
