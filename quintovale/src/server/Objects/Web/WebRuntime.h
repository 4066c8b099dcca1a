#pragma once
// A script runtime (a PHP version with the interfaces the web server can
// run it through) that the agent of a managed server reports (WEBRUNTIMES).
// The report owns the code, version, order and interfaces; the
// administrator annotates a runtime with an end-of-life date, a short
// comment and a restriction flag. WR_PRIO 0 marks the server's default.
// An object lives for one request.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class UserInfo;

namespace Objects {

class Server;

class WebRuntime : public DbObject<WebRuntime> {
public:
    // Only the field rules, for the API document.
    explicit WebRuntime(DescribeRules);
    // The found runtime of that code on the server, or its default runtime
    // for an empty code; NotFoundException (type "WebRuntime").
    WebRuntime(Server& server, DB::Connection& conn, const UserInfo& user, const std::string& code);
    // From a row of any query over WEBRUNTIMES (with or without USECOUNT).
    WebRuntime(DB::Row* row, const std::string& language);
    ~WebRuntime() override = default;

    void load(DB::Row* row);
    void edit(const nlohmann::json& input);
    using ObjectBase::fromJson;
    // A plain date (ten characters) stands for midnight UTC of that day.
    void fromJson(const nlohmann::json& input, JsonFlags flags, bool noThrow) override;
    void save(DB::Connection& conn, UserInfo& user);

    bool eolDate(const Date& value);
    bool comment(const std::string& value);
    bool restricted(bool value);

    nlohmann::json compactJson() const;
    operator nlohmann::json() const override;

    static void parseSysinfo(Server& server, DB::Connection& conn, const nlohmann::json& webruntimes);
    // The server's found runtimes, default first, with their usage counts.
    static std::list<WebRuntime> byServerId(DB::Connection& conn, unsigned long serverId);
    // The runtime query with usage counts; ":1" is the server's id (twice).
    static const char* const kQuery;

    uint64_t id = 0;
    uint64_t serverId = 0;

    const std::string& getCode() const { return _code; }
    const std::string& getVersion() const { return _version; }
    int32_t getPrio() const { return _prio; }
    bool isFound() const { return _found; }
    bool isRestricted() const { return _restricted; }

private:
    void declare();

    int32_t _scriptLanguage = 0;
    std::string _code;
    std::string _version;
    int32_t _prio = 0;
    bool _found = false;
    int32_t _api = 0;
    Date _eolDate{static_cast<time_t*>(nullptr)};
    std::string _comment;
    bool _restricted = false;
    bool _hasUsage = false;
    uint64_t _usage = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
