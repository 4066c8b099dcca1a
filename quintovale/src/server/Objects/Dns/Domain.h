#pragma once
// DNS zones of hosting contracts (DOMAINS): what their hosts, the search
// box and a contract's deletion need of them. Least form until the zone
// objects land here: a zone is found, its contract loaded, and a zone the
// panel does not serve itself (no DNS template: its records live at
// another provider) can be made and removed with its hosts, also with its
// contract. Zones with a
// template, their records and their journal are not part of this build.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
}
class UserInfo;

namespace Objects {

class Account;
class Subdomain;

class Domain {
public:
    // Without a rights check; NotFoundException "Domain" when missing.
    Domain(DB::Connection& db, uint64_t id, const std::string& language);
    // A zone by its ASCII or Unicode name among those of the contracts the
    // user may act on (2, 0); with a customer number among the contracts of
    // that direct sub-customer. NotFoundException for an unknown zone and
    // for one the user may not see alike.
    Domain(DB::Connection& db, const UserInfo& user, const std::string& name, const std::string& customerNumber);
    // A new zone of the contract, not stored yet. The name is checked and
    // converted; InputException {"domain": ...} when it is no domain name.
    Domain(const Account& account, const std::string& name, const std::string& language);
    // From a list row holding DOMAINS.*, DT_ID, DT_NAME, DT_RRTTL and
    // HC_NAME; runs no statement.
    Domain(DB::Connection& db, DB::Row* row, const std::string& language);
    // A new zone from API input ("account", "domain", "dnsSerial",
    // "dnsTemplate", "dnssec"); the account found by name among the user's
    // or, with a customer number, that direct sub-customer's accounts.
    Domain(DB::Connection& db, nlohmann::json& payload, const UserInfo& user, const std::string& customerNumber);
    ~Domain();

    // "disabled", "dnssec", "editable", "external", in this order.
    std::vector<std::string> getFlags() const;
    // "domain", "punycode", "account", "dnsTemplate", "dnsSerial", "flags",
    // "hasDnssec", "ksk", "defaultRrTtl", "dns", "dnssec".
    operator nlohmann::json() const;
    // Applies the zone keys of a PATCH (partial).
    void edit(DB::Connection& db, const nlohmann::json& payload);
    // The last save changed what the name servers serve.
    bool needDnsUpdate() const;
    // {"mailboxes", "tlsExclusive"}: what a removal of the zone would touch.
    nlohmann::json getUsage(DB::Connection& db) const;
    // Every host of the zone.
    std::vector<std::unique_ptr<Subdomain>> getSubdomains(DB::Connection& db) const;

    // Stores a new zone; ObjectExistsException when any contract holds a
    // zone of that name already.
    void save(DB::Connection& db, const UserInfo& user);
    // Removes the zone with its hosts (each through Subdomain::remove).
    void remove(DB::Connection& db, UserInfo& user, uint8_t mailAction, bool keepCerts);

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    const std::string& getNameIdn() const { return _nameIdn; }
    uint64_t getTemplateId() const { return _templateId; }
    uint64_t getContractId() const { return _contractId; }
    // External: put on another customer's contract by the one who manages
    // it (D_TYPE 1); set before a new zone is saved.
    bool isExternal() const { return _external; }
    void setExternal(bool external) { _external = external; }
    bool isEnabled() const { return _enabled; }
    // The contract that owns the zone, loaded on first use and kept.
    const Account& getAccount(DB::Connection& db) const;

    // A page of the zones the user may see (through the rights on their
    // contracts, and for holders of (1, 7) the zones of every customer
    // below) whose name contains text literally, ordered by name. The group
    // {type "domains", title, data [entries], results (only on the first
    // page)}; null when the first page finds nothing.
    static nlohmann::json search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                                 uint32_t limit);

    // Removes the contract's zones with their hosts. NotInBuildError, and
    // nothing removed, while one of them is served by the panel (its
    // deletion would have to reach the name servers).
    static void deleteByAccount(DB::Connection& conn, uint64_t contractId);

private:
    void load(DB::Row* row);

    uint64_t _id = 0;
    std::string _name, _nameIdn;
    uint64_t _templateId = 0;
    uint64_t _contractId = 0;
    bool _enabled = true;
    bool _external = false;
    std::string _language;
    mutable std::unique_ptr<Account> _account;
};

} // namespace Objects
