// The zones group of the panel's search box.

#include "server/Objects/Dns/Domain.h"

#include "server/Objects/Accounts/SearchGroup.h"

#include <nlohmann/json.hpp>

namespace Objects {

nlohmann::json Domain::search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                              uint32_t limit)
{
    // A zone found both through a right and as a zone below appears once,
    // as the one below (its link names the customer).
    static const SearchGroup zones = {"domains", "Domains", "domains", "D_ID", ", DOMAINS",
        "D_CONTRACTID=HC_ID AND (D_NAME LIKE :6 OR D_NAME_IDN LIKE :6)", "D_ID, D_NAME",
        "SELECT D_ID, MAX(D_NAME) AS D_NAME, MAX(HC_OWNERID) AS HC_OWNERID, MAX(CUST_ID) AS CUST_ID, MAX(CUST_CID) "
        "AS CUST_CID",
        "GROUP BY D_ID ORDER BY D_NAME, D_ID", "D_NAME"};
    return searchGroup(db, user, text, offset, limit, zones);
}

} // namespace Objects
