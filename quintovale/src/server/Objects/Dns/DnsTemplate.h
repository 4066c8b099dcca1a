#pragma once
// DNS templates: the primary and secondary name servers new zones are given.
// Least form until the DNS objects land here: it finds the templates that
// name a server's name server, and taking a name server out of one, or
// storing one, fails with "not part of this build" (so that a server whose
// name server a template still needs is not removed under it).

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Server;
class DnsServer;

class DnsTemplate {
public:
    explicit DnsTemplate(uint64_t id) : _id(id) {}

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
