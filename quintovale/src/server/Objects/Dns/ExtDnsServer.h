#pragma once
// A customer's external secondary name server (one row of EXTNAMESERVERS):
// its host name, the addresses it transfers zones from and, optionally, the
// TSIG key the transfers are signed with. DNS templates name it in their
// secondary slots; the name servers' configuration reads the row.
//
// The TSIG secret is stored only encrypted (Crypt) and never leaves the
// object in JSON, with one exception: a key the object made itself (TSIG
// switched on without a key) is shown once, in the JSON of that same
// object, so that its owner can configure the other side.
//
// Saving or removing journals nothing and pushes nothing. An object lives
// for one request; the caller holds the transaction.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class ExtDnsServer : public DbObject<ExtDnsServer> {
public:
    // Only the field rules, for the API document.
    explicit ExtDnsServer(DescribeRules);
    // Any customer's entry by id, with its usage counts (the templates
    // resolve their slots with it); NotFoundException otherwise.
    ExtDnsServer(DB::Connection& db, unsigned long id, const std::string& language);
    // The caller's customer's entry of that name, with its usage counts, in
    // the caller's language; NotFoundException otherwise.
    ExtDnsServer(DB::Connection& db, const UserInfo& user, const std::string& name);
    ExtDnsServer(DB::Row* row, const std::string& language);
    // A new entry from a request body; InputException.
    ExtDnsServer(const nlohmann::json& body, const std::string& language);
    ~ExtDnsServer() override = default;

    // The caller's customer's entries, without usage counts.
    static std::list<ExtDnsServer> getList(DB::Connection& db, const UserInfo& user);

    void load(DB::Row* row);
    // A change set: absent keys keep their values.
    void edit(const nlohmann::json& body);
    void save(DB::Connection& db, UserInfo& user);
    // NotAvailableException when a template with zones would keep too few
    // secondaries; otherwise frees the slots that name the server (in every
    // template) and deletes the row.
    void remove(DB::Connection& db, UserInfo& user);
    operator nlohmann::json() const override;

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool ips(const std::vector<std::string>& v) { return set("ips", {}, _ips, v); }
    bool tsig_algorithm(const std::string& v) { return set("tsig_algorithm", {"tsig", "algorithm"}, _tsigAlgorithm, v); }
    bool tsig_enabled(bool v);
    bool tsig_keyName(const std::string& v) { return set("tsig_keyName", {"tsig", "keyName"}, _tsigKeyName, v); }
    bool tsig_key(const std::string& v) { return set("tsig_key", {"tsig", "key"}, _tsigKey, v); }

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    const std::vector<std::string>& getIps() const { return _ips; }
    bool tsigEnabled() const { return _tsigEnabled; }
    const std::string& getTsigAlgorithm() const { return _tsigAlgorithm; }
    const std::string& getTsigKeyName() const { return _tsigKeyName; }
    // The plain Base64 secret, for the name servers' configuration only.
    const std::string& getTsigKey() const { return _tsigKey; }
    uint64_t getTemplateCount() const { return _templateCount; }
    uint64_t getZoneCount() const { return _zoneCount; }

    // The algorithm of a new entry: a key of a new entry is never MD5 unless
    // its owner asks for it.
    static constexpr const char* kDefaultAlgorithm = "hmac-sha256";

private:
    void declare();

    uint64_t _id = 0;
    uint32_t _auth = 0;
    std::string _name;
    std::vector<std::string> _ips;
    std::string _tsigAlgorithm = kDefaultAlgorithm;
    bool _tsigEnabled = false;
    std::string _tsigKeyName;
    std::string _tsigKey;
    // The secret was made by this object; its JSON shows it once.
    bool _keyGenerated = false;
    uint64_t _templateCount = 0;
    uint64_t _zoneCount = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
