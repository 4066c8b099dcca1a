/*
 * Checks a password against the database row of the session's user: U_PASSWORD is read afresh on
 * each call, and comparing two non-empty values is left to the callback given at construction.
 */
#include "server/Objects/StandIns32.h"

#include "libtessel/DB/DB.h"

#include <memory>

bool StandIns32::WebSession::validatePassword(DB::Connection& connection, const std::string& password) const
{
    uint32_t user = getUserId();
    std::unique_ptr<DB::Statement> st(connection.prepare("SELECT U_PASSWORD FROM USERS WHERE U_ID=:1"));
    st->bindUInt32(&user);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row || row->isNull("U_PASSWORD"))
        return false;
    std::string stored = row->string("U_PASSWORD");
    // An empty value on one side alone is refused here, without a call of _check.
    if (stored.empty() || password.empty())
        return stored.empty() && password.empty();
    return _check && _check(stored, password);
}
