#pragma once
// DNS templates: the primary and secondary name servers new zones are given.
// Least form until the DNS objects land here: it finds the templates that
// name a server's name server, and taking a name server out of one, or
// storing one, fails with "not part of this build" (so that a server whose
// name server a template still needs is not removed under it).

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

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
    // The template of the user's customer with that name, with its domain
    // count; NotFoundException when there is none.
    DnsTemplate(DB::Connection&, const UserInfo&, const std::string& /*name*/) { notInBuild("DnsTemplate by name"); }
    // A new template from API input; InputException with field errors.
    DnsTemplate(nlohmann::json& /*input*/, const std::string& /*language*/) { notInBuild("DnsTemplate from API input"); }

    // "name", "soa", "primary", "secondaries" and, when loaded with it,
    // "domainCount".
    operator nlohmann::json() const { notInBuild("DnsTemplate JSON form"); }
    // Applies the given keys (partial).
    void edit(nlohmann::json& /*input*/) { notInBuild("DnsTemplate::edit"); }
    // The last save journaled changes for the template's zones.
    bool needDnsUpdate() const { notInBuild("DnsTemplate::needDnsUpdate"); }
    // ObjectExistsException while a zone or an account uses it.
    void remove(DB::Connection&, const UserInfo&) { notInBuild("DnsTemplate::remove"); }
    // The templates the account may use: an array of {"id", "name",
    // "active", "dnssec" (the primary name server supports DNSSEC)}.
    static nlohmann::json getList(DB::Connection&, unsigned long /*customerId*/, unsigned long /*accountId*/)
    {
        notInBuild("DnsTemplate::getList");
    }
    // A template from a row of DNSTEMPLATES (DOMAINCOUNT beside it when the
    // list counted its zones).
    DnsTemplate(DB::Connection&, DB::Row*, const std::string& /*language*/) : _id(0)
    {
        notInBuild("DNS templates (DnsTemplate from a row)");
    }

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
