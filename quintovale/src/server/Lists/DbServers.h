#pragma once
// The database services of one managed server, named by host id in the
// map's "server", for callers holding the server right on it (object
// permission (3, 3) on the server). Managed services come first.

#include "server/Lists/List.h"

#include <map>
#include <memory>
#include <string>

namespace Objects {
class Server;
}

namespace Lists {

class DbServers : public List {
public:
    DbServers(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
        const std::map<std::string, std::string>& vars);
    ~DbServers() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    std::shared_ptr<Objects::Server> _server;
};

} // namespace Lists
