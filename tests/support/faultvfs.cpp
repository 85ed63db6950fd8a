/*
 * Puts a thin SQLite VFS in front of the real "unix" one and makes chosen file operations fail on
 * demand. While a FaultInjector lives, its VFS is the default, so databases opened without naming
 * a VFS go through it. Reads, writes, syncs, locks and shared memory mappings first ask the
 * injector's step(), which counts them and returns either 0 or an error code; on 0 the call goes
 * on to the real file. Other calls are passed on uncounted. The C callbacks reach the injector and
 * the real VFS through two globals, so only one injector may exist at a time.
 */
#include "faultvfs.h"

#include <sqlite3.h>

#include <QtGlobal>

#include <cerrno>

namespace {

// Null when no injector lives, which turns every step into a plain pass-through.
FaultInjector* g_injector = nullptr;
// Stays set after the injector is gone, because files still open through the shim need it.
sqlite3_vfs* g_real = nullptr;

// A file opened through the shim: the real file's own state follows it in
// the same allocation, szOsFile being the sum of both.
struct FaultFile {
    // Must come first: SQLite knows the file only as a sqlite3_file, and realOf() casts that
    // pointer back to the whole struct.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* realOf(sqlite3_file* file)
{
    return reinterpret_cast<FaultFile*>(file)->real;
}

// The code of a fault at this step, or 0 when the step is to be done.
int faultAt(FaultInjector::Step step)
{
    return g_injector ? g_injector->step(step) : 0;
}

// --- the file's methods ------------------------------------------------------------

int fileClose(sqlite3_file* file)
{
    // Fetched before anything is cleared. The real file may have no methods if its open failed,
    // and then there is nothing to close.
    sqlite3_file* real = realOf(file);
    const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    file->pMethods = nullptr;
    return rc;
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    // On a fault the real file is not touched and the buffer stays as it was.
    if (const int rc = faultAt(FaultInjector::Read))
        return rc;
    sqlite3_file* real = realOf(file);
    return real->pMethods->xRead(real, buffer, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    // A failed write leaves none of its bytes in the file; writes counted before it have already
    // reached the real file.
    if (const int rc = faultAt(FaultInjector::Write))
        return rc;
    sqlite3_file* real = realOf(file);
    return real->pMethods->xWrite(real, buffer, amount, offset);
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    sqlite3_file* real = realOf(file);
    return real->pMethods->xTruncate(real, size);
}

int fileSync(sqlite3_file* file, int flags)
{
    // The bytes written earlier stay in the file; only the sync itself is left out.
    if (const int rc = faultAt(FaultInjector::Sync))
        return rc;
    sqlite3_file* real = realOf(file);
    return real->pMethods->xSync(real, flags);
}

int fileSize(sqlite3_file* file, sqlite3_int64* size)
{
    sqlite3_file* real = realOf(file);
    return real->pMethods->xFileSize(real, size);
}

int fileLock(sqlite3_file* file, int level)
{
    // The real lock is not tried, so the file keeps the level it had. This is also where a Busy
    // fault appears, as if another connection held the lock.
    if (const int rc = faultAt(FaultInjector::Lock))
        return rc;
    sqlite3_file* real = realOf(file);
    return real->pMethods->xLock(real, level);
}

// Uncounted, so a lock can be given back to the real file after any fault.
int fileUnlock(sqlite3_file* file, int level)
{
    sqlite3_file* real = realOf(file);
    return real->pMethods->xUnlock(real, level);
}

int fileCheckReservedLock(sqlite3_file* file, int* result)
{
    sqlite3_file* real = realOf(file);
    return real->pMethods->xCheckReservedLock(real, result);
}

int fileControl(sqlite3_file* file, int op, void* arg)
{
    sqlite3_file* real = realOf(file);
    const int rc = real->pMethods->xFileControl(real, op, arg);
    // The name of the VFS stack, as the shell's .vfsname shows it.
    if (op == SQLITE_FCNTL_VFSNAME && rc == SQLITE_OK) {
        // The real VFS has put an allocated string here. %z frees it after copying, so "unix"
        // becomes "knigi-faults/unix" without a leak, and SQLite's caller frees the new one.
        char** name = static_cast<char**>(arg);
        *name = sqlite3_mprintf("%s/%z", FaultInjector::vfsName(), *name);
    }
    return rc;
}

int fileSectorSize(sqlite3_file* file)
{
    sqlite3_file* real = realOf(file);
    return real->pMethods->xSectorSize(real);
}

int fileDeviceCharacteristics(sqlite3_file* file)
{
    sqlite3_file* real = realOf(file);
    return real->pMethods->xDeviceCharacteristics(real);
}

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** mapped)
{
    // The caller gets a null mapping along with the code, so no stale pointer is left in its
    // place.
    if (const int rc = faultAt(FaultInjector::ShmMap)) {
        *mapped = nullptr;
        return rc;
    }
    sqlite3_file* real = realOf(file);
    return real->pMethods->xShmMap(real, region, size, extend, mapped);
}

int fileShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    sqlite3_file* real = realOf(file);
    return real->pMethods->xShmLock(real, offset, n, flags);
}

void fileShmBarrier(sqlite3_file* file)
{
    sqlite3_file* real = realOf(file);
    real->pMethods->xShmBarrier(real);
}

int fileShmUnmap(sqlite3_file* file, int deleteFlag)
{
    sqlite3_file* real = realOf(file);
    return real->pMethods->xShmUnmap(real, deleteFlag);
}

// Version 2: shared memory for WAL, but no xFetch, so SQLite never maps a
// file and reads every page it needs through xRead.
const sqlite3_io_methods kFileMethods = {
    2,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    nullptr,
    nullptr,
};

// --- the VFS's methods: all but xOpen are the real VFS's own ---------------------------

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    FaultFile* shim = reinterpret_cast<FaultFile*>(file);
    // The real file's state begins right behind the shim's struct, in the room that the enlarged
    // szOsFile makes SQLite allocate.
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    // Cleared first, so that an open which fails without setting the methods is not mistaken below
    // for one that must be closed.
    shim->real->pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
    // Where the real open left methods to close with, SQLite calls xClose
    // even when the open failed.
    file->pMethods = shim->real->pMethods ? &kFileMethods : nullptr;
    return rc;
}

