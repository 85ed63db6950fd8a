#pragma once

#include <QString>

// The texts the main window's book query runs, in one place for the window
// and for the tests of the data components, which must not need the window.
namespace knigi::bookqueries {

// Every book.
inline QString allBooks()
{
    return QStringLiteral("select * from kng");
}

// The books of the current department, linked to the department list.
inline QString departmentBooks()
{
    return QStringLiteral("select * from kng where NOtdel = :NOtdel");
}

// The books at the price the user gives.
inline QString priceSearch()
{
    return QStringLiteral("select * from kng where Cena = :p");
}

} // namespace knigi::bookqueries
