#include "param.h"

namespace knigi {

QStringList Param::parse(const QString& sql)
{
    QStringList names;
    QChar quote;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql[i];
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            continue;
        }
        if (c != QLatin1Char(':'))
            continue;
        // "::" is a colon of the SQL itself (a type cast), not a parameter.
        if (i + 1 < sql.size() && sql[i + 1] == QLatin1Char(':')) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < sql.size()) {
            const QChar e = sql[end];
            if (e == QLatin1Char(' ') || e == QLatin1Char('\r') || e == QLatin1Char('\n')
                || e == QLatin1Char(')') || e == QLatin1Char(',') || e == QLatin1Char(';'))
                break;
            ++end;
        }
        const QString name = sql.mid(i + 1, end - i - 1);
        if (!name.isEmpty() && !names.contains(name, Qt::CaseInsensitive))
            names.append(name);
        i = end - 1;
    }
    return names;
}

} // namespace knigi
