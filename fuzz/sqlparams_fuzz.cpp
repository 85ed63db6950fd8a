// The ":name" parameters of a query text against a second reading of their
// rules, written out plainly here, and what must hold of any answer: every
// parameter lies inside the text and starts with its colon, and numbering
// the parameters changes nothing but the parameters.

#include "fuzzcheck.h"

#include "sqltext.h"

#include <QVector>

#include <algorithm>

namespace {

using knigi::SqlParameter;

bool endsName(QChar c)
{
    return c == u' ' || c == u'\r' || c == u'\n' || c == u')' || c == u',' || c == u';';
}

// Outside quotes, inside single quotes or inside double quotes; a quote
// character inside quotes of its own kind ends them unless the next
// character is the same quote, in which case both stand for one quote and
// the quoted part goes on.
QVector<SqlParameter> expectedParameters(const QString& sql)
{
    enum class State { Plain, InQuote };
    State state = State::Plain;
    QChar quote;
    QVector<SqlParameter> found;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql[i];
        if (state == State::InQuote) {
            if (c == quote) {
                if (i + 1 < n && sql[i + 1] == quote) {
                    i += 2;
                    continue;
                }
                state = State::Plain;
            }
            ++i;
            continue;
        }
        if (c == u'\'' || c == u'"') {
            state = State::InQuote;
            quote = c;
            ++i;
            continue;
        }
        if (c != u':') {
            ++i;
            continue;
        }
        if (i + 1 < n && sql[i + 1] == u':') {
            i += 2; // a cast
            continue;
        }
        qsizetype end = i + 1;
        while (end < n && !endsName(sql[end]))
            ++end;
        if (end == i + 1) { // a colon with no name after it
            ++i;
            continue;
        }
        SqlParameter p;
        p.name = sql.mid(i + 1, end - i - 1);
        p.position = i;
        p.length = end - i;
        found.append(p);
        i = end;
    }
    return found;
}

QStringList expectedNames(const QVector<SqlParameter>& parameters)
{
    QStringList names;
    for (const SqlParameter& p : parameters) {
        bool seen = false;
        for (const QString& name : names)
            seen = seen || name.compare(p.name, Qt::CaseInsensitive) == 0;
        if (!seen)
            names << p.name;
    }
    return names;
}

int numberOf(const QStringList& names, const QString& name)
{
    for (int i = 0; i < names.size(); ++i)
        if (names[i].compare(name, Qt::CaseInsensitive) == 0)
            return i + 1;
    return 0;
}

QString describe(const QVector<SqlParameter>& parameters)
{
    QStringList parts;
    for (const SqlParameter& p : parameters)
        parts << QStringLiteral("\"%1\"@%2+%3").arg(knigi::fuzz::escaped(p.name)).arg(p.position).arg(p.length);
    return QLatin1Char('[') + parts.join(QLatin1String(", ")) + QLatin1Char(']');
}

bool sameParameters(const QVector<SqlParameter>& a, const QVector<SqlParameter>& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].position != b[i].position || a[i].length != b[i].length)
            return false;
    return true;
}

void check(const QString& sql)
{
    const QVector<SqlParameter> found = knigi::findParameters(sql);
    const QVector<SqlParameter> expected = expectedParameters(sql);
    KNIGI_FUZZ_CHECK(sameParameters(found, expected), sql,
        QStringLiteral("findParameters gives %1, the rules give %2").arg(describe(found), describe(expected)));

    qsizetype after = 0;
    for (const SqlParameter& p : found) {
        KNIGI_FUZZ_CHECK(p.position >= after && p.length >= 2 && p.position + p.length <= sql.size(), sql,
            QStringLiteral("parameter %1 lies outside the text or over the one before").arg(describe({ p })));
        KNIGI_FUZZ_CHECK(sql[p.position] == u':' && sql.mid(p.position + 1, p.length - 1) == p.name, sql,
            QStringLiteral("parameter %1 is not the colon and the name there").arg(describe({ p })));
        after = p.position + p.length;
    }

    const QStringList names = knigi::parameterNames(sql);
    const QStringList wantedNames = expectedNames(expected);
    KNIGI_FUZZ_CHECK(names == wantedNames, sql,
        QStringLiteral("parameterNames gives %1, the rules give %2")
            .arg(knigi::fuzz::escaped(names), knigi::fuzz::escaped(wantedNames)));

    // "?N" for the N-th name: the text between the parameters stays as it
    // was, and each parameter becomes the number of its name.
    QStringList numbered;
    int highest = 0;
    const QString text = knigi::numberParameters(
        sql,
        [&](int n) {
            KNIGI_FUZZ_CHECK(n >= 1 && n <= highest + 1, sql,
                QStringLiteral("placeholder asked for %1 after %2").arg(n).arg(highest));
            highest = std::max(highest, n);
            return QStringLiteral("?%1").arg(n);
        },
        &numbered);
    KNIGI_FUZZ_CHECK(numbered == wantedNames, sql,
        QStringLiteral("numberParameters names %1, the rules give %2")
            .arg(knigi::fuzz::escaped(numbered), knigi::fuzz::escaped(wantedNames)));
    QString wanted;
    qsizetype from = 0;
    for (const SqlParameter& p : expected) {
        wanted += sql.mid(from, p.position - from);
        wanted += QStringLiteral("?%1").arg(numberOf(wantedNames, p.name));
        from = p.position + p.length;
    }
    wanted += sql.mid(from);
    KNIGI_FUZZ_CHECK(text == wanted, sql,
        QStringLiteral("numberParameters gives \"%1\", the rules give \"%2\"")
            .arg(knigi::fuzz::escaped(text), knigi::fuzz::escaped(wanted)));

    // The numbered text has no parameters left: the placeholders hold no
    // colon, quote or name end, so nothing around them reads differently.
    const QVector<SqlParameter> left = knigi::findParameters(text);
    KNIGI_FUZZ_CHECK(left.isEmpty(), sql,
        QStringLiteral("the numbered text \"%1\" still has %2").arg(knigi::fuzz::escaped(text), describe(left)));

    // Without a parameter the text comes back as it is.
    if (found.isEmpty()) {
        QStringList none { QStringLiteral("stale") };
        const QString unchanged = knigi::numberParameters(
            sql, [](int) { return QString(); }, &none);
        KNIGI_FUZZ_CHECK(
            unchanged == sql && none.isEmpty(), sql, QStringLiteral("a text without parameters changed when numbered"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(knigi::fuzz::utf8Text(data, size));
    return 0;
}
