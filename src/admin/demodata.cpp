#include "demodata.h"

#include "connection.h"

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
    DemoCounts counts;
    const QString department
        = QStringLiteral("INSERT INTO Otdel (NOtdel, Otdel, Boss, KolStd) VALUES (:number, :name, :boss, :staff)");
    for (const Department& d : kDepartments) {
        connection.execute(department,
            { { QStringLiteral("number"), d.number }, { QStringLiteral("name"), QString::fromUtf8(d.name) },
                { QStringLiteral("boss"), QString::fromUtf8(d.boss) }, { QStringLiteral("staff"), d.staff } });
        ++counts.departments;
    }
    const QString book
        = QStringLiteral("INSERT INTO kng (NKng, Kng, NOtdel, Cena) VALUES (:number, :title, :department, :price)");
    for (const Book& b : kBooks) {
        connection.execute(book,
            { { QStringLiteral("number"), b.number }, { QStringLiteral("title"), QString::fromUtf8(b.title) },
                { QStringLiteral("department"), b.department }, { QStringLiteral("price"), b.price } });
        ++counts.books;
    }
    // Numbers given by hand do not move a sequence: the next new record
    // would get number 1 and fail on the key.
    if (connection.driverName() == QLatin1String("postgresql")) {
        connection.execute(QStringLiteral("SELECT setval(pg_get_serial_sequence('otdel', 'notdel'), "
                                          "(SELECT max(NOtdel) FROM Otdel))"),
            {});
        connection.execute(
            QStringLiteral("SELECT setval(pg_get_serial_sequence('kng', 'nkng'), (SELECT max(NKng) FROM kng))"), {});
    }
    return counts;
}

} // namespace knigi