// Like the methods that follow, this passes g_real and not the VFS it was called with: the real
// one may look into its own fields, which the shim does not carry.
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir)
{
    return g_real->xDelete(g_real, name, syncDir);
}

int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* result)
{
    return g_real->xAccess(g_real, name, flags, result);
}

int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return g_real->xFullPathname(g_real, name, size, out);
}

void* vfsDlOpen(sqlite3_vfs*, const char* name)
{
    return g_real->xDlOpen(g_real, name);
}

void vfsDlError(sqlite3_vfs*, int size, char* message)
{
    g_real->xDlError(g_real, size, message);
}

void (*vfsDlSym(sqlite3_vfs*, void* library, const char* symbol))(void)
{
    return g_real->xDlSym(g_real, library, symbol);
}

void vfsDlClose(sqlite3_vfs*, void* library)
{
    g_real->xDlClose(g_real, library);
}

int vfsRandomness(sqlite3_vfs*, int size, char* out)
{
    return g_real->xRandomness(g_real, size, out);
}

int vfsSleep(sqlite3_vfs*, int microseconds)
{
    return g_real->xSleep(g_real, microseconds);
}

int vfsCurrentTime(sqlite3_vfs*, double* now)
{
    return g_real->xCurrentTime(g_real, now);
}

// The real VFS's own answer: errno as the failed step left it, which is what
// sqlite3_system_errno() reports.
int vfsGetLastError(sqlite3_vfs*, int size, char* message)
{
    return g_real->xGetLastError(g_real, size, message);
}

int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now)
{
    return g_real->xCurrentTimeInt64(g_real, now);
}

// A replaced system call lands in the real VFS, so it also affects connections that use "unix"
// directly and is not undone when the shim goes.
int vfsSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call)
{
    return g_real->xSetSystemCall(g_real, name, call);
}

sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs*, const char* name)
{
    return g_real->xGetSystemCall(g_real, name);
}

const char* vfsNextSystemCall(sqlite3_vfs*, const char* name)
{
    return g_real->xNextSystemCall(g_real, name);
}

// Not const, as the constructor fills in two sizes and SQLite links registered VFSes through the
// struct itself. It is static because SQLite keeps the pointer.
sqlite3_vfs g_shim = {
    3,
    0, // szOsFile, from the real VFS at registration
    0, // mxPathname, likewise
    nullptr,
    "knigi-faults",
    nullptr,
    vfsOpen,
    vfsDelete,
    vfsAccess,
    vfsFullPathname,
    vfsDlOpen,
    vfsDlError,
    vfsDlSym,
    vfsDlClose,
    vfsRandomness,
    vfsSleep,
    vfsCurrentTime,
    vfsGetLastError,
    vfsCurrentTimeInt64,
    vfsSetSystemCall,
    vfsGetSystemCall,
    vfsNextSystemCall,
};

} // namespace

