#pragma once
// One resource record of a zone: a custom record (one DOMAINDATA row) or a
// record implied by the web and mail settings of a host (an address of its
// IP group, the MX of its mail server), which is never stored and never
// editable.
//
// A record lives for one request on the worker that made it, with that
// worker's connection. Saving and removal open no transaction: the caller
// holds one, and the duplicate and conflict checks of a save read their rows
// inside it on its connection after taking the zone's row lock, so a second
// save of the zone waits for the first to commit. (On MariaDB the checks then
// see the first save's rows only when the waiting transaction had read
// nothing before the lock: REPEATABLE READ keeps its first snapshot.) The
// type maps are built before main and only read afterwards.

#include "common/RrTypes.h"

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB
class UserInfo;

namespace Objects {

class Domain;
class Subdomain;

class DnsRr : public DbObject<DnsRr> {
public:
    // Only the field rules, for the API document.
    explicit DnsRr(DescribeRules);
    using List = std::list<std::shared_ptr<basic_Object>>;

    // From API input; InputException with every field error.
    DnsRr(nlohmann::json input, const std::string& lang);
    // An empty record of a zone (the implied records are made this way).
    DnsRr(const Domain& zone, const std::string& lang);
    // A stored record from a row of DOMAINDATA joined with SD_INTERNAL.
    DnsRr(const Domain& zone, DB::Row* row, const std::string& lang);
    ~DnsRr() override;

    operator nlohmann::json() const override;

    static const std::map<rrTypes, std::string> _rrTypes2String;
    static const std::map<std::string, rrTypes> _rrString2Types;
    static const std::map<std::string, std::vector<const char*>> _rrRequiredKeys;

    // ---- zone binding and names
    void setDomain(const Domain& zone);
    // The host, a dot and the zone name; the zone name alone for the apex.
    std::string getFullName() const;

    // ---- loading
    void load(DB::Row* row);
    // The stored and implied records of host in zone (with withSubHosts
    // also those of every host below it; with an empty host the whole
    // zone), sorted by host, type and data. withInternal false leaves out
    // the hosts the panel keeps for itself.
    static List loadAll(DB::Connection& db, const Domain& zone, const std::string& host, bool withSubHosts,
                        bool withInternal, const std::string& language);
    static List loadAllBySubdomain(DB::Connection& db, const Subdomain& host, bool withSubHosts, bool withInternal,
                                   const std::string& language);
    static List loadAllByDomain(DB::Connection& db, const Domain& zone, bool withInternal, const std::string& language);

    // ---- saving and removal
    void save(DB::Connection& db, UserInfo& user);
    void remove(DB::Connection& db, UserInfo& user);
    // Makes the stored custom records of the host and the hosts below it
    // equal to records; true when it deleted or saved anything.
    // InputException with an array of per-record error objects (null for
    // the records that saved) when some failed; the others stay saved.
    static bool saveAllBySubdomain(DB::Connection& db, const Subdomain& host, List records, UserInfo& user);
    void edit(const nlohmann::json& document);

    bool operator==(const DnsRr& other) const;
    bool sameHostAndType(const DnsRr& other) const;

    // ---- reading
    uint64_t getId() const { return _id; }
    uint64_t getSubdomainId() const { return _subdomainId; }
    uint64_t getDomainId() const { return _domainId; }
    bool isEditable() const { return _editable; }
    // Sent back as an answer gives it, with "editable": false: one of the
    // records the panel makes from the host's settings, not the person's.
    bool isAnsweredAsPanels() const { return _answeredAsPanels; }
    const std::string& getHost() const { return _host; }
    const std::string& getType() const { return _type; }
    uint64_t getTtl() const { return _ttl; }
    const std::string& getAddress() const { return _address; }
    const std::string& getServerName() const { return _serverName; }
    uint64_t getPrio() const { return _prio; }
    const std::string& getValue() const { return _value; }

    // ---- setters of the field rules
    bool host(const std::string& v) { return set("host", {}, _host, v); }
    bool type(const std::string& v) { return set("type", {}, _type, v); }
    bool ttl(uint64_t v) { return set("ttl", {}, _ttl, v); }
    bool address(const std::string& v) { return set("address", {}, _address, v); }
    bool serverName(const std::string& v) { return set("serverName", {}, _serverName, v); }
    bool prio(uint64_t v) { return set("prio", {}, _prio, v); }
    bool value(const std::string& v) { return set("value", {}, _value, v); }
    bool weight(uint64_t v) { return set("weight", {}, _weight, v); }
    bool port(uint64_t v) { return set("port", {}, _port, v); }
    bool usage(uint64_t v) { return set("usage", {}, _usage, v); }
    bool selector(uint64_t v) { return set("selector", {}, _selector, v); }
    bool matchingType(uint64_t v) { return set("matchingType", {}, _matchingType, v); }
    bool algorithm(uint64_t v) { return set("algorithm", {}, _algorithm, v); }
    bool hashType(uint64_t v) { return set("hashType", {}, _hashType, v); }
    bool key(const std::string& v) { return set("key", {}, _key, v); }
    bool tag(const std::string& v) { return set("tag", {}, _tag, v); }
    bool fingerprint(const std::string& v) { return set("fingerprint", {}, _fingerprint, v); }

private:
    struct Journal;
    void declare();
    void loadData(uint32_t type, const char* data1);
    // The save without its journal call; the (subdomain id, type) it
    // changed. saveAllBySubdomain journals once per host and type.
    uint32_t write(DB::Connection& db, UserInfo& user);
    // The removal; fills the journal call it needs.
    void drop(DB::Connection& db, UserInfo& user, Journal& journal);
    static void lockZone(DB::Connection& db, uint64_t zoneId);
    // Whether a load adds the records a host's web and mail settings imply
    // (a join over every host of the zone, the costlier half of a load);
    // a save compares only the stored ones.
    enum class Implied { Include, Leave };
    static List load(DB::Connection& db, const Domain& zone, const std::string& host, bool withSubHosts,
                     bool withInternal, const std::string& language, Implied implied);

    uint64_t _id = 0;
    uint64_t _subdomainId = 0;
    bool _editable = false;
    bool _answeredAsPanels = false;
    uint64_t _domainId = 0;
    uint8_t _domainNameLen = 0;
    std::string _domainName;
    uint64_t _templateId = 0;
    std::string _host;
    std::string _type;
    uint64_t _ttl = 0;
    std::string _address;
    std::string _serverName;
    uint64_t _prio = 0;
    std::string _value;
    uint64_t _weight = 0;
    uint64_t _port = 0;
    uint64_t _usage = 0;
    uint64_t _selector = 0;
    uint64_t _matchingType = 0;
    uint64_t _algorithm = 0;
    uint64_t _hashType = 0;
    std::string _key;
    std::string _tag;
    std::string _fingerprint;
    std::vector<FormRules> _rules;
};

} // namespace Objects
