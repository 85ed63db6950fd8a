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
// The rows are a screen's worth of the dataset's records, not all of them:
// at most capacity() records from record top() on, and the current record
// is always among them. A move of the dataset past them scrolls them (the
// current record goes to the nearest edge, or stays on the screen row set
// with keepCurrentAt()); so a view of the model keeps a section per row
// shown, whatever the length of the result. The scroll bar of a view is
// the model's top() in a range of length() - capacity().
//
// Cell texts are the fields' display texts (edit texts for Qt::EditRole),
// read with the dataset positioned on the cell's record: a cell shows one
// line, so Qt::DisplayRole gives the first line of the text, at most
// kShownChars characters of it (Field::displayLine()), whatever the length of
// the value. The vertical header holds the record indicator: IndicatorRole
// gives an Indicator for each row, Qt::DisplayRole a glyph for the current
// row.
class DatasetModel : public QAbstractTableModel, public DataLink {
    Q_OBJECT
public:
    enum Indicator { NoIndicator, BrowseIndicator, EditIndicator, InsertIndicator };
    static constexpr int IndicatorRole = Qt::UserRole + 1;
    // Characters of a text that a cell shows at most: more than a screen is
    // wide in pixels.
    static constexpr qsizetype kShownChars = 8192;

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
    // The dataset's index of the record shown in row.
    int recordOf(int row) const { return m_top + row; }
    // The index of the record in row 0.
    int top() const { return m_top; }
    // Rows shown at most (the whole rows a view has room for); unbounded
    // until a view sets it.
    int capacity() const { return m_capacity; }
    void setCapacity(int rows);
    // The dataset's length as far as it is known (fetchedRecordCount()).
    int length() const;
    // Whether that is the full count.
    bool isCounted() const;
    // The next move of the dataset leaves its record on this row (a page
    // or a scroll moves the rows under it); -1 to follow it at the edges.
    void keepCurrentAt(int row) { m_anchorRow = row; }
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

signals:
    // The dataset's current record moved, or the rows were reset: a view
    // moves its current cell to currentRow().
    void currentRecordChanged();
    // The columns were bound again (the dataset opened or closed, or the
    // list changed).
    void fieldsChanged();
    // The rows were placed again: top(), length() or isCounted() may differ.
    void positionChanged();

protected:
    void activeChanged() override;
    void dataSetChanged() override;
    void dataSetScrolled() override;
    void recordChanged(Field* field) override;
    void stateChanged() override;
    void updateData() override;
    void rowsRefreshing() override;
    void rowsRefreshed() override;
    void lengthChanged() override;

private:
    bool isCell(const QModelIndex& index) const;
    // Binds the columns to the fields of these names and resets the rows.
    void rebind(const QStringList& names);
    void bindFields();
    void resetRows();
    // Places the rows around the current record and tells the views what
    // changed: rows at the end come or go, the others show new records.
    void placeRows();
    // The top and row count for the current record and length.
    void computePlace(int& top, int& rows);
    void updateIndicator(bool markChanged = false);

    QStringList m_names;
    QStringList m_titles;
    QList<QPointer<Field>> m_fields;
    int m_top = 0;
    int m_rows = 0; // rows the views know of
    static constexpr int kUnbounded = 1 << 30;
    int m_capacity = kUnbounded;
    int m_anchorRow = -1;
    int m_currentRow = -1; // screen row of the current record at the last placing
    QVariant m_topKey; // the record at the top while a refresh runs
    int m_indicatorRow = -1; // row whose indicator the views show
    std::function<void()> m_updateData;
    QMetaObject::Connection m_sourceGone;
};

} // namespace knigi