// Make the injector before opening the databases it is to disturb; connections already open keep
// the VFS they were opened with.
FaultInjector::FaultInjector()
{
    Q_ASSERT_X(!g_injector, "FaultInjector", "one injector at a time");
    if (sqlite3_initialize() != SQLITE_OK)
        qFatal("SQLite does not start");
    // Remembered before the shim takes over as default, for the destructor to put back.
    m_previousDefault = sqlite3_vfs_find(nullptr);
    g_real = sqlite3_vfs_find("unix");
    // The shim declares version 3 and forwards the system call methods, which an older VFS would
    // not have.
    if (!g_real || g_real->iVersion < 3)
        qFatal("no unix VFS to wrap");
    // SQLite allocates this many bytes per file. With 8-byte pointers FaultFile takes 16, so a
    // real size of 120 would give 136.
    g_shim.szOsFile = int(sizeof(FaultFile)) + g_real->szOsFile;
    g_shim.mxPathname = g_real->mxPathname;
    g_injector = this;
    if (sqlite3_vfs_register(&g_shim, 1) != SQLITE_OK)
        qFatal("cannot register the fault VFS");
}

FaultInjector::~FaultInjector()
{
    // Files still open through the shim keep working, without faults.
    clear();
    sqlite3_vfs_unregister(&g_shim);
    // Registering a VFS that is already known only moves it to the front as default.
    if (m_previousDefault && m_previousDefault != &g_shim)
        sqlite3_vfs_register(m_previousDefault, 1);
    g_injector = nullptr;
}

const char* FaultInjector::vfsName()
{
    return g_shim.zName;
}

// Also drops a planned fault, so calling it after failAt() cancels the plan. Used alone, it starts
// a run that merely counts steps, from which a later n can be chosen.
void FaultInjector::restartCount()
{
    m_steps.fill(0);
    m_injected = 0;
    m_armed = false;
}

// Plans a fault at the n-th step of one kind, counted from 1 and from this call. With Write and n
// = 3, writes 1 and 2 succeed and the third fails; the fourth succeeds again unless persistent is
// set, when all later writes fail too.
void FaultInjector::failAt(Step step, int n, Fault fault, bool persistent)
{
    restartCount();
    Q_ASSERT(n >= 1);
    // An I/O error fits any step, Busy only a lock, and a full disk only a write or a shared
    // memory mapping. codeOf() relies on this: a full disk at a read would come out as a plain
    // read error.
    Q_ASSERT(fault == Fault::IoError || (fault == Fault::Busy ? step == Lock : step == Write || step == ShmMap));
    m_armed = true;
    m_failStep = step;
    m_failAt = n;
    m_fault = fault;
    m_persistent = persistent;
}

// Stops further faults but leaves the counts, so steps go on being numbered.
void FaultInjector::clear()
{
    m_armed = false;
}

// The fault is looked at before the step, so a full disk gives ENOSPC for a write and a mapping
// alike. Busy gives 0, as a lock held elsewhere is no system error.
int FaultInjector::errnoOf(Step step, Fault fault)
{
    if (fault == Fault::DiskFull)
        return ENOSPC;
    if (fault == Fault::Busy)
        return 0;
    return step == Lock ? ENOLCK : EIO;
}

// Extended result codes, as the unix VFS would return them, so SQLite handles the fault like a
// real one.
int FaultInjector::codeOf(Step step, Fault fault)
{
    switch (step) {
    case Read:
        return SQLITE_IOERR_READ;
    case Write:
        return fault == Fault::DiskFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    case Sync:
        return SQLITE_IOERR_FSYNC;
    case Lock:
        return fault == Fault::Busy ? SQLITE_BUSY : SQLITE_IOERR_LOCK;
    case ShmMap:
        return fault == Fault::DiskFull ? SQLITE_IOERR_SHMSIZE : SQLITE_IOERR_SHMMAP;
    }
    return SQLITE_IOERR;
}

const char* FaultInjector::name(Step step)
{
    switch (step) {
    case Read:
        return "read";
    case Write:
        return "write";
    case Sync:
        return "sync";
    case Lock:
        return "lock";
    case ShmMap:
        return "shm map";
    }
    return "?";
}

int FaultInjector::step(Step step)
{
    // Counted before any test, so unarmed and failed steps have numbers too.
    const int n = ++m_steps[step];
    // With m_failAt = 3, a count of 2 is too early and 4 is too late unless the fault persists.
    // Other kinds of step pass.
    if (!m_armed || step != m_failStep || n < m_failAt || (n > m_failAt && !m_persistent))
        return 0;
    ++m_injected;
    // Set here because no real call ran to set it; the shim's xGetLastError lets the real VFS
    // report it.
    errno = errnoOf(step, m_fault);
    return codeOf(step, m_fault);
}
