#pragma once
// DNS templates: the primary and secondary name servers new zones are given.
// Least form until the DNS objects land here: it finds the templates that
// name a server's name server, and taking a name server out of one, or
// storing one, fails with "not part of this build" (so that a server whose
// name server a template still needs is not removed under it).

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
}
class UserInfo;

namespace Objects {

class Server;
class DnsServer;

class DnsTemplate {
public:
    explicit DnsTemplate(uint64_t id) : _id(id) {}
    // A template from a row of DNSTEMPLATES (DOMAINCOUNT beside it when the
    // list counted its zones).
    DnsTemplate(DB::Connection&, DB::Row*, const std::string& /*language*/) : _id(0)
    {
        notInBuild("DNS templates (DnsTemplate from a row)");
    }
    // The template's JSON view.
    operator nlohmann::json() const { notInBuild("DNS templates (DnsTemplate JSON)"); }

    // The templates in which one of the server's name servers is the
    // primary or a secondary.
    static std::vector<DnsTemplate> getBySrv(DB::Connection& conn, const Server& server, const std::string& language);
    void removeServer(DB::Connection& conn, const DnsServer& nameServer);
    void save(DB::Connection& conn, const UserInfo& user);

    uint64_t getId() const { return _id; }

private:
    uint64_t _id;
};

} // namespace Objects
