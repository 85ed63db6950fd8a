#pragma once

#include "dataset.h"

#include <QList>
#include <QObject>

namespace knigi {

class DataLink;
class Field;

// Connects a dataset to the controls and detail queries that show it. Every
// notification of the dataset first runs the data links' hooks, in the order
// the links were attached, then emits the matching signal. The signals are for
// observers that cannot fail (repaints, tests); anything that may throw is a
// DataLink.
class DataSource : public QObject {
    Q_OBJECT
public:
    explicit DataSource(QObject* parent = nullptr);
    ~DataSource() override;

    Dataset* dataSet() const { return m_dataSet; }
    void setDataSet(Dataset* dataSet);
    // Typing into a bound control puts the record into editing (default true).
    bool autoEdit() const { return m_autoEdit; }
    void setAutoEdit(bool autoEdit) { m_autoEdit = autoEdit; }
    DataSetState state() const { return m_dataSet ? m_dataSet->state() : DataSetState::Inactive; }

    // Puts the dataset into editing when autoEdit allows; true when it is
    // editing or inserting afterwards.
    bool edit();

signals:
    void activeChanged();
    void dataSetChanged();
    void dataSetScrolled();
    void recordChanged(knigi::Field* field);
    void stateChanged();
    // Around a refresh that shows other programs' commits.
    void rowsRefreshing();
    void rowsRefreshed();
    // The count became known, or the rows placed from the end moved to
    // their exact indexes.
    void lengthChanged();

private:
    friend class Dataset;
    friend class DataLink;
    void dataEvent(DataEvent event, Field* field);
    bool linksAreEditing() const;

    Dataset* m_dataSet = nullptr;
    bool m_autoEdit = true;
    QList<DataLink*> m_links;
};

} // namespace knigi
