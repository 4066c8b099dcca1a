#include "server/Objects/Server.h"

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <map>
#include <mutex>

namespace Objects {

namespace {

std::recursive_mutex registryMutex;
std::map<const Connection*, std::shared_ptr<Server>> byConnection;

} // namespace

std::shared_ptr<Server> Server::get(const QvcpRequest& request)
{
    return get(&request.getConnection<Connection>());
}

std::shared_ptr<Server> Server::get(const Connection* connection)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    auto it = byConnection.find(connection);
    if (it == byConnection.end())
        throw basic_Object::NotFoundException("en", "Server", "connection");
    return it->second;
}

void Server::connected(const Connection* connection, std::shared_ptr<Server> server)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    byConnection[connection] = std::move(server);
}

void Server::disconnect(const Connection* connection)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    auto it = byConnection.find(connection);
    if (it == byConnection.end())
        return;
    Log::logf(Log::INFO, 0, nullptr, 0, "QVCP client '%s' (%s) disconnected", it->second->getHostId().c_str(),
        std::to_string(it->second->getId()).c_str());
    byConnection.erase(it);
}

} // namespace Objects
