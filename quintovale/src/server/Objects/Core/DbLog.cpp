/*
 * Writes one row of the table LOG per call. The overloads differ in where the user ids, the
 * connection and the data come from, and all of them end in the first log(), which alone holds the
 * INSERT. Those that take a UserInfo pass through the one with a std::string, where userIds()
 * picks the two user ids.
 */
#include "server/Objects/Core/DbLog.h"

#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Date.h"

#include <memory>
#include <stdexcept>

namespace {

// A mailbox login yields 0 for both ids, which the INSERT turns into NULL; the customer id is
// still stored.
void userIds(const UserInfo& user, unsigned long& userId, unsigned long& realUserId)
{
    if (user.getUserType() == UserInfo::USER_MAILBOX) {
        userId = 0;
        realUserId = 0;
    } else {
        userId = user.getUserId();
        realUserId = user.getRealUserId();
    }
}

} // namespace

void DbLog::log(DB::Connection& db, unsigned long customerId, unsigned long userId, unsigned long realUserId,
                Event event, Level level, const char* message, const char* data)
{
    Date now;
    // The binds take addresses, so the values sit in locals that live until execute().
    int32_t lvl = level;
    uint64_t customer = customerId, user = userId, realUser = realUserId;
    uint32_t mod = event.module(), ev = event.id();
    auto s =
        db.prepare("INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_REALUSERID, LOG_TIMESTAMP, "
                   "LOG_MODULEID, LOG_EVENTID, LOG_MESSAGE, LOG_DATA) VALUES (:1, :2, :3, :4, :5, :6, :7, :8, :9)");
    s->bindInt32(&lvl);
    s->bindUInt64(&customer);
    s->bindUInt64(user ? &user : nullptr);
    s->bindUInt64(realUser ? &realUser : nullptr);
    s->bindDateTime(now);
    s->bindUInt32(&mod);
    s->bindUInt32(&ev);
    s->bindString(message);
    s->bindString(data);
    s->execute();
}

void DbLog::log(DB::Connection& db, unsigned long customerId, unsigned long userId, unsigned long realUserId,
                Event event, Level level, const char* message, unsigned long data)
{
    // The temporary string lives until the call returns, so its pointer holds through the INSERT;
    // 42 is stored as the text "42".
    log(db, customerId, userId, realUserId, event, level, message, std::to_string(data).c_str());
}

void DbLog::log(DB::Connection& db, const UserInfo& user, Event event, Level level, const char* message,
                const std::string& data)
{
    unsigned long userId, realUserId;
    userIds(user, userId, realUserId);
    log(db, user.getCustomerId(), userId, realUserId, event, level, message, data.c_str());
}

void DbLog::log(DB::Connection& db, const UserInfo& user, Event event, Level level, const char* message,
                unsigned long data)
{
    log(db, user, event, level, message, std::to_string(data));
}

void DbLog::log(const UserInfo& user, Event event, Level level, const char* message, const char* data)
{
    // Must come before the std::string is built below: making one from a null pointer is undefined
    // behaviour.
    if (!data)
        throw std::logic_error("DbLog::log(): data must not be null");
    DB::Connection db = DbPool::getConnection();
    log(db, user, event, level, message, std::string(data));
}

void DbLog::log(const UserInfo& user, Event event, Level level, const char* message, unsigned long data)
{
    DB::Connection db = DbPool::getConnection();
    log(db, user, event, level, message, std::to_string(data));
}
