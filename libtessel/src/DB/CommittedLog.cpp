/*
 * Hands log lines to Transaction::whenCommitted instead of writing them at once; the printf-style
 * form formats during the call, so its arguments need not live until the commit.
 */
#include "libtessel/DB/CommittedLog.h"

#include "libtessel/DB/Transaction.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace DB {

void logCommitted(Connection& conn, Log::level_t level, std::string text)
{
    // An unwanted level registers no callback.
    if (!Log::wants(level, 0))
        return;
    Transaction::whenCommitted(conn, [level, text = std::move(text)] { Log::log(level, 0, nullptr, 0, text); });
}

void logfCommitted(Connection& conn, Log::level_t level, const char* format, ...)
{
    // Cut as Log::logf cuts.
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    logCommitted(conn, level, buf);
}

} // namespace DB
