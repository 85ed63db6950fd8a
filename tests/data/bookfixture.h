#pragma once

// The data components of the main window, declared the way the program
// declares them, over a TempDatabase: Table1 on the departments, Query1 on
// the books with its five persistent fields, and a data source for each.

#include "aliasregistry.h"
#include "bookqueries.h"
#include "datasource.h"
#include "exception.h"
#include "integerfield.h"
#include "query.h"
#include "session.h"
#include "stringfield.h"
#include "table.h"
#include "tempdatabase.h"

#include <QStringList>

// Three departments, the third without books; five books.
inline QStringList bookData()
{
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("INSERT INTO Otdel VALUES (1, 'Бухгалтерия', 'Иванова', 4), (2, 'Склад', 'Петров', 2), "
                          "(3, 'Архив', 'Сидоров', 0)")
        << QStringLiteral("INSERT INTO kng VALUES (1, 'Война и мир', 1, 120), (2, 'Идиот', 1, 80), "
                          "(3, 'Мастер и Маргарита', 2, 200), (4, 'Обломов', 2, 0), (5, 'Нос', 1, 120)");
    return sql;
}

struct BookComponents {
    explicit BookComponents(knigi::Session& session)
    {
        Table1.setObjectName(QStringLiteral("Table1"));
        Table1.setSession(&session);
        Table1.setDatabaseName(QStringLiteral("Otdel"));
        Table1.setTableName(QStringLiteral("Otdel.db"));
        DataSource1.setDataSet(&Table1);

        Query1.setObjectName(QStringLiteral("Query1"));
        Query1.setSession(&session);
        Query1.setDatabaseName(QStringLiteral("Otdel"));
        Query1.addSql(knigi::bookqueries::allBooks());
        Query1NKng.setFieldName(QStringLiteral("NKng"));
        Query1Kng.setFieldName(QStringLiteral("Kng"));
        Query1NOtdel.setFieldName(QStringLiteral("NOtdel"));
        Query1Cena.setFieldName(QStringLiteral("Cena"));
        Query1Cena_Skid.setFieldName(QStringLiteral("Cena_Skid"));
        Query1Cena_Skid.setFieldKind(knigi::FieldKind::Calculated);
        for (knigi::Field* field : fields())
            field->setDataSet(&Query1);
        DataSource2.setDataSet(&Query1);
    }

    QList<knigi::Field*> fields() { return { &Query1NKng, &Query1Kng, &Query1NOtdel, &Query1Cena, &Query1Cena_Skid }; }

    // Replaces the text the way the program does: clear, then one line.
    void setText(const QString& sql)
    {
        Query1.clearSql();
        Query1.addSql(sql);
    }

    // Makes Query1 the books of Table1's current department, as the
    // program's department mode does: linked through DataSource1.
    void linkBooks()
    {
        Query1.setDataSource(&DataSource1);
        setText(knigi::bookqueries::departmentBooks());
    }

    // Titles of the books in the result, in order.
    QStringList titles()
    {
        QStringList result;
        if (!Query1.active())
            return result;
        for (int i = 0; i < Query1.recordCount(); ++i) {
            knigi::Dataset::RecordScope scope(Query1, i);
            result << Query1Kng.asString();
        }
        return result;
    }

    knigi::Table Table1;
    knigi::DataSource DataSource1;
    knigi::Query Query1;
    knigi::IntegerField Query1NKng;
    knigi::StringField Query1Kng;
    knigi::IntegerField Query1NOtdel;
    knigi::IntegerField Query1Cena;
    knigi::StringField Query1Cena_Skid;
    knigi::DataSource DataSource2;
};

// Another copy of the program on the same database: a session of its own,
// with the data components declared as the program declares them.
struct OtherCopy {
    explicit OtherCopy(const TempDatabase& db)
        : session(knigi::AliasRegistry(db.registryPath()))
        , c(session)
    {
    }

    knigi::Session session;
    BookComponents c;
};

// The message of the error a step raises, or "<no error>".
template <typename Step> QString errorOf(Step step)
{
    try {
        step();
    } catch (const knigi::Exception& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}
