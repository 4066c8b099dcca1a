#pragma once
// Dynamic DNS of a host: its login (one DYNAMICDNS row per subdomain, a
// child of the host object) and the updates a router or script sends with
// that login (DynDnsUpdate), which rewrite the host's A and AAAA records.
//
// Passwords are stored only as "{PBKDF2}" hashes (Objects::User reads
// them). New hashes take a fixed count of kHashIterations; older rows with
// a count drawn from their salt keep working.

#include "common/RrTypes.h"

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class HttpRequest;
class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class Subdomain;

class DynDns : public DbObject<DynDns> {
public:
    // Only the field rules, for the API document.
    explicit DynDns(DescribeRules);
    // The host's login, when it has one.
    DynDns(DB::Connection& db, const Subdomain& host, const std::string& language);
    // Not bound to a host; InputException on bad input.
    DynDns(const nlohmann::json& body, const std::string& language);
    DynDns(DB::Connection& db, const Subdomain& host, const nlohmann::json& body, const std::string& language);
    ~DynDns() override = default;

    void load(DB::Row* row);
    void edit(const nlohmann::json& body);
    // Binds the login to the host and notes whether its row exists.
    void setSubdomain(DB::Connection& db, const Subdomain& host);
    // Inserts, updates or (enabled false) removes the row; InputException
    // for a login without name or a first login without password.
    void save(DB::Connection& db, UserInfo& user);
    void remove(DB::Connection& db, UserInfo& user);
    operator nlohmann::json() const override;

    bool enabled(bool v);
    bool login(const std::string& v) { return set("login", {}, _login, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }

    bool isEnabled() const { return _enabled; }
    bool rowExists() const { return _rowExists; }
    const std::string& getLogin() const { return _login; }
    uint64_t getSubdomainId() const { return _subdomainId; }

    // The stored form of a password: "{PBKDF2}" with a fresh 8-byte salt and
    // kHashIterations rounds. std::runtime_error when no hash can be made.
    static std::string hashPassword(const std::string& password);
    static constexpr uint32_t kHashIterations = 100000;

private:
    void declare();
    void bindHost(const Subdomain& host);

    uint64_t _subdomainId = 0;
    bool _rowExists = false;
    bool _enabled = false;
    std::string _login;
    std::string _password;
    std::string _hostName;
    std::vector<FormRules> _rules;
};

// One update request of a dynamic DNS client. The constructor finds the
// host and checks the credentials, with no transaction open (the password
// hash is the slow part); enforceLimit then runs inside the request's
// transaction, followed by the update* calls and save.
//
// The constructor drops its share of db after the reads, before the hash:
// an SQLite panel has one connection for every thread, and a flood of
// guesses holding it through their hashes kept every other request (a
// login, a page) from the database until the flood was over. A caller
// that keeps its own share keeps the connection.
class DynDnsUpdate : public DbObject<DynDnsUpdate> {
public:
    // Its message is the answer code the client gets.
    class Exception : public std::runtime_error {
    public:
        explicit Exception(const std::string& code) : std::runtime_error(code) {}
        ~Exception() override = default;
    };

    // Unknown host, or one of a disabled zone: Exception "nohost". No login
    // for the host: "abuse"; a login row without values: "911 Database
    // error"; wrong login or password: "badauth".
    DynDnsUpdate(DB::Connection db, std::string login, std::string password, std::string hostName,
                 const std::string& language);
    ~DynDnsUpdate() override = default;

    // In the request's transaction: the login must still be the one checked
    // ("badauth" otherwise), old log rows are pruned and the rate limit
    // ("dns.updateLimit" changes within 10 minutes) applies ("ratelimit").
    void enforceLimit(DB::Connection& db);

    void updateV4(const std::string& address) { ipv4 = address; }
    void updateV6(const std::string& address) { ipv6 = address; }
    void save(DB::Connection& db, HttpRequest& request);
    // Brings the host's records of one type (A or AAAA) in line with value:
    // "nochg" keeps them, an address replaces them, no value deletes them.
    void updateRecord(DB::Connection& db, const std::string& requesterAddress, std::optional<std::string> value,
                      rrTypes type);

    operator nlohmann::json() const override { return nlohmann::json::object(); }

    uint64_t subdomainId = 0;
    uint64_t domainId = 0;
    std::string login;
    std::string password;
    std::string hostName;
    std::string host;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    bool changed = false;

    // Password checks per requester address. A check is taken before the
    // hash runs and given back unless the login failed, so that concurrent
    // requests cannot overdraw it; a peer with none left gets "badauth"
    // without a password check, so that guessing costs the panel no hash
    // and cannot learn anything while it lasts. Thread-safe.
    class Throttle {
    public:
        Throttle(unsigned failures, std::chrono::seconds window) : _failures(failures), _window(window) {}
        // Takes one check from the peer's budget; false when none is left.
        bool acquire(const std::string& peer);
        // The check did not end in a failed login: it is given back.
        void release(const std::string& peer);
        void clear();

    private:
        struct Entry {
            std::chrono::steady_clock::time_point start;
            unsigned count = 0;
        };
        std::mutex _mtx;
        std::map<std::string, Entry> _peers;
        unsigned _failures;
        std::chrono::seconds _window;
    };
    // The endpoint's: 10 failures per address and minute.
    static Throttle throttle;

private:
    std::vector<FormRules> _rules;
    std::string _storedLogin;
    std::string _storedHash;
};

} // namespace Objects
