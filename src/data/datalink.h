#pragma once

namespace knigi {

class DataSource;
class Dataset;
class Field;

// A receiver of a data source's notifications: a grid, a navigator, a
// detail query. The hooks run inside the dataset operation that caused them
// and may throw; the operation then stops there. A link detaches itself when
// destroyed, and is detached when its data source is destroyed.
class DataLink {
public:
    DataLink() = default;
    virtual ~DataLink();
    DataLink(const DataLink&) = delete;
    DataLink& operator=(const DataLink&) = delete;

    DataSource* dataSource() const { return m_dataSource; }
    void setDataSource(DataSource* source);
    Dataset* dataSet() const;
    // The data source has an open dataset.
    bool active() const;

protected:
    friend class DataSource;
    virtual void activeChanged() { }
    virtual void dataSetChanged() { }
    virtual void dataSetScrolled() { }
    // field is null when the whole record was re-read.
    virtual void recordChanged(Field* field) { (void)field; }
    // Browse, edit or insert began.
    virtual void stateChanged() { }
    virtual void updateData() { }
    virtual void checkBrowseMode() { }
    virtual void rowsRefreshing() { }
    virtual void rowsRefreshed() { }
    virtual void lengthChanged() { }
    // True while the link holds a record of its own in editing that a
    // refresh of this dataset would disturb (a detail query's book).
    virtual bool holdsEditing() const { return false; }

private:
    DataSource* m_dataSource = nullptr;
};

} // namespace knigi
