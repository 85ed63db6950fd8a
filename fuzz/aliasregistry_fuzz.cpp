// The alias registry read from any file content, through its public
// interface only: every alias it lists is found by its name, in either case
// of its ASCII letters, with the same fields; written into a registry of
// its own it reads back the same, and removing it leaves that registry
// empty; set again as it is into the file it came from it changes no alias
// there, and removed from that file it leaves the others as they were. A
// file the reader refuses may throw knigi::Exception; an alias the reader
// lists must be one the writer takes.

#include "fuzzcheck.h"

#include "aliasregistry.h"
#include "exception.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

using knigi::Alias;
using knigi::AliasRegistry;

QTemporaryDir* folder = nullptr;
quint64 counter = 0;

QString describe(const Alias& a)
{
    QStringList params;
    for (auto it = a.params.cbegin(); it != a.params.cend(); ++it)
        params << QStringLiteral("\"%1\"=\"%2\"").arg(knigi::fuzz::escaped(it.key()), knigi::fuzz::escaped(it.value()));
    return QStringLiteral("{name \"%1\", driver \"%2\", path \"%3\", params {%4}}")
        .arg(knigi::fuzz::escaped(a.name), knigi::fuzz::escaped(a.driver), knigi::fuzz::escaped(a.path),
            params.join(QLatin1String(", ")));
}

bool same(const Alias& a, const Alias& b)
{
    return a.name == b.name && a.driver == b.driver && a.path == b.path && a.params == b.params;
}

// Another spelling of the name that must match it: ASCII letters in the
// other case (other letters may change length or meaning when cased).
QString otherCase(const QString& name)
{
    QString out = name;
    for (QChar& c : out) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - u'a' + u'A');
        else if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() - u'A' + u'a');
    }
    return out;
}

// A file name used once, so that nothing a reader keeps of an earlier file
// can stand in for this one.
QString freshFile(const char* what)
{
    return folder->filePath(QStringLiteral("%1-%2.ini").arg(QLatin1String(what)).arg(++counter));
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
}

QString describe(const QList<Alias>& aliases)
{
    QStringList parts;
    for (const Alias& a : aliases)
        parts << describe(a);
    return QLatin1Char('[') + parts.join(QLatin1String(", ")) + QLatin1Char(']');
}

bool same(const QList<Alias>& a, const QList<Alias>& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i]))
            return false;
    return true;
}

void set(const QString& input, const QString& path, const Alias& alias)
{
    try {
        AliasRegistry(path).set(alias);
    } catch (const knigi::Exception& e) {
        knigi::fuzz::fail("set of a listed alias", input,
            QStringLiteral("%1 listed, set() refuses it: \"%2\"").arg(describe(alias), e.message()));
    }
}

QList<Alias> listOf(const QString& input, const QString& path, const Alias& alias)
{
    try {
        return AliasRegistry(path).list();
    } catch (const knigi::Exception& e) {
        knigi::fuzz::fail("reading after a write", input,
            QStringLiteral("%1 written, reading the file throws \"%2\"").arg(describe(alias), e.message()));
    }
}

std::optional<Alias> findIn(const QString& input, const QString& path, const QString& name)
{
    try {
        return AliasRegistry(path).find(name);
    } catch (const knigi::Exception& e) {
        knigi::fuzz::fail(
            "find", input, QStringLiteral("find(\"%1\") throws \"%2\"").arg(knigi::fuzz::escaped(name), e.message()));
    }
}

bool removeFrom(const QString& input, const QString& path, const QString& name)
{
    try {
        return AliasRegistry(path).remove(name);
    } catch (const knigi::Exception& e) {
        knigi::fuzz::fail("remove", input,
            QStringLiteral("remove(\"%1\") throws \"%2\"").arg(knigi::fuzz::escaped(name), e.message()));
    }
}

