#include "exception.h"

#include <dlfcn.h>

namespace knigi {

namespace {

// The return address of the constructor lies in the code that raised the
// error. Subtracting the base of the module that holds it keeps the figure
// stable from run to run despite address space randomisation.
quintptr moduleOffset(void* address)
{
    Dl_info info {};
    if (address && dladdr(address, &info) && info.dli_fbase)
        return quintptr(address) - quintptr(info.dli_fbase);
    return quintptr(address);
}

} // namespace

__attribute__((noinline)) Exception::Exception(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
    , m_address(moduleOffset(__builtin_extract_return_addr(__builtin_return_address(0))))
{
}

EDBEngineError::EDBEngineError(QString message, ErrorKind kind, QString code)
    : EDatabaseError(std::move(message))
    , m_kind(kind)
    , m_code(std::move(code))
{
}

void throwRecordChanged()
{
    throw EDBEngineError(QStringLiteral("Record changed by another user"), ErrorKind::Conflict);
}

void throwRecordDeleted()
{
    throw EDBEngineError(QStringLiteral("Record was deleted by another user"), ErrorKind::Deleted);
}

} // namespace knigi
