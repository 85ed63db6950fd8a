#pragma once

#include <QGroupBox>
#include <QList>
#include <QStringList>

class QRadioButton;
class QVBoxLayout;

namespace knigi {

// A group box of radio items in one column, at most one selected.
//
// clicked() fires only when an item becomes selected through the user: a
// click or Space on an item that is not selected, or the arrow keys moving
// the focus onto one. itemIndex() already holds the new item then. Clicking
// the selected item, and anything set from code (setItemIndex(), setItems()),
// fire nothing. The accessible name is the title.
class RadioGroup : public QGroupBox {
    Q_OBJECT
    Q_PROPERTY(QStringList items READ items WRITE setItems)
    Q_PROPERTY(int itemIndex READ itemIndex WRITE setItemIndex)
public:
    explicit RadioGroup(QWidget* parent = nullptr);

    QStringList items() const { return m_items; }
    // Replaces the items; the selection stays when its index still exists.
    void setItems(const QStringList& items);

    // -1 when none is selected.
    int itemIndex() const;
    // Selects the item at index, or none for an index out of range.
    void setItemIndex(int index);

    QRadioButton* itemButton(int index) const;

signals:
    void clicked();

private:
    void buttonToggled(bool checked);

    QStringList m_items;
    QList<QRadioButton*> m_buttons;
    QVBoxLayout* m_layout;
    bool m_fromCode = false;
};

} // namespace knigi
