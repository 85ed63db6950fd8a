// Which query texts are read by keys: whatever the test calls simple must
// be one "select * from <table>" with an identifier for the table and at
// most a condition that cannot hide a second statement, a comment or a
// second select; and texts that plainly are of that form must be simple.

#include "fuzzcheck.h"

#include "sqltext.h"

namespace {

// The blanks of SQL: the ASCII spaces, tabs and line breaks. A space of
// Unicode elsewhere (U+00A0 and the like) is no separator to the database.
bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool isIdentifier(const QString& name)
{
    if (name.isEmpty() || !(isAsciiLetter(name[0]) || name[0] == u'_'))
        return false;
    for (const QChar c : name)
        if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == u'_'))
            return false;
    return true;
}

// A word of the text as a reader of SQL would see it ends where a letter,
// digit or underscore does.
bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c.isMark() || c == u'_';
}

// Reads the text with a cursor from the front: each step takes what must
// come next or says it is not there.
class Reader {
public:
    explicit Reader(const QString& text)
        : m_text(text)
    {
    }

    qsizetype blanks()
    {
        const qsizetype from = m_at;
        while (m_at < m_text.size() && isBlank(m_text[m_at]))
            ++m_at;
        return m_at - from;
    }

    // The word in ASCII letters of either case.
    bool word(QLatin1StringView word)
    {
        if (m_at + word.size() > m_text.size())
            return false;
        for (qsizetype i = 0; i < word.size(); ++i) {
            const QChar c = m_text[m_at + i];
            if (!isAsciiLetter(c) || c.toLower() != QLatin1Char(word[i]))
                return false;
        }
        m_at += word.size();
        return true;
    }

    bool exactly(const QString& text)
    {
        if (QStringView(m_text).mid(m_at).startsWith(text)) {
            m_at += text.size();
            return true;
        }
        return false;
    }

    bool atEnd() const { return m_at == m_text.size(); }

private:
    const QString& m_text;
    qsizetype m_at = 0;
};

// What follows the table or the condition: blanks, at most one ";", blanks.
bool endsThere(Reader& r)
{
    r.blanks();
    r.exactly(QStringLiteral(";"));
    r.blanks();
    return r.atEnd();
}

// The word "select" in ASCII letters of either case, standing alone.
bool hasSelectWord(const QString& text)
{
    static const QLatin1StringView word("select");
    for (qsizetype at = 0; at + word.size() <= text.size(); ++at) {
        bool same = true;
        for (qsizetype i = 0; same && i < word.size(); ++i) {
            const QChar c = text[at + i];
            same = isAsciiLetter(c) && c.toLower() == QLatin1Char(word[i]);
        }
        const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
        const bool endsWord = at + word.size() == text.size() || !isWordCharacter(text[at + word.size()]);
        if (same && startsWord && endsWord)
            return true;
    }
    return false;
}

void checkAnswer(const QString& sql)
{
    const knigi::SimpleSelect s = knigi::parseSimpleSelect(sql);
    if (!s.simple) {
        KNIGI_FUZZ_CHECK(s.table.isEmpty() && s.where.isEmpty(), sql,
            QStringLiteral("not simple, yet table \"%1\" and condition \"%2\"")
                .arg(knigi::fuzz::escaped(s.table), knigi::fuzz::escaped(s.where)));
        return;
    }
    const QString said = QStringLiteral("simple, table \"%1\", condition \"%2\"")
                             .arg(knigi::fuzz::escaped(s.table), knigi::fuzz::escaped(s.where));
    KNIGI_FUZZ_CHECK(isIdentifier(s.table), sql, said + QStringLiteral(": the table is no identifier"));

    Reader r(sql);
    r.blanks();
    const bool form = r.word(QLatin1StringView("select")) && r.blanks() > 0 && r.exactly(QStringLiteral("*"))
        && r.blanks() > 0 && r.word(QLatin1StringView("from")) && r.blanks() > 0 && r.exactly(s.table);
    KNIGI_FUZZ_CHECK(form, sql, said + QStringLiteral(": the text does not start with select * from <table>"));
    if (s.where.isEmpty()) {
        Reader withoutCondition = r;
        const bool ends = endsThere(withoutCondition);
        // An empty condition after the word "where" reads as none.
        const bool emptyWhere = !ends && r.blanks() > 0 && r.word(QLatin1StringView("where")) && endsThere(r);
        KNIGI_FUZZ_CHECK(ends || emptyWhere, sql, said + QStringLiteral(": more follows the table"));
    } else {
        const bool condition = r.blanks() > 0 && r.word(QLatin1StringView("where")) && r.blanks() > 0
            && r.exactly(s.where) && endsThere(r);
        KNIGI_FUZZ_CHECK(condition, sql, said + QStringLiteral(": the text is not <table> where <condition>"));
        KNIGI_FUZZ_CHECK(!isBlank(s.where.front()) && !isBlank(s.where.back()), sql,
            said + QStringLiteral(": the condition keeps blanks around it"));
    }
    KNIGI_FUZZ_CHECK(
        !s.where.contains(u';') && !s.where.contains(QLatin1String("--")) && !s.where.contains(QLatin1String("/*")),
        sql, said + QStringLiteral(": the condition holds a statement end or a comment"));
    KNIGI_FUZZ_CHECK(!hasSelectWord(s.where), sql, said + QStringLiteral(": the condition holds a select"));
}

// The input made into a table name and a condition that plainly fit the
// form: the text built of them must be simple, with them as its parts.
void checkPlainForm(const uint8_t* data, size_t size)
{
    static const char identifierCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
    static const char conditionCharacters[] = "ab1=<>+()' \t\n";
    if (size == 0)
        return;
    const size_t split = data[0] % size;
    QString table;
    for (size_t i = 1; i <= split && i < size; ++i)
        table += QLatin1Char(identifierCharacters[data[i] % (sizeof identifierCharacters - 1)]);
    if (table.isEmpty() || isAsciiDigit(table[0]))
        table.prepend(u'_');
    QString condition;
    for (size_t i = split + 1; i < size; ++i)
        condition += QLatin1Char(conditionCharacters[data[i] % (sizeof conditionCharacters - 1)]);
    const QString trimmed = condition.trimmed();

    const QString bare = QStringLiteral("select * from ") + table;
    const knigi::SimpleSelect a = knigi::parseSimpleSelect(bare);
    KNIGI_FUZZ_CHECK(a.simple && a.table == table && a.where.isEmpty(), bare,
        QStringLiteral("a plain text is not simple or not read back"));
    if (trimmed.isEmpty())
        return;
    const QString full
        = QStringLiteral("  SELECT\t*\nFrom ") + table + QStringLiteral(" WHERE ") + condition + QStringLiteral(" ; ");
    const knigi::SimpleSelect b = knigi::parseSimpleSelect(full);
    KNIGI_FUZZ_CHECK(b.simple && b.table == table && b.where == trimmed, full,
        QStringLiteral("a plain text is not simple or not read back: %1, table \"%2\", condition \"%3\"")
            .arg(b.simple)
            .arg(knigi::fuzz::escaped(b.table), knigi::fuzz::escaped(b.where)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkAnswer(knigi::fuzz::utf8Text(data, size));
    checkAnswer(knigi::fuzz::latin1Text(data, size));
    checkPlainForm(data, size);
    return 0;
}
