// The program's data components writing to a database until they are killed.
//
//   crashchild --alias Otdel --base 1000 [--seed N] [--count N]
//
// Opens the alias (from the registry under $XDG_CONFIG_HOME) as the main
// window does, Table1 on the departments and Query1 live on the books, and
// posts a random mix of new, changed and deleted books and new and changed
// departments. Every key it gives a new row comes from a counter starting at
// --base, so runs with bases far enough apart never collide.
//
// It tells what it does on stdout, one line at a time, each flushed before it
// goes on:
//
//   ready                                          both datasets are open
//   posting <kind> <table> <key> <digest>          before the post is called
//   committed <kind> <table> <key> <digest>        after the post returned
//   failed <kind> <table> <key> <message>          the post threw; exits 2
//
// <kind> is insert, edit or delete; <table> is kng or Otdel; <digest> is the
// rowDigest() of the whole row as it must now be stored ("-" for a delete).
// Without --count it never stops by itself.

#include "rowdigest.h"

#include "datasource.h"
#include "exception.h"
#include "integerfield.h"
#include "query.h"
#include "session.h"
#include "stringfield.h"
#include "table.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void usage()
{
    std::fputs("usage: crashchild --alias NAME --base KEY [--seed N] [--count N]\n", stderr);
    std::exit(1);
}

