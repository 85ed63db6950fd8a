/*
 * Reads query texts by scanning characters and matching patterns, without parsing SQL in full. One
 * left-to-right scan finds the ":name" parameters; the name list and the numbered rewrite are both
 * built from its result, so they agree on what counts as a parameter. The test for a simple select
 * stands apart and answers not simple whenever a pattern is in doubt. The functions keep no state
 * between calls except compiled patterns.
 */
#include "sqltext.h"

#include <QRegularExpression>

#include <algorithm>

namespace knigi {

QVector<SqlParameter> findParameters(const QString& sql)
{
    QVector<SqlParameter> found;
    QChar quote;
    // A quote left open makes the rest of the text quoted, so no parameter is found after it.
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql[i];
        if (!quote.isNull()) {
            // A doubled quote ends the quoted part and starts it again.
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
        if (i + 1 < sql.size() && sql[i + 1] == QLatin1Char(':')) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < sql.size()) {
            const QChar e = sql[end];
            if (e == QLatin1Char(' ') || e == QLatin1Char('\r') || e == QLatin1Char('\n') || e == QLatin1Char(')')
                || e == QLatin1Char(',') || e == QLatin1Char(';'))
                break;
            ++end;
        }
        if (end > i + 1)
            found.append({ sql.mid(i + 1, end - i - 1), i, end - i });
        // The loop's own increment then lands on the character that ended the name, so that one is
        // examined too.
        i = end - 1;
    }
    return found;
}

QStringList parameterNames(const QString& sql)
{
    QStringList names;
    for (const SqlParameter& p : findParameters(sql))
        if (!names.contains(p.name, Qt::CaseInsensitive))
            names.append(p.name);
    return names;
}

// Equal names share a number, whatever their case: "a = :X or b = :y or c = :x" calls placeholder
// with 1, 2 and 1, and names becomes X, y, in the spelling met first. names may be null.
QString numberParameters(const QString& sql, const std::function<QString(int)>& placeholder, QStringList* names)
{
    QStringList seen;
    QString result;
    qsizetype from = 0;
    for (const SqlParameter& p : findParameters(sql)) {
        qsizetype number = 0;
        while (number < seen.size() && seen[number].compare(p.name, Qt::CaseInsensitive) != 0)
            ++number;
        if (number == seen.size()) {
            seen.append(p.name);
        }
        result += QStringView(sql).mid(from, p.position - from);
        result += placeholder(int(number) + 1);
        from = p.position + p.length;
    }
    result += QStringView(sql).mid(from);
    if (names)
        *names = seen;
    return result;
}

SimpleSelect parseSimpleSelect(const QString& sql)
{
    // The condition is matched lazily, so a closing ";" and the spaces around it stay out of it:
    // "where a = 1 ;" gives "a = 1".
    static const QRegularExpression simple(
        QStringLiteral("^\\s*select\\s+\\*\\s+from\\s+([A-Za-z_][A-Za-z0-9_]*)(?:\\s+where\\s+(.*?))?\\s*;?\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    // Searched for in the condition without regard to quotes, so a string such as 'for' also makes
    // the text not simple.
    static const QRegularExpression clauses(
        QStringLiteral(
            "\\b(order|group|limit|offset|fetch|union|intersect|except|having|window|select|for)\\b|;|--|/\\*"),
        QRegularExpression::CaseInsensitiveOption);
    SimpleSelect result;
    const auto m = simple.match(sql);
    // Matched ignoring case, the name's letters could be others that fold
    // to ASCII (a long s): the table must be an ASCII identifier as written.
    static const QRegularExpression identifier(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z_][A-Za-z0-9_]*")));
    // Likewise the keywords: "ſelect" is no select. Everything before the
    // condition must be plain ASCII.
    const qsizetype head = m.hasMatch() ? (m.capturedStart(2) >= 0 ? m.capturedStart(2) : m.capturedEnd(1)) : 0;
    const bool ascii = std::all_of(sql.cbegin(), sql.cbegin() + head, [](QChar c) { return c.unicode() < 0x80; });
    if (m.hasMatch() && ascii && identifier.match(m.captured(1)).hasMatch()
        && !clauses.match(m.captured(2)).hasMatch()) {
        result.simple = true;
        result.table = m.captured(1);
        result.where = m.captured(2);
    }
    return result;
}

} // namespace knigi