// The alias alone in a registry of its own.
void checkRoundTrip(const QString& input, const Alias& alias)
{
    const QString path = freshFile("copy");
    set(input, path, alias);
    const QList<Alias> back = listOf(input, path, alias);
    KNIGI_FUZZ_CHECK(same(back, { alias }), input,
        QStringLiteral("%1 written, read back as %2").arg(describe(alias), describe(back)));
    const std::optional<Alias> found = findIn(input, path, alias.name);
    KNIGI_FUZZ_CHECK(found && same(*found, alias), input,
        QStringLiteral("%1 written, found back as %2")
            .arg(describe(alias), found ? describe(*found) : QStringLiteral("nothing")));

    KNIGI_FUZZ_CHECK(removeFrom(input, path, otherCase(alias.name)), input,
        QStringLiteral("%1 written, cannot be removed").arg(describe(alias)));
    const QList<Alias> left = listOf(input, path, alias);
    KNIGI_FUZZ_CHECK(left.isEmpty() && !findIn(input, path, alias.name), input,
        QStringLiteral("%1 written and removed, %2 left").arg(describe(alias), describe(left)));
    QFile::remove(path);
}

// The alias set again into a copy of the file it came from, then removed
// from another copy.
void checkInPlace(const QString& input, const QByteArray& original, const QList<Alias>& listed, const Alias& alias)
{
    const QString path = freshFile("again");
    writeFile(path, original);
    set(input, path, alias);
    const QList<Alias> after = listOf(input, path, alias);
    KNIGI_FUZZ_CHECK(same(after, listed), input,
        QStringLiteral("%1 set as it was, the aliases %2 become %3")
            .arg(describe(alias), describe(listed), describe(after)));
    QFile::remove(path);

    writeFile(path, original);
    KNIGI_FUZZ_CHECK(removeFrom(input, path, alias.name), input,
        QStringLiteral("%1 listed, cannot be removed").arg(describe(alias)));
    QList<Alias> others;
    for (const Alias& a : listed)
        if (a.name.compare(alias.name, Qt::CaseInsensitive) != 0)
            others << a;
    const QList<Alias> rest = listOf(input, path, alias);
    KNIGI_FUZZ_CHECK(same(rest, others), input,
        QStringLiteral("%1 removed, the aliases %2 become %3").arg(describe(alias), describe(listed), describe(rest)));
    QFile::remove(path);
}

// How many of the aliases of one input are written and removed: each
// costs a dozen file operations, and the fuzzer can bring any alias to the
// front.
constexpr int kWrittenAliases = 3;

void check(const QString& input, const QByteArray& bytes, const QString& path)
{
    QList<Alias> listed;
    try {
        listed = AliasRegistry(path).list();
    } catch (const knigi::Exception&) {
        return;
    }
    int written = 0;
    for (const Alias& alias : listed) {
        // Names match ignoring case: of several that differ only in case,
        // any may answer, but it must be one of them.
        QList<Alias> alike;
        for (const Alias& other : listed)
            if (other.name.compare(alias.name, Qt::CaseInsensitive) == 0)
                alike << other;
        for (const QString& name : { alias.name, otherCase(alias.name) }) {
            const std::optional<Alias> found = findIn(input, path, name);
            bool agrees = false;
            for (const Alias& other : alike)
                agrees = agrees || (found && same(*found, other));
            KNIGI_FUZZ_CHECK(agrees, input,
                QStringLiteral("%1 listed, find(\"%2\") gives %3")
                    .arg(describe(alias), knigi::fuzz::escaped(name),
                        found ? describe(*found) : QStringLiteral("nothing")));
        }
        if (written++ < kWrittenAliases) {
            checkRoundTrip(input, alias);
            checkInPlace(input, bytes, listed, alias);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    // Every file lives in a temporary folder; the default registry is
    // pointed there too, so that nothing can reach the user's own.
    folder = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/knigi-fuzz-XXXXXX"));
    if (!folder->isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder under %s\n", qPrintable(QDir::tempPath()));
        std::abort();
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder->path()));
    std::atexit([] { delete folder; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = freshFile("registry");
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    writeFile(path, bytes);
    check(knigi::fuzz::utf8Text(data, size), bytes, path);
    QFile::remove(path);
    return 0;
}
