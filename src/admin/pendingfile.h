#pragma once

#include <QString>

namespace knigi {

// A file that is made beside its target under a temporary name, readable
// and writable by its owner only (0600), and takes the target's name only
// once it is complete, so that the target is never seen half written.
// Unless published, the temporary file goes again with the object, and
// with it the -journal, -wal and -shm files SQLite may have left beside it.
class PendingFile {
public:
    enum class Kind { Plain, Database };

    // Creates the empty temporary file. Throws Exception, making nothing,
    // when the target is a folder, when it exists and replace is false, or
    // when its folder does not take a new file.
    PendingFile(const QString& target, bool replace, Kind kind);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // The temporary file, absolute.
    const QString& path() const { return m_path; }
    // The target, absolute.
    const QString& target() const { return m_target; }

    // Puts the file on disk and gives it the target's name. A database's
    // target loses its -journal, -wal and -shm files first: left from an
    // older file they would be taken for part of the new one. Without
    // replace a file that took the target's name meanwhile stays, and this
    // throws.
    void publish();

private:
    QString m_target;
    QString m_path;
    bool m_replace;
    Kind m_kind;
    bool m_published = false;
};

} // namespace knigi
