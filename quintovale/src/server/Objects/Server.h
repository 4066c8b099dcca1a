#pragma once
// Managed servers as far as the panel's objects need them before the server
// registry exists: which registered server an agent connection belongs to.
// The registry proper (records, services, agent link) replaces this.

#include <cstdint>
#include <memory>
#include <string>

class Connection;
class QvcpRequest;

namespace Objects {

class Server {
public:
    Server(uint64_t id, std::string hostId) : _id(id), _hostId(std::move(hostId)) {}

    uint64_t getId() const { return _id; }
    const std::string& getHostId() const { return _hostId; }

    // The server whose agent connection carried the request:
    // std::runtime_error "No connection (invalid use?)" without a connection,
    // basic_Object::NotFoundException when no registered server holds it.
    static std::shared_ptr<Server> get(const QvcpRequest& request);
    static std::shared_ptr<Server> get(const Connection* connection);

    // The agent on this connection has authenticated as this server.
    static void connected(const Connection* connection, std::shared_ptr<Server> server);
    static void disconnect(const Connection* connection);

private:
    uint64_t _id;
    std::string _hostId;
};

} // namespace Objects
