#pragma once
// A named set of addresses of one web server through which hosted sites
// are served, "shared" by the contracts of the web server or "exclusive" to
// one contract, with the TLS, HTTP/2 and reverse-proxy options that the web
// server configuration reads. An object lives for one request.

#include "server/Objects/Servers/IpAddress.h"

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

class UserInfo;

namespace Objects {

class IpGroup : public DbObject<IpGroup> {
public:
    // Only the field rules, for the API document.
    explicit IpGroup(DescribeRules);
    // The customer's group by name on the named web server of a server.
    IpGroup(DB::Connection& conn, unsigned long customerId, unsigned long serverId, const std::string& webServerName,
        const std::string& name, const std::string& language);
    // A new group from input (name, type, tls and ips required).
    IpGroup(unsigned long serverId, std::string webServerName, const nlohmann::json& input,
        const std::string& language);
    IpGroup(DB::Connection& conn, unsigned long id, const std::string& language);
    // A new group on a known web server.
    IpGroup(unsigned long serverId, unsigned long webServerId, std::string webServerName, std::string name,
        bool exclusive, const std::string& language);
    IpGroup(DB::Connection& conn, const std::string& name, unsigned long webServerId, const std::string& language);
    ~IpGroup() override = default;

    void load(DB::Row* row);
    void loadIps(DB::Connection& conn, const std::string& language);
    const std::vector<IpAddress>& ips() const { return _loaded; }
    void edit(const nlohmann::json& input);

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool type(const std::string& v) { return set("type", {}, _type, v); }
    bool tlsCiphers(const std::string& v) { return set("tlsCiphers", {}, _tlsCiphers, v); }
    bool account(const std::string& v) { return set("account", {}, _account, v); }
    bool tls(bool v) { set("tls", {}, _tls, v);
        return true;
    }
    bool disableTls1(bool v) { set("disableTls1", {}, _disableTls1, v);
        return true;
    }
    bool http2(bool v) { set("http2", {}, _http2, v);
        return true;
    }
    bool noDns(bool v) { set("noDns", {}, _noDns, v);
        return true;
    }
    bool allowReverseProxy(bool v) { set("allowReverseProxy", {}, _allowReverseProxy, v);
        return true;
    }
    bool ips(const std::vector<std::string>& v);

    static std::list<IpGroup> list(DB::Connection& conn, unsigned long serverId, const std::string& webServerName,
        unsigned long customerId, const std::string& language);
    nlohmann::json getAvailableIps(DB::Connection& conn, unsigned long customerId) const;
    operator nlohmann::json() const override;
    nlohmann::json compactJson() const;

    // Inside the caller's transaction; its web server's configuration goes
    // to the agent after the COMMIT, or at the agent's next login.
    void save(DB::Connection& conn, UserInfo* user);
    // The rows alone (user may be null), for the web server's own save of
    // its first group: that save sends the configuration with the group.
    void store(DB::Connection& conn, UserInfo* user);
    void remove(DB::Connection& conn, UserInfo& user);

    uint64_t id = 0;
    uint64_t serverId = 0;
    uint64_t webServerId = 0;
    std::string webServerName;
    uint64_t contractId = 0;
    int32_t domainCount = -1;
    int32_t tlsDomainCount = -1;
    bool ipsChanged = false;

    const std::string& getName() const { return _name; }
    const std::string& getType() const { return _type; }

private:
    void declare();
    void loadBy(DB::Connection& conn, const std::string& condition, const std::function<void(DB::Statement&)>& bind,
        const std::string& key, uint64_t idKey);

    std::string _name;
    std::string _type;
    bool _tls = false;
    std::string _tlsCiphers = "compatible";
    bool _disableTls1 = false;
    bool _http2 = false;
    bool _noDns = false;
    std::vector<std::string> _ips;
    std::string _account;
    bool _allowReverseProxy = false;
    std::vector<IpAddress> _loaded;
    std::vector<FormRules> _rules;
};

} // namespace Objects
