#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

namespace knigi {

// The rules by which the program reads its own query texts, the same for
// every driver.

// One ":name" parameter in a text: where its ":" stands and how long it is
// with the colon.
struct SqlParameter {
    QString name;
    qsizetype position = 0;
    qsizetype length = 0;
};

// The parameters of a text in order of appearance: a ":" outside quotes
// followed by a name that ends at a space, a line break, ")", "," or ";" or
// the end of the text. "::" is no parameter (a type cast), and a quote
// doubled inside quotes stays inside them.
QVector<SqlParameter> findParameters(const QString& sql);

// The names of the parameters, each once (names match ignoring case).
QStringList parameterNames(const QString& sql);

// The text with every parameter replaced by placeholder(n), n counting the
// distinct names from 1 in order of appearance, and those names in names.
QString numberParameters(const QString& sql, const std::function<QString(int)>& placeholder, QStringList* names);

// A text of the form "select * from <table> [where <condition>]": such a
// result comes from one table row for row, so it can be read by keys and
// written. Any other text (joins, ordering, grouping, several statements,
// comments) is not simple.
struct SimpleSelect {
    bool simple = false;
    QString table; // as written
    QString where; // empty for none
};
SimpleSelect parseSimpleSelect(const QString& sql);

} // namespace knigi
