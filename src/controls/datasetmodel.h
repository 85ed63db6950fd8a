#pragma once

#include "datalink.h"
#include "field.h"

#include <QAbstractTableModel>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>

#include <functional>

namespace knigi {

class DataSource;
class Dataset;

// The rows of a data source's dataset as a table: one column per listed
// field name, in the listed order, one row per record.
//
// The model is a data link, so it changes with the dataset inside the
// dataset's own operations: a new result, posted, cancelled, inserted or
// deleted rows reset it; a move emits currentRecordChanged(); a changed field
// emits dataChanged() for the current row. Its hooks never throw, except
// updateData, which runs the handler set with setUpdateDataHandler() and lets
// its error stop the post.
//
// Columns are bound to the fields of that name each time the dataset opens
// (the fields of a dataset without persistent fields live only while it is
// open); a name without a field gives an empty, read-only column.
//
// Rows are those the dataset knows without further reads
// (Dataset::fetchedRecordCount()); fetchMore() counts the whole result, which
// may read every key, so a view asks for it only once it has been painted;
// countRows() does it at once.
//
// Cell texts are the fields' display texts (edit texts for Qt::EditRole),
// read with the dataset positioned on the cell's row. The vertical header
// holds the record indicator: IndicatorRole gives an Indicator for each row,
// Qt::DisplayRole a glyph for the current row.
class DatasetModel : public QAbstractTableModel, public DataLink {
    Q_OBJECT
public:
    enum Indicator { NoIndicator, BrowseIndicator, EditIndicator, InsertIndicator };
    static constexpr int IndicatorRole = Qt::UserRole + 1;

    explicit DatasetModel(QObject* parent = nullptr);
    ~DatasetModel() override;

    // The data source may be destroyed before the model; the model then
    // shows nothing.
    void setDataSource(DataSource* source);

    QStringList columnFields() const { return m_names; }
    void setColumnFields(const QStringList& names);
    QStringList columnTitles() const { return m_titles; }
    // Titles in column order; a column without a title shows its field name.
    void setColumnTitles(const QStringList& titles);
    QString columnTitle(int column) const;

    // The field shown in column; null when the dataset is closed or has no
    // such field.
    Field* field(int column) const;
    // The row of the dataset's current record; -1 when there is none.
    int currentRow() const;
    // Whether the cell's field may be written now, the record being put into
    // editing first when it is browsed.
    bool canEdit(const QModelIndex& index) const;
    // Writes text typed into a cell of the current row through the field's
    // setAsString(), putting the record into editing first (autoEdit).
    // Throws the dataset's or the field's error.
    void writeCell(const QModelIndex& index, const QString& text);

    // Runs inside every post and every checkBrowseMode while a record is
    // being edited, before the record is written: the view writes its open
    // editor into the field. May throw, which stops the post.
    void setUpdateDataHandler(std::function<void()> handler) { m_updateData = std::move(handler); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Qt::EditRole: as writeCell(); an error is shown in the error box and
    // false returned.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // True while the dataset has not counted its rows.
    bool canFetchMore(const QModelIndex& parent) const override;
    // Asks for countRows() on the next turn of the event loop.
    void fetchMore(const QModelIndex& parent) override;
    // Counts the dataset's rows and adds the ones not shown yet; an error is
    // shown in the error box.
    void countRows();

signals:
    // The dataset's current record moved, or the rows were reset: a view
    // moves its current cell to currentRow().
    void currentRecordChanged();
    // The columns were bound again (the dataset opened or closed, or the
    // list changed).
    void fieldsChanged();
    // Around rows read again to show other programs' commits: the rows
    // change in place (and come or go at the end), without a reset, so a
    // view keeps its place, column and selection.
    void refreshingRows();
    void rowsRefreshedInPlace();

protected:
    void activeChanged() override;
    void dataSetChanged() override;
    void dataSetScrolled() override;
    void recordChanged(Field* field) override;
    void editingChanged() override;
    void updateData() override;
    void rowsRefreshing() override;
    void rowsRefreshed() override;

private:
    bool isCell(const QModelIndex& index) const;
    int liveRowCount() const;
    // Binds the columns to the fields of these names and resets the rows.
    void rebind(const QStringList& names);
    void bindFields();
    void resetRows();
    void growRows();
    void updateIndicator();

    QStringList m_names;
    QStringList m_titles;
    QList<QPointer<Field>> m_fields;
    int m_rows = 0; // rows the views know of
    int m_indicatorRow = -1; // row whose indicator the views show
    bool m_fetchPending = false;
    std::function<void()> m_updateData;
    QMetaObject::Connection m_sourceGone;
};

} // namespace knigi
