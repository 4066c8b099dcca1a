#include "server/StandIns.h"

#include "server/MessageBus.h"
#include "server/Objects/Server.h"

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <stdexcept>

namespace StandIns {


void agentGone(QvcpConnection& connection, bool local)
{
    std::string hostId = "localhost";
    if (!local) {
        try {
            hostId = Objects::Server::get(&connection)->getHostId();
        } catch (const basic_Object::NotFoundException&) {
            return; // never registered: nobody was told it came
        }
    }
    msgBus.send(MessageBusTypes::ServerConnectionChanged, UUID(),
        nlohmann::json{{"event", "disconnected"}, {"hostId", hostId}});
    Objects::Server::disconnect(&connection);
}

void transferConnection(Socket&& socket)
{
    Socket s(std::move(socket));
    s.close();
}

} // namespace StandIns

#include "server/DbSchema.h"

#include "libtessel/Util/Log.h"

namespace StandIns {

void upgradeDb(DB::Driver& driver, DB::Connection& connection)
{
    if (!DbSchema::tables(driver, connection).empty())
        return;
    Log::log(Log::INFO, 0, nullptr, 0, "Empty database - creating the panel's tables");
    DbSchema::create(driver, connection);
}

} // namespace StandIns
