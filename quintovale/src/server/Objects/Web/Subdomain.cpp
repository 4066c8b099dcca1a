/*
 * Looks up host names and subdomains in the DOMAINS and SUBDOMAINS tables through prepared
 * statements on the caller's connection. The two static methods keep no state: one turns a host
 * name into ids, the other asks whether an IP group has hosts in domains with a DNS set. The
 * constructor fills the object's two fields from a single row, or throws and leaves no object.
 */
#include "server/Objects/Web/Subdomain.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Objects {

std::pair<uint64_t, uint64_t> Subdomain::getIdsByName(DB::Connection& db, uint32_t customerId, const std::string& name,
    const std::string&, bool onlyEnabled, uint64_t accountId)
{
    std::string lower = name;
    // Folds ASCII letters only, whatever the locale, so the bytes of a UTF-8 name pass unchanged.
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    // Placeholders follow the host's: with an empty host the domain is :1.
    std::string narrow = onlyEnabled ? " AND D_ENABLED=1" : "";
    // With both ids given, the contract must also belong to that customer.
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
        // Tests the host, not split: a leading dot gives an empty host at split 1 too. With host
        // "www" and both filters, :c becomes :3 and :a becomes :4; the binds below must keep this
        // order.
        int next = host.empty() ? 2 : 3;
        std::string where = narrow;
        for (const char* mark : {":c", ":a"}) {
            const size_t at = where.find(mark);
            if (at != std::string::npos)
                where.replace(at, 2, ":" + std::to_string(next++));
        }
        std::unique_ptr<DB::Statement> st(db.prepare(
            host.empty() ? ("SELECT D_ID, SD_ID FROM DOMAINS, SUBDOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME=:1 AND "
                            "(SD_HOST IS NULL OR SD_HOST='')" + where + " ORDER BY SD_ID").c_str()
                         : ("SELECT D_ID, SD_ID FROM DOMAINS, SUBDOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME=:1 AND "
                            "SD_HOST=:2" + where + " ORDER BY SD_ID").c_str()));
        st->bindString(domain.c_str());
        if (!host.empty())
            st->bindString(host.c_str());
        if (customerId != 0)
            st->bindUInt64(&customer);
        if (accountId != 0)
            st->bindUInt64(&accountId);
        st->execute();
        // Among several matching rows the lowest SD_ID wins.
        if (DB::Row* row = st->fetchRow())
            return {row->uint64("D_ID"), row->uint64("SD_ID")};
        const size_t dot = lower.find('.', split);
        if (dot == std::string::npos)
            break;
        split = dot + 1;
    }
    throw std::runtime_error("Subdomain not found!");
}

bool Subdomain::updateDnsByIpGroup(DB::Connection& db, uint64_t ipGroupId)
{
    std::unique_ptr<DB::Statement> st(db.prepare(
        "SELECT SD_ID FROM SUBDOMAINS, DOMAINS WHERE SD_IPGROUPID=:1 AND SD_DOMAINID=D_ID AND D_DNSSETID > 0"));
    st->bindUInt64(&ipGroupId);
    st->execute();
    if (!st->fetchRow())
        return false;
    notInBuild("Subdomain::updateDnsByIpGroup (the DNS records of the group's hosts)");
}

Subdomain::Subdomain(DB::Connection& db, uint64_t domainId, uint64_t subdomainId, const std::string& language)
{
    std::unique_ptr<DB::Statement> st(
        db.prepare("SELECT SD_ID, SD_AUTOCONFIG FROM SUBDOMAINS WHERE SD_ID=:1 AND SD_DOMAINID=:2"));
    st->bindUInt64(&subdomainId);
    st->bindUInt64(&domainId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Subdomain", subdomainId);
    _id = row->uint64("SD_ID");
    // Any value other than 1 counts as off.
    _autoConfig = row->uint32("SD_AUTOCONFIG") == 1;
}

} // namespace Objects
