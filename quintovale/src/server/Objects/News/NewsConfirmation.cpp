/*
 * Turns a news id and a caller into one confirmation row, in two steps. The constructor runs a
 * single joined query, refuses the item by exception or keeps its id. save() then inserts the row
 * from that id and the user it is given, without asking the database again, so it relies on the
 * lookup having passed.
 */
#include "server/Objects/News/NewsConfirmation.h"

#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/News/News.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"

#include <memory>

namespace Objects {

NewsConfirmation::NewsConfirmation(DB::Connection& conn, uint64_t newsId, const UserInfo& user)
    : DbObject(_rules, user.getLanguage())
{
    const uint64_t userId = user.getUserId();
    const uint64_t customerId = user.getCustomerId();
    const std::string sql =
        "SELECT N_ID, N_CONFIRMABLE, NCF_TS FROM NEWSFEEDS JOIN NEWS ON NF_ID=N_FEEDID "
        "JOIN CUSTOMERS FC ON FC.CUST_ID=NF_CUSTOMERID JOIN CUSTOMERS UC ON UC.CUST_ID=:2 "
        "LEFT JOIN NEWSCONFIRMATION ON NCF_NEWSID=N_ID AND NCF_USERID=:1 WHERE NF_ENABLED=1 AND " +
        std::string(kNewsReachCondition) + " AND N_ID=:3";
    auto s = conn.prepare(sql.c_str());
    // The binds follow the placeholder numbers, not their place in the text: :1 is the user, :2
    // the customer and :3 the item, although :2 stands first in the SQL.
    s->bindUInt64(&userId);
    s->bindUInt64(&customerId);
    s->bindUInt64(&newsId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(I18n::gettext(language, "Object not found or not authorised for it"));
    if (row->int32("N_CONFIRMABLE") == 0)
        throw basic_Object::NotAvailableException(I18n::gettext(language, "News item not confirmable"));
    // The LEFT JOIN keeps the item's row when this user has no confirmation, so a null NCF_TS
    // means not confirmed yet.
    if (!row->isNull("NCF_TS"))
        throw basic_Object::NotAvailableException(I18n::gettext(language, "News item already confirmed"));
    _newsId = row->uint64("N_ID");
}

void NewsConfirmation::save(DB::Connection& conn, UserInfo& user)
{
    SqlFactory f;
    f.add("NCF_NEWSID", static_cast<unsigned long>(_newsId));
    f.add("NCF_USERID", static_cast<unsigned int>(user.getUserId()));
    f.add("NCF_TS", Date());
    auto s = f.getInsertStmt(conn, "NEWSCONFIRMATION");
    s->execute();
}

} // namespace Objects
