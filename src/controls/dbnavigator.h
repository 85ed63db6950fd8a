#pragma once

#include "datasource.h"

#include <QPointer>
#include <QWidget>

#include <array>

class QAbstractButton;

namespace knigi {

// Ten buttons acting on a data source's dataset, left to right First, Prior,
// Next, Last, Insert, Delete, Edit, Post, Cancel, Refresh, each as wide as a
// tenth of the navigator (24 pixels in a 240 pixel navigator), each with its
// tooltip ("First record" ... "Refresh data") as its accessible name.
//
// A button is enabled only while its action makes sense: First and Prior
// while the dataset is open and not at its beginning, Next and Last while
// open and not at its end, Insert and Refresh while it can be modified,
// Delete while it can be modified and is not empty, Edit while it can be
// modified and is not editing, Post and Cancel while it can be modified and
// is editing. The states follow every notification of the data source.
//
// Prior and Next repeat while held (after 400 ms, then every 100 ms). Delete
// asks confirmDelete() first. Every action runs through guarded(): an error
// is shown in the error box and stops a held button. The buttons never take
// the focus, so Tab passes the navigator by.
class DbNavigator : public QWidget {
    Q_OBJECT
public:
    enum class Button { First, Prior, Next, Last, Insert, Delete, Edit, Post, Cancel, Refresh };
    static constexpr int kButtonCount = 10;

    explicit DbNavigator(QWidget* parent = nullptr);
    ~DbNavigator() override;

    DataSource* dataSource() const { return m_source.data(); }
    void setDataSource(DataSource* source);

    QAbstractButton* button(Button which) const { return m_buttons[size_t(which)]; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateButtons();
    void run(Button which);
    void layoutButtons();

    QPointer<DataSource> m_source;
    std::array<QAbstractButton*, kButtonCount> m_buttons {};
    QList<QMetaObject::Connection> m_connections;
    bool m_running = false; // an action (and maybe its error box) is under way
};

} // namespace knigi
