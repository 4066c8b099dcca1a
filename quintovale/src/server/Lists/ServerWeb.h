#pragma once
// The web runtimes and the IP addresses of one managed server, named by
// host id in the map's "server", for callers holding the server right on
// it (object permission (3, 3) on the server).

#include "server/Lists/List.h"

#include <map>
#include <string>

namespace Objects {
class Server;
}

namespace Lists {

// The server of the map after the caller's permission check: a host id of
// no server and a server the caller may not use are the same
// NotFoundException; a map without "server" is 404.
std::shared_ptr<Objects::Server> permittedServer(DB::Connection& connection, const AuthSession* session,
    const std::map<std::string, std::string>& vars);

class WebRuntimes : public List {
public:
    WebRuntimes(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
        const std::map<std::string, std::string>& vars);
    ~WebRuntimes() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    uint32_t _serverId = 0;
};

class IpAddresses : public List {
public:
    IpAddresses(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
        const std::map<std::string, std::string>& vars);
    ~IpAddresses() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    uint32_t _serverId = 0;
};

} // namespace Lists
