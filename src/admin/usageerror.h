#pragma once

#include "exception.h"

namespace knigi {

// A command line that knigi-admin does not understand: an unknown command or
// option, a missing or surplus argument, a malformed alias name. The message
// says what is wrong; the caller adds the hint to --help.
class UsageError : public Exception {
public:
    using Exception::Exception;
    const char* className() const noexcept override { return "UsageError"; }
};

} // namespace knigi
