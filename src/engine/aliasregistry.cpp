#include "aliasregistry.h"

#include "exception.h"
#include "privatefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace knigi {

namespace {

const QString kDriver = QStringLiteral("driver");
const QString kPath = QStringLiteral("path");

QString xdgDir(const char* variable, const char* fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QStringView withoutBlanks(QStringView text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && isBlank(text[from]))
        ++from;
    while (to > from && isBlank(text[to - 1]))
        --to;
    return text.sliced(from, to - from);
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

void appendCode(QString& text, char32_t code)
{
    if (code <= 0xFFFF)
        text += QChar(char16_t(code));
    else if (code <= 0x10FFFF)
        text += QChar::fromUcs4(code);
    else
        text += QChar(QChar::ReplacementCharacter);
}

// The rule of alias names, which knigi-admin applies as well; keys follow it
// too.
bool isName(const QString& name)
{
    static const QRegularExpression valid(
        QRegularExpression::anchoredPattern(QStringLiteral("[\\p{L}\\p{N}_][\\p{L}\\p{N}_.-]*")));
    return valid.match(name).hasMatch();
}

// A group name or a key as the file has it: literally, or in the escapes
// of earlier versions when it holds a '%'. Empty when it is not a name.
QString nameIn(QStringView raw)
{
    if (!raw.contains(u'%'))
        return isName(raw.toString()) ? raw.toString() : QString();
    if (raw.compare(u"%General", Qt::CaseInsensitive) == 0)
        return QStringLiteral("General");
    QString name;
    for (qsizetype i = 0; i < raw.size();) {
        if (raw[i] != u'%') {
            name += raw[i++];
            continue;
        }
        const bool wide = i + 1 < raw.size() && raw[i + 1] == u'U';
        const qsizetype from = i + (wide ? 2 : 1);
        const qsizetype digits = wide ? 4 : 2;
        if (from + digits > raw.size())
            return {};
        char32_t code = 0;
        for (qsizetype d = from; d < from + digits; ++d) {
            const int v = hexValue(raw[d]);
            if (v < 0)
                return {};
            code = code * 16 + char32_t(v);
        }
        name += QChar(char16_t(code));
        i = from + digits;
    }
    return isName(name) ? name : QString();
}

// The text between the quotes of a quoted value, its escapes undone.
QString unescaped(QStringView text)
{
    QString value;
    value.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\\' || i + 1 == text.size()) {
            value += c;
            continue;
        }
        const QChar next = text[++i];
        switch (next.unicode()) {
        case u'a':
            value += u'\a';
            break;
        case u'b':
            value += u'\b';
            break;
        case u'f':
            value += u'\f';
            break;
        case u'n':
            value += u'\n';
            break;
        case u'r':
            value += u'\r';
            break;
        case u't':
            value += u'\t';
            break;
        case u'v':
            value += u'\v';
            break;
        case u'"':
        case u'\'':
        case u'?':
        case u'\\':
            value += next;
            break;
        case u'x': {
            // As many hex digits as follow; the writer escapes a hex digit
            // that comes right after such a code.
            qsizetype end = i + 1;
            char32_t code = 0;
            while (end < text.size() && hexValue(text[end]) >= 0) {
                code = std::min<char32_t>(code * 16 + char32_t(hexValue(text[end])), 0x110000);
                ++end;
            }
            if (end == i + 1) {
                value += u'\\';
                value += next;
            } else {
                appendCode(value, code);
                i = end - 1;
            }
            break;
        }
        default:
            if (next >= u'0' && next <= u'7') {
                qsizetype end = i;
                char32_t code = 0;
                while (end < text.size() && text[end] >= u'0' && text[end] <= u'7') {
                    code = std::min<char32_t>(code * 8 + char32_t(text[end].unicode() - u'0'), 0x110000);
                    ++end;
                }
                appendCode(value, code);
                i = end - 1;
            } else {
                // Not an escape: both characters stand.
                value += u'\\';
                value += next;
            }
        }
    }
    return value;
}

bool isQuoted(QStringView text)
{
    return text.size() >= 2 && text.front() == u'"' && text.back() == u'"';
}

// A value from what follows the '=' of its line.
QString valueIn(QStringView text)
{
    const QStringView value = withoutBlanks(text);
    return isQuoted(value) ? unescaped(value.sliced(1, value.size() - 2)) : value.toString();
}

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// A surrogate that is not half of a pair has no UTF-8 form: written as it
// is, it would read back as another character.
bool isLoneSurrogate(const QString& text, qsizetype i)
{
    const QChar c = text[i];
    if (c.isHighSurrogate())
        return i + 1 == text.size() || !text[i + 1].isLowSurrogate();
    if (c.isLowSurrogate())
        return i == 0 || !text[i - 1].isHighSurrogate();
    return false;
}

