#pragma once

#include "ui_Unit2.h"

#include <QWidget>

// The search window: finds the books of one exact price. Closing it hides
// it; shown again it is the same window with the text last typed.
class TForm2 : public QWidget, public Ui::TForm2 {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);

    // Shows in the main window's book list the books priced as entry says,
    // then hides this window.
    void SearchByPrice(const QString& entry);

    void Button1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QSize m_outerSize;
    bool m_placed = false;
};

extern TForm2* Form2;
