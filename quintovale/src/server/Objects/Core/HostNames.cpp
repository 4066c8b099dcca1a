// The look-up of a host by its full name, for the services of every domain.

#include "server/Objects/Core/HostNames.h"

#include "common/Idn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <algorithm>
#include <stdexcept>

namespace Objects::HostNames {

namespace {

// The ASCII form of a host name as the tables hold it: lower case, IDN
// labels in punycode.
std::string hostAsciiName(const std::string& name)
{
    std::string out = Idn::utf8DomainToPunycode(name, IDN2_ALLOW_UNASSIGNED);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return out;
}

} // namespace

std::pair<uint64_t, uint64_t> getIdsByName(DB::Connection& db, uint32_t customerId, std::string name, const std::string&,
                                           bool onlyEnabled, uint64_t accountId)
{
    const std::string lower = hostAsciiName(name);
    // Placeholders follow the host's: with an empty host the domain is :1.
    std::string narrow = onlyEnabled ? " AND D_ENABLED=1" : "";
    if (customerId != 0 || accountId != 0) {
        narrow += " AND D_CONTRACTID IN (SELECT HC_ID FROM HOSTINGCONTRACTS WHERE ";
        if (customerId != 0)
            narrow += "HC_CUSTOMERID=:c";
        if (accountId != 0)
            narrow += std::string(customerId != 0 ? " AND " : "") + "HC_ID=:a";
        narrow += ")";
    }
    uint64_t customer = customerId;
    // The empty host first, then ever longer hosts: the longest domain that
    // holds the name wins.
    size_t split = 0;
    while (true) {
        const std::string host = split == 0 ? "" : lower.substr(0, split - 1);
        const std::string domain = lower.substr(split);
        int next = host.empty() ? 2 : 3;
        std::string where = narrow;
        for (const char* mark : {":c", ":a"}) {
            const size_t at = where.find(mark);
            if (at != std::string::npos)
                where.replace(at, 2, ":" + std::to_string(next++));
        }
        auto st = db.prepare(
            host.empty() ? ("SELECT D_ID, SD_ID FROM DOMAINS, SUBDOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME=:1 AND "
                            "(SD_HOST IS NULL OR SD_HOST='')"
                            + where + " ORDER BY SD_ID")
                               .c_str()
                         : ("SELECT D_ID, SD_ID FROM DOMAINS, SUBDOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME=:1 AND "
                            "SD_HOST=:2"
                            + where + " ORDER BY SD_ID")
                               .c_str());
        st->bindString(domain.c_str());
        if (!host.empty())
            st->bindString(host.c_str());
        if (customerId != 0)
            st->bindUInt64(&customer);
        if (accountId != 0)
            st->bindUInt64(&accountId);
        st->execute();
        if (DB::Row* row = st->fetchRow())
            return {row->uint64("D_ID"), row->uint64("SD_ID")};
        const size_t dot = lower.find('.', split);
        if (dot == std::string::npos)
            break;
        split = dot + 1;
    }
    throw basic_Object::NotFoundException("Subdomain not found!");
}

uint64_t getCustomerByName(DB::Connection& db, uint64_t customerId, std::string name)
{
    std::pair<uint64_t, uint64_t> ids;
    try {
        ids = getIdsByName(db, 0, std::move(name), "en", true, 0);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // The owner must lie in the given customer's subtree (itself included).
    auto s = db.prepare("SELECT C.CUST_ID FROM DOMAINS, HOSTINGCONTRACTS, CUSTOMERS C, CUSTOMERS P WHERE D_ID=:1 AND "
                        "D_ENABLED=1 AND D_CONTRACTID=HC_ID AND HC_CUSTOMERID=C.CUST_ID AND P.CUST_ID=:2 AND "
                        "C.CUST_IDLEFT >= P.CUST_IDLEFT AND C.CUST_IDRIGHT <= P.CUST_IDRIGHT");
    s->bindUInt64(&ids.first);
    s->bindUInt64(&customerId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("CUST_ID") : 0;
}

} // namespace Objects::HostNames