bool needsCode(const QString& text, qsizetype i)
{
    return isControl(text[i]) || isLoneSurrogate(text, i);
}

bool needsQuotes(const QString& value)
{
    for (qsizetype i = 0; i < value.size(); ++i)
        if (needsCode(value, i))
            return true;
    return valueIn(value) != value;
}

// A value as the writer puts it after the '='.
QString writtenValue(const QString& value)
{
    if (!needsQuotes(value))
        return value;
    QString text = QStringLiteral("\"");
    bool afterCode = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (afterCode && hexValue(c) >= 0) {
            text += QStringLiteral("\\x") + QString::number(c.unicode(), 16);
            continue;
        }
        afterCode = false;
        switch (c.unicode()) {
        case u'"':
            text += QStringLiteral("\\\"");
            break;
        case u'\\':
            text += QStringLiteral("\\\\");
            break;
        case u'\n':
            text += QStringLiteral("\\n");
            break;
        case u'\r':
            text += QStringLiteral("\\r");
            break;
        case u'\t':
            text += QStringLiteral("\\t");
            break;
        default:
            if (needsCode(value, i)) {
                text += QStringLiteral("\\x") + QString::number(c.unicode(), 16);
                afterCode = true;
            } else {
                text += c;
            }
        }
    }
    return text + u'"';
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// One line of the file, as the reader takes it.
struct Line {
    enum Kind { Blank, Comment, Header, Entry, Other };
    Kind kind = Other;
    QString name; // Header: the alias of its group; Entry: the key, in lower case; empty when not a name
    QString value; // Entry
};

Line lineIn(QStringView text)
{
    Line line;
    const QStringView t = withoutBlanks(text);
    if (t.isEmpty()) {
        line.kind = Line::Blank;
    } else if (t.front() == u';' || t.front() == u'#') {
        line.kind = Line::Comment;
    } else if (t.front() == u'[') {
        // A header that does not close still opens a group, of no alias:
        // the keys below it belong to none.
        line.kind = Line::Header;
        if (t.size() >= 2 && t.back() == u']')
            line.name = nameIn(t.sliced(1, t.size() - 2));
    } else if (const qsizetype eq = t.indexOf(u'='); eq >= 0) {
        line.kind = Line::Entry;
        // Keys match ignoring case, by their lower case; a key whose lower
        // case is no name (a capital dotted I becomes i and a combining dot)
        // is no key.
        line.name = nameIn(withoutBlanks(t.first(eq))).toLower();
        if (!isName(line.name))
            line.name.clear();
        line.value = valueIn(t.sliced(eq + 1));
    }
    return line;
}

// A group of an alias: its header and the lines up to the last that is
// neither blank nor a comment, those after belonging rather to what follows.
struct Group {
    QString name;
    qsizetype header = 0;
    qsizetype end = 0;
};

// The file as read: its lines as they are, up to the LF that ends each (a
// CR before it included), and as the reader takes them.
struct RegistryText {
    QList<QByteArray> raw;
    QList<Line> lines;
    bool crlf = false; // the file's first line ends in CR LF, and so do the lines written into it

    // A line the writer adds, as raw holds it.
    QByteArray rawLine(const QString& text) const
    {
        QByteArray line = text.toUtf8();
        if (crlf)
            line += '\r';
        return line;
    }

    void append(const QString& text)
    {
        raw.append(rawLine(text));
        lines.append(lineIn(text));
    }

    QList<Group> groups() const
    {
        QList<Group> result;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const Line& line = lines[i];
            if (line.kind == Line::Header)
                result.append({ line.name, i, i + 1 });
            else if (!result.isEmpty() && line.kind != Line::Blank && line.kind != Line::Comment)
                result.last().end = i + 1;
        }
        result.removeIf([](const Group& g) { return g.name.isEmpty(); });
        return result;
    }

    QList<Group> groupsNamed(const QString& name) const
    {
        QList<Group> result = groups();
        result.removeIf([&](const Group& g) { return g.name.compare(name, Qt::CaseInsensitive) != 0; });
        return result;
    }

    QByteArray bytes() const
    {
        QByteArray data;
        for (const QByteArray& line : raw)
            data += line + '\n';
        return data;
    }

    void erase(qsizetype from, qsizetype to)
    {
        raw.remove(from, to - from);
        lines.remove(from, to - from);
    }

    // Takes a group out, and the blank line that would be left doubled, or
    // left at the top of the file.
    void erase(const Group& g)
    {
        erase(g.header, g.end);
        const qsizetype at = g.header;
        const bool blankAt = at >= lines.size() || lines[at].kind == Line::Blank;
        if (at == 0 && !lines.isEmpty() && blankAt)
            erase(0, 1);
        else if (at > 0 && lines[at - 1].kind == Line::Blank && blankAt)
            erase(at - 1, at);
    }
};

