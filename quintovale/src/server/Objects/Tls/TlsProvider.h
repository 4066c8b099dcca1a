#pragma once
// A certificate authority the panel may order from (one row of
// SSLPROVIDERS), declared by an entry of a provider file and registered with
// its certificate module at start: the module's answer to "register" gives
// its cache and the inputs a new account needs. A row counts as registered
// while SP_CONFIG_TS is set.
//
// The configuration is handed to the module unchanged and never shown; the
// JSON form carries only its "authorization" member. An object belongs to
// one thread at a time; save() runs at start, before the service serves.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class EventLoop;
class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class TlsProvider : public DbObject<TlsProvider> {
public:
    // From one entry of a provider file of that module; InputException.
    TlsProvider(std::string module, const nlohmann::json& entry);
    // The row of that name; NotFoundException "TlsProvider".
    TlsProvider(DB::Connection& db, const std::string& name, std::string language);
    TlsProvider(DB::Row* row, std::string language);
    // The field rules alone, for the API document.
    explicit TlsProvider(DescribeRules);
    ~TlsProvider() override = default;

    // Enabled and registered providers, by priority, then name.
    static std::list<TlsProvider> getList(DB::Connection& db, const UserInfo& user);

    void load(DB::Row* row);
    // Registers the provider with its module ("register", 15 s) and stores
    // it, unless the stored registration is not older than fileTime. Runs
    // the module on loop, which must not be running elsewhere.
    void save(DB::Connection& db, EventLoop& loop, const Date& fileTime);
    operator nlohmann::json() const override;

    bool autoRegister(bool v) { return flag("autoRegister", _autoRegister, v); }
    bool enabled(bool v) { return flag("enabled", _enabled, v); }
    bool freeDV(bool v) { return flag("freeDV", _freeDV, v); }
    bool ari(bool v) { return flag("ari", _ari, v); }
    bool priority(unsigned long v);
    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool description(const std::string& v) { return set("description", {}, _description, v); }
    bool logo(const std::string& v) { return set("logo", {}, _logo, v); }
    bool logoDark(const std::string& v) { return set("logoDark", {}, _logoDark, v); }
    bool website(const std::string& v) { return set("website", {}, _website, v); }

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    const std::string& getModule() const { return _module; }
    const std::string& getLogo() const { return _logo; }
    const std::string& getLogoDark() const { return _logoDark; }
    const nlohmann::json& getConfiguration() const { return _configuration; }
    const nlohmann::json& getCache() const { return _cache; }
    const nlohmann::json& getNewAccount() const { return _newAccount; }
    bool isEnabled() const { return _enabled; }

private:
    void declare();
    bool flag(const char* field, bool& member, bool v);

    bool _autoRegister = false;
    nlohmann::json _cache;
    nlohmann::json _configuration;
    std::string _description;
    bool _enabled = true;
    bool _freeDV = false;
    bool _ari = false;
    uint64_t _id = 0;
    nlohmann::json _newAccount;
    std::string _logo;
    std::string _logoDark;
    std::string _module;
    std::string _name;
    uint64_t _priority = 50;
    std::string _website;
    std::vector<FormRules> _rules;
};

} // namespace Objects
