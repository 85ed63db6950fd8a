#pragma once

#include <array>

struct sqlite3_vfs;

// A disk that fails on purpose, under SQLite: while the injector lives, a VFS
// of its own wraps the default one ("unix") and is the default itself, so
// every connection opened without a VFS name reads and writes through it. It
// counts the steps of each kind that reach the disk, and fails the Nth of a
// chosen kind with the code SQLite expects of a real failure there, errno
// set as the system would set it:
//
//   read      xRead     SQLITE_IOERR_READ    EIO
//   write     xWrite    SQLITE_IOERR_WRITE   EIO    (full disk: SQLITE_FULL, ENOSPC)
//   sync      xSync     SQLITE_IOERR_FSYNC   EIO
//   lock      xLock     SQLITE_IOERR_LOCK    ENOLCK (busy: SQLITE_BUSY, another program holds the lock)
//   shm map   xShmMap   SQLITE_IOERR_SHMMAP  EIO    (full disk: SQLITE_IOERR_SHMSIZE, ENOSPC)
//
// A persistent fault fails that step and every later one of its kind, as a
// disk that went bad stays bad, until clear(). Files are never memory-mapped
// through it, so every read of a page is an xRead.
//
//   FaultInjector faults;
//   faults.failAt(FaultInjector::Write, 3);   // the third write from now fails
//   ... run the operation ...
//   faults.clear();
//
// A connection that must not see the faults (a check of the file afterwards)
// opens with the VFS name "unix". One injector at a time; single-threaded.
class FaultInjector {
public:
    enum Step { Read, Write, Sync, Lock, ShmMap };
    static constexpr int kStepKinds = 5;
    enum class Fault {
        IoError, // the device fails
        DiskFull, // no space left: only writes and shared-memory maps fail this way
        Busy, // another program holds the lock: only locks fail this way
    };

    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // Counts every kind afresh from zero and fails nothing.
    void restartCount();
    // Counts afresh and fails the nth step of the kind from now on (1-based),
    // and with persistent every one after it as well.
    void failAt(Step step, int n, Fault fault = Fault::IoError, bool persistent = false);
    // Nothing fails from now on; the counts go on.
    void clear();

    // Steps of the kind since the last restartCount or failAt, failed ones
    // included.
    int steps(Step step) const { return m_steps[step]; }
    // Faults returned since the last failAt.
    int faultsInjected() const { return m_injected; }
    // The errno and the SQLite code a fault of the kind returns.
    static int errnoOf(Step step, Fault fault);
    static int codeOf(Step step, Fault fault);
    static const char* name(Step step);

    // The name the VFS is registered under.
    static const char* vfsName();

    // Called by the VFS for every step: the code to return instead of doing
    // it, or 0 to do it.
    int step(Step step);

private:
    std::array<int, kStepKinds> m_steps {};
    int m_injected = 0;
    bool m_armed = false;
    Step m_failStep = Read;
    int m_failAt = 0;
    Fault m_fault = Fault::IoError;
    bool m_persistent = false;
    sqlite3_vfs* m_previousDefault = nullptr;
};