void say(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

struct Components {
    explicit Components(knigi::Session& session, const QString& alias)
    {
        Table1.setObjectName(QStringLiteral("Table1"));
        Table1.setSession(&session);
        Table1.setDatabaseName(alias);
        Table1.setTableName(QStringLiteral("Otdel.db"));
        DataSource1.setDataSet(&Table1);

        Query1.setObjectName(QStringLiteral("Query1"));
        Query1.setSession(&session);
        Query1.setDatabaseName(alias);
        Query1.addSql(QStringLiteral("select * from kng"));
        Query1.setRequestLive(true);
        Query1NKng.setFieldName(QStringLiteral("NKng"));
        Query1Kng.setFieldName(QStringLiteral("Kng"));
        Query1NOtdel.setFieldName(QStringLiteral("NOtdel"));
        Query1Cena.setFieldName(QStringLiteral("Cena"));
        for (knigi::Field* field : bookFields())
            field->setDataSet(&Query1);
        DataSource2.setDataSet(&Query1);
    }

    QList<knigi::Field*> bookFields() { return { &Query1NKng, &Query1Kng, &Query1NOtdel, &Query1Cena }; }
    QList<knigi::Field*> departmentFields()
    {
        return { Table1.fieldByName(QStringLiteral("NOtdel")), Table1.fieldByName(QStringLiteral("Otdel")),
            Table1.fieldByName(QStringLiteral("Boss")), Table1.fieldByName(QStringLiteral("KolStd")) };
    }

    knigi::Table Table1;
    knigi::DataSource DataSource1;
    knigi::Query Query1;
    knigi::IntegerField Query1NKng;
    knigi::StringField Query1Kng;
    knigi::IntegerField Query1NOtdel;
    knigi::IntegerField Query1Cena;
    knigi::DataSource DataSource2;
};

QVariantList valuesOf(const QList<knigi::Field*>& fields)
{
    QVariantList values;
    for (const knigi::Field* field : fields)
        values << field->value();
    return values;
}

void setValues(const QList<knigi::Field*>& fields, const QVariantList& values)
{
    for (qsizetype i = 0; i < fields.size(); ++i)
        fields[i]->setValue(values[i]);
}

class Writer {
public:
    Writer(Components& c, qint64 base, quint64 seed)
        : m_c(c)
        , m_nextKey(base)
        , m_random(seed)
    {
    }

    // One post of a kind chosen at random; the mix keeps the number of books
    // around a few hundred however long the runs go on.
    void step()
    {
        const int books = m_c.Query1.recordCount();
        const int departments = m_c.Table1.recordCount();
        const int weights[] = {
            books < 50        ? 40
                : books > 400 ? 10
                              : 25, // new book
            books > 0 ? 30 : 0, // changed book
            books == 0        ? 0
                : books > 400 ? 40
                              : 20, // deleted book
            departments < 100 ? 7 : 1, // new department
            departments > 0 ? 13 : 0, // changed department
        };
        int total = 0;
        for (int w : weights)
            total += w;
        int pick = int(m_random.bounded(total));
        int kind = 0;
        while (pick >= weights[kind])
            pick -= weights[kind++];
        switch (kind) {
        case 0:
            insertBook();
            break;
        case 1:
            editBook();
            break;
        case 2:
            deleteBook();
            break;
        case 3:
            insertDepartment();
            break;
        default:
            editDepartment();
            break;
        }
    }

private:
    QVariant title()
    {
        static const char* const words[]
            = { "Война и мир", "Идиот", "Нос", "Обломов", "Бесы", "Дар", "Мать", "Отцы и дети", "Ревизор", "Шинель" };
        if (m_random.bounded(20) == 0)
            return {};
        return QStringLiteral("%1 %2").arg(QString::fromUtf8(words[m_random.bounded(10)])).arg(m_random.bounded(1000));
    }
    QVariant name(const char* const* list, int count)
    {
        return QStringLiteral("%1 %2").arg(QString::fromUtf8(list[m_random.bounded(count)])).arg(m_random.bounded(100));
    }
    QVariant number(int below, bool mayBeEmpty)
    {
        if (mayBeEmpty && m_random.bounded(20) == 0)
            return {};
        return QVariant(qlonglong(m_random.bounded(below)));
    }
    // The key of a department that exists, for a new book.
    QVariant someDepartment()
    {
        const int count = m_c.Table1.recordCount();
        if (count == 0)
            return {};
        knigi::Dataset::RecordScope scope(m_c.Table1, int(m_random.bounded(count)));
        return m_c.Table1.fieldByName(QStringLiteral("NOtdel"))->value();
    }

    // Posts, telling before and after; checks that the record the dataset
    // stands on afterwards is the one written.
    template <typename Post>
    void report(const char* kind, const char* table, qint64 key, const QVariantList& values,
        const QList<knigi::Field*>& fields, Post post)
    {
        const QString digest = values.isEmpty() ? QStringLiteral("-") : rowDigest(values);
        const QString what = QStringLiteral("%1 %2 %3").arg(QLatin1String(kind), QLatin1String(table)).arg(key);
        say(QStringLiteral("posting %1 %2").arg(what, digest));
        try {
            post();
        } catch (const knigi::Exception& e) {
            say(QStringLiteral("failed %1 %2").arg(what, e.message()));
            std::exit(2);
        }
        if (!values.isEmpty() && rowDigest(valuesOf(fields)) != digest) {
            say(QStringLiteral("failed %1 the record read back differs from the one written").arg(what));
            std::exit(2);
        }
        say(QStringLiteral("committed %1 %2").arg(what, digest));
    }

    void insertBook()
    {
        const qint64 key = m_nextKey++;
        const QVariantList values { qlonglong(key), title(), someDepartment(), number(1000, true) };
        const QList<knigi::Field*> fields = m_c.bookFields();
        m_c.Query1.append();
        setValues(fields, values);
        report("insert", "kng", key, values, fields, [&] { m_c.Query1.post(); });
    }

    void editBook()
    {
        m_c.Query1.moveTo(int(m_random.bounded(m_c.Query1.recordCount())));
        const QList<knigi::Field*> fields = m_c.bookFields();
        QVariantList values = valuesOf(fields);
        const quint32 what = m_random.bounded(3);
        if (what != 1)
            values[3] = number(1000, true);
        if (what != 0)
            values[1] = title();
        m_c.Query1.edit();
        setValues(fields, values);
        report("edit", "kng", values[0].toLongLong(), values, fields, [&] { m_c.Query1.post(); });
    }

    void deleteBook()
    {
        m_c.Query1.moveTo(int(m_random.bounded(m_c.Query1.recordCount())));
        report("delete", "kng", m_c.Query1NKng.value().toLongLong(), {}, {}, [&] { m_c.Query1.remove(); });
    }

    void insertDepartment()
    {
        static const char* const departments[] = { "Бухгалтерия", "Склад", "Архив", "Отдел кадров", "Абонемент" };
        static const char* const people[] = { "Иванова", "Петров", "Сидоров", "Кузнецова", "Орлов" };
        const qint64 key = m_nextKey++;
        const QVariantList values { qlonglong(key), name(departments, 5), name(people, 5), number(50, false) };
        const QList<knigi::Field*> fields = m_c.departmentFields();
        m_c.Table1.append();
        setValues(fields, values);
        report("insert", "Otdel", key, values, fields, [&] { m_c.Table1.post(); });
    }

    void editDepartment()
    {
        static const char* const people[] = { "Смирнова", "Волков", "Зайцева", "Морозов", "Лебедева" };
        m_c.Table1.moveTo(int(m_random.bounded(m_c.Table1.recordCount())));
        const QList<knigi::Field*> fields = m_c.departmentFields();
        QVariantList values = valuesOf(fields);
        if (m_random.bounded(2))
            values[2] = name(people, 5);
        values[3] = number(50, true);
        m_c.Table1.edit();
        setValues(fields, values);
        report("edit", "Otdel", values[0].toLongLong(), values, fields, [&] { m_c.Table1.post(); });
    }

    Components& m_c;
    qint64 m_nextKey;
    QRandomGenerator64 m_random;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString alias;
    qint64 base = -1;
    quint64 seed = QRandomGenerator::global()->generate64();
    qint64 count = -1;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size())
            usage();
        const QString& option = args[i];
        const QString& value = args[++i];
        bool ok = true;
        if (option == QLatin1String("--alias"))
            alias = value;
        else if (option == QLatin1String("--base"))
            base = value.toLongLong(&ok);
        else if (option == QLatin1String("--seed"))
            seed = value.toULongLong(&ok);
        else if (option == QLatin1String("--count"))
            count = value.toLongLong(&ok);
        else
            usage();
        if (!ok)
            usage();
    }
    if (alias.isEmpty() || base < 0)
        usage();

    try {
        knigi::Session session;
        Components c(session, alias);
        c.Table1.open();
        c.Query1.open();
        say(QStringLiteral("ready"));
        Writer writer(c, base, seed);
        for (qint64 done = 0; count < 0 || done < count; ++done)
            writer.step();
        c.Query1.close();
        c.Table1.close();
    } catch (const knigi::Exception& e) {
        std::fprintf(stderr, "crashchild: %s\n", e.what());
        return 1;
    }
    return 0;
}
