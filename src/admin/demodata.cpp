#include "demodata.h"

#include "sqliteconnection.h"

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
    {1, "Бухгалтерия", "Иванова А. П.", 6},    {2, "Отдел кадров", "Петров С. И.", 4},
    {3, "Плановый отдел", "Сидоров В. Н.", 8}, {4, "Конструкторское бюро", "Кузнецов Е. М.", 12},
    {5, "Библиотека", "Смирнова О. Л.", 3},
};

// Prices are whole units. The search window is usually tried with 120, which
// is why two departments own a book at that price.
const Book kBooks[] = {
    {1, "Бухгалтерский учёт", 1, 450}, {2, "Налоговый кодекс", 1, 120},    {3, "Аудит", 1, 210},
    {4, "Финансовый анализ", 1, 330},  {5, "Трудовой кодекс", 2, 160},     {6, "Кадровое дело", 2, 95},
    {7, "Деловая переписка", 2, 0},    {8, "Основы планирования", 3, 240}, {9, "Экономика фирмы", 3, 300},
    {10, "Статистика", 3, 175},        {11, "Сопромат", 4, 520},           {12, "Черчение", 4, 130},
    {13, "Детали машин", 4, 410},      {14, "Теория механизмов", 4, 380},  {15, "Справочник технолога", 4, 600},
    {16, "Война и мир", 5, 350},       {17, "Анна Каренина", 5, 280},      {18, "Евгений Онегин", 5, 120},
    {19, "Мёртвые души", 5, 190},      {20, "Капитанская дочка", 5, 150},  {21, "Отцы и дети", 5, 140},
};

} // namespace

DemoCounts fillDemoData(SqliteConnection& connection)
{
    DemoCounts counts;
    SqliteStatement& department =
        connection.statement(QStringLiteral("INSERT INTO Otdel (NOtdel, Otdel, Boss, KolStd) VALUES (?1, ?2, ?3, ?4)"));
    for (const Department& d : kDepartments) {
        StatementUse use(department);
        use->bind(1, d.number);
        use->bind(2, QString::fromUtf8(d.name));
        use->bind(3, QString::fromUtf8(d.boss));
        use->bind(4, d.staff);
        use->step();
        ++counts.departments;
    }
    SqliteStatement& book =
        connection.statement(QStringLiteral("INSERT INTO kng (NKng, Kng, NOtdel, Cena) VALUES (?1, ?2, ?3, ?4)"));
    for (const Book& b : kBooks) {
        StatementUse use(book);
        use->bind(1, b.number);
        use->bind(2, QString::fromUtf8(b.title));
        use->bind(3, b.department);
        use->bind(4, b.price);
        use->step();
        ++counts.books;
    }
    return counts;
}

} // namespace knigi
