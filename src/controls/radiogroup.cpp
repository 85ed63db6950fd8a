#include "radiogroup.h"

#include <QRadioButton>
#include <QVBoxLayout>

namespace knigi {

RadioGroup::RadioGroup(QWidget* parent)
    : QGroupBox(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(8, 2, 4, 2);
    m_layout->setSpacing(0);
}

void RadioGroup::setItems(const QStringList& items)
{
    const int selected = itemIndex();
    qDeleteAll(m_buttons);
    m_buttons.clear();
    m_items = items;
    for (const QString& text : items) {
        auto* button = new QRadioButton(text, this);
        // Each item gets an equal share of the height, as one column.
        m_layout->addWidget(button, 1);
        connect(button, &QAbstractButton::toggled, this, &RadioGroup::buttonToggled);
        m_buttons.append(button);
        // Items replaced in a shown group are usable at once, not after the
        // layout's own deferred show.
        button->show();
    }
    m_layout->activate();
    setItemIndex(selected);
}

int RadioGroup::itemIndex() const
{
    for (int i = 0; i < m_buttons.size(); ++i)
        if (m_buttons[i]->isChecked())
            return i;
    return -1;
}

QRadioButton* RadioGroup::itemButton(int index) const
{
    return index >= 0 && index < m_buttons.size() ? m_buttons[index] : nullptr;
}

void RadioGroup::setItemIndex(int index)
{
    m_fromCode = true;
    if (QRadioButton* button = itemButton(index)) {
        button->setChecked(true);
    } else if (QRadioButton* current = itemButton(itemIndex())) {
        // An exclusive group never unchecks its last checked button by itself.
        current->setAutoExclusive(false);
        current->setChecked(false);
        current->setAutoExclusive(true);
    }
    m_fromCode = false;
}

void RadioGroup::buttonToggled(bool checked)
{
    // A button becoming checked is a new selection; its partner's unchecking
    // is the other half of the same change. A click on the checked button
    // toggles nothing.
    if (checked && !m_fromCode)
        emit clicked();
}

} // namespace knigi
