/*
 * Leaves finding a query text's parameter names to parameterNames().
 */
#include "param.h"

#include "sqltext.h"

namespace knigi {

QStringList Param::parse(const QString& sql)
{
    return parameterNames(sql);
}

} // namespace knigi
