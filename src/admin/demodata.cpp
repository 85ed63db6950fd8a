#include "demodata.h"

#include "connection.h"
#include "exception.h"

#include <QString>

namespace knigi {

namespace {

struct Department {
    int number;
    const char* name;
    const char* boss;
    int staff;
};

struct Book {
    int number;
    const char* title;
    int department;
    int price;
};

const Department kDepartments[] = {
    { 1, "Бухгалтерия", "Иванова А. П.", 6 },
    { 2, "Отдел кадров", "Петров С. И.", 4 },
    { 3, "Плановый отдел", "Сидоров В. Н.", 8 },
    { 4, "Конструкторское бюро", "Кузнецов Е. М.", 12 },
    { 5, "Библиотека", "Смирнова О. Л.", 3 },
};

// Prices are whole units. The search window is usually tried with 120, which
// is why two departments own a book at that price.
const Book kBooks[] = {
    { 1, "Бухгалтерский учёт", 1, 450 },
    { 2, "Налоговый кодекс", 1, 120 },
    { 3, "Аудит", 1, 210 },
    { 4, "Финансовый анализ", 1, 330 },
    { 5, "Трудовой кодекс", 2, 160 },
    { 6, "Кадровое дело", 2, 95 },
    { 7, "Деловая переписка", 2, 0 },
    { 8, "Основы планирования", 3, 240 },
    { 9, "Экономика фирмы", 3, 300 },
    { 10, "Статистика", 3, 175 },
    { 11, "Сопромат", 4, 520 },
    { 12, "Черчение", 4, 130 },
    { 13, "Детали машин", 4, 410 },
    { 14, "Теория механизмов", 4, 380 },
    { 15, "Справочник технолога", 4, 600 },
    { 16, "Война и мир", 5, 350 },
    { 17, "Анна Каренина", 5, 280 },
    { 18, "Евгений Онегин", 5, 120 },
    { 19, "Мёртвые души", 5, 190 },
    { 20, "Капитанская дочка", 5, 150 },
    { 21, "Отцы и дети", 5, 140 },
};

} // namespace

DemoCounts fillDemoData(Connection& connection)
{
    // The numbers come from the new tables themselves, as a new record's do,
    // so that the next record the program adds gets the next one on every
    // driver: a number given by hand would not move a server's sequence.
    // The tables are new, so they count from 1, as the books' departments
    // expect; a number that came otherwise stops the run.
    const auto numbered = [](const QVariant& got, int expected, const char* table) {
        if (got.toLongLong() != expected)
            throw Exception(QStringLiteral("The new table %1 numbered its record %2 as %3, not %2")
                                .arg(QLatin1String(table))
                                .arg(expected)
                                .arg(got.toString()));
    };
    DemoCounts counts;
    const QString department
        = QStringLiteral("INSERT INTO Otdel (Otdel, Boss, KolStd) VALUES (:name, :boss, :staff) RETURNING NOtdel");
    for (const Department& d : kDepartments) {
        numbered(connection.execute(department,
                     { { QStringLiteral("name"), QString::fromUtf8(d.name) },
                         { QStringLiteral("boss"), QString::fromUtf8(d.boss) }, { QStringLiteral("staff"), d.staff } }),
            d.number, "Otdel");
        ++counts.departments;
    }
    const QString book
        = QStringLiteral("INSERT INTO kng (Kng, NOtdel, Cena) VALUES (:title, :department, :price) RETURNING NKng");
    for (const Book& b : kBooks) {
        numbered(connection.execute(book,
                     { { QStringLiteral("title"), QString::fromUtf8(b.title) },
                         { QStringLiteral("department"), b.department }, { QStringLiteral("price"), b.price } }),
            b.number, "kng");
        ++counts.books;
    }
    return counts;
}

} // namespace knigi