// Reads the registry; nothing when there is no file.
std::optional<RegistryText> readRegistry(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st { };
    if (::stat(native.constData(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR)
            return std::nullopt;
        throw EDBEngineError(QStringLiteral("Cannot read the alias registry %1: %2").arg(path, errnoText(code)));
    }
    if (S_ISDIR(st.st_mode))
        throw EDBEngineError(QStringLiteral("Cannot read the alias registry %1: %2").arg(path, errnoText(EISDIR)));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EDBEngineError(QStringLiteral("Cannot read the alias registry %1: %2").arg(path, file.errorString()));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EDBEngineError(QStringLiteral("Cannot read the alias registry %1: %2").arg(path, file.errorString()));

    RegistryText text;
    QList<QByteArray> raw = data.split('\n');
    const bool lastEnds = raw.last().isEmpty();
    if (lastEnds)
        raw.removeLast(); // the line break that ends the last line
    text.crlf = !raw.isEmpty() && raw.first().endsWith('\r');
    if (!lastEnds && text.crlf && !raw.last().endsWith('\r'))
        raw.last() += '\r'; // the line break it gets when written
    for (const QByteArray& line : raw) {
        // A line is read without the CR of a CR LF, whichever line break the
        // file has; it is kept with it, so that a line written back as it
        // was ends as it did.
        QString decoded = QString::fromUtf8(line.endsWith('\r') ? line.first(line.size() - 1) : line);
        if (text.raw.isEmpty() && decoded.startsWith(QChar(QChar::ByteOrderMark)))
            decoded.remove(0, 1);
        text.lines.append(lineIn(decoded));
        text.raw.append(line);
    }
    return text;
}

void writeRegistry(const QString& path, const RegistryText& text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw EDBEngineError(QStringLiteral("Cannot write the alias registry %1: %2").arg(path, file.errorString()));
    // Private before it holds anything.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray data = text.bytes();
    if (file.write(data) != data.size() || !file.commit())
        throw EDBEngineError(QStringLiteral("Cannot write the alias registry %1: %2").arg(path, file.errorString()));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

Alias aliasOf(const RegistryText& text, const Group& group, const QString& registryPath)
{
    Alias alias;
    alias.name = group.name;
    alias.driver = QStringLiteral("sqlite");
    QStringList seen;
    for (qsizetype i = group.header + 1; i < group.end; ++i) {
        const Line& line = text.lines[i];
        if (line.kind != Line::Entry || line.name.isEmpty() || seen.contains(line.name))
            continue;
        seen.append(line.name);
        if (line.name == kDriver)
            alias.driver = line.value;
        else if (line.name == kPath)
            alias.path = line.value.isEmpty()
                ? QString()
                : QDir::cleanPath(QFileInfo(registryPath).absoluteDir().absoluteFilePath(line.value));
        else
            alias.params.insert(line.name, line.value);
    }
    return alias;
}

using Entries = QList<std::pair<QString, QString>>;

// The keys of an alias as the writer puts them, checked against the rule of
// names.
Entries entriesOf(const Alias& alias)
{
    if (!isName(alias.name))
        throw EDBEngineError(QStringLiteral("Cannot register the alias '%1': an alias name consists of letters, "
                                            "digits, '_', '-' and '.', starting with a letter, a digit or '_'")
                                 .arg(alias.name));
    Entries entries { { kDriver, alias.driver } };
    if (!alias.path.isEmpty())
        entries.append({ kPath, alias.path }); // a server's alias has none
    for (auto it = alias.params.cbegin(); it != alias.params.cend(); ++it) {
        const QString key = it.key().toLower();
        if (!isName(key))
            throw EDBEngineError(
                QStringLiteral("Cannot register the alias %1: '%2' is not a key name").arg(alias.name, it.key()));
        if (std::any_of(entries.cbegin(), entries.cend(), [&](const auto& e) { return e.first == key; }))
            throw EDBEngineError(
                QStringLiteral("Cannot register the alias %1: the key %2 is given twice").arg(alias.name, key));
        entries.append({ key, it.value() });
    }
    return entries;
}

QString headerLine(const QString& name)
{
    return QLatin1Char('[') + name + QLatin1Char(']');
}

QString entryLine(const std::pair<QString, QString>& entry)
{
    return entry.first + QLatin1Char('=') + writtenValue(entry.second);
}

} // namespace

AliasRegistry::AliasRegistry(QString filePath)
    : m_filePath(std::move(filePath))
{
}

QString AliasRegistry::defaultPath()
{
    return xdgDir("XDG_CONFIG_HOME", ".config") + QStringLiteral("/knigi/aliases.ini");
}

std::optional<Alias> AliasRegistry::find(const QString& name) const
{
    const std::optional<RegistryText> text = readRegistry(m_filePath);
    if (!text)
        return std::nullopt;
    const QList<Group> groups = text->groupsNamed(name);
    if (groups.isEmpty())
        return std::nullopt;
    return aliasOf(*text, groups.first(), m_filePath);
}

QList<Alias> AliasRegistry::list() const
{
    QList<Alias> result;
    const std::optional<RegistryText> text = readRegistry(m_filePath);
    if (!text)
        return result;
    for (const Group& g : text->groups())
        if (std::none_of(result.cbegin(), result.cend(),
                [&](const Alias& a) { return a.name.compare(g.name, Qt::CaseInsensitive) == 0; }))
            result.append(aliasOf(*text, g, m_filePath));
    std::stable_sort(result.begin(), result.end(),
        [](const Alias& a, const Alias& b) { return a.name.compare(b.name, Qt::CaseInsensitive) < 0; });
    return result;
}

QString AliasRegistry::shownValue(const QString& value)
{
    return writtenValue(value);
}

QString AliasRegistry::groupText(const Alias& alias)
{
    QString text = headerLine(alias.name) + QLatin1Char('\n');
    for (const auto& entry : entriesOf(alias))
        text += entryLine(entry) + QLatin1Char('\n');
    return text;
}

void AliasRegistry::set(const Alias& alias)
{
    const Entries entries = entriesOf(alias);
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!makePrivateFolder(folder))
        throw EDBEngineError(QStringLiteral("Cannot create the folder %1 of the alias registry").arg(folder));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    RegistryText text = readRegistry(m_filePath).value_or(RegistryText());
    const QList<Group> groups = text.groupsNamed(alias.name);
    if (groups.isEmpty()) {
        if (!text.lines.isEmpty() && text.lines.last().kind != Line::Blank)
            text.append(QString());
        text.append(headerLine(alias.name));
        for (const auto& entry : entries)
            text.append(entryLine(entry));
        writeRegistry(m_filePath, text);
        return;
    }

    // A later group of the same name could never be found; it goes. The
    // first is changed in place: a key keeps its line when its value stays,
    // a key the alias no longer has goes, a new one comes after the last
    // line of the group, and lines that belong to no alias stay.
    for (qsizetype g = groups.size() - 1; g > 0; --g)
        text.erase(groups[g]);
    const Group& group = groups.first();
    QList<QByteArray> body;
    body.append(
        text.lines[group.header].name == alias.name ? text.raw[group.header] : text.rawLine(headerLine(alias.name)));
    QStringList written;
    for (qsizetype i = group.header + 1; i < group.end; ++i) {
        const Line& line = text.lines[i];
        if (line.kind != Line::Entry || line.name.isEmpty()) {
            body.append(text.raw[i]);
            continue;
        }
        const auto entry
            = std::find_if(entries.cbegin(), entries.cend(), [&](const auto& e) { return e.first == line.name; });
        if (entry == entries.cend() || written.contains(line.name))
            continue;
        written.append(line.name);
        body.append(line.value == entry->second ? text.raw[i] : text.rawLine(entryLine(*entry)));
    }
    for (const auto& entry : entries)
        if (!written.contains(entry.first))
            body.append(text.rawLine(entryLine(entry)));
    text.raw = text.raw.first(group.header) + body + text.raw.sliced(group.end);
    writeRegistry(m_filePath, text);
}

bool AliasRegistry::remove(const QString& name)
{
    std::optional<RegistryText> text = readRegistry(m_filePath);
    if (!text)
        return false;
    const QList<Group> groups = text->groupsNamed(name);
    if (groups.isEmpty())
        return false;
    for (qsizetype g = groups.size() - 1; g >= 0; --g)
        text->erase(groups[g]);
    writeRegistry(m_filePath, *text);
    return true;
}

} // namespace knigi
