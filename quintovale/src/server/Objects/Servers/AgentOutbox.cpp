#include "server/Objects/Servers/AgentOutbox.h"

#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/I18n.h"

#include <exception>

#include <mutex>
#include <utility>

namespace Objects {

namespace {

std::mutex linkMutex;
AgentOutbox::Link link;

// A copy, so that a link is never called under linkMutex: it may send again.
AgentOutbox::Link currentLink()
{
    std::lock_guard<std::mutex> lock(linkMutex);
    return link;
}

} // namespace

void AgentOutbox::setLink(Link replacement)
{
    std::lock_guard<std::mutex> lock(linkMutex);
    link = std::move(replacement);
}

bool AgentOutbox::offer(Server& server, const QvcpPacket& packet)
{
    if (Link l = currentLink())
        return l(server.getId(), packet);
    try {
        server.send(packet);
        return true;
    } catch (const basic_Object::NotAvailableException&) {
        return false;
    }
}

bool AgentOutbox::offer(uint64_t serverId, const QvcpPacket& packet)
{
    if (Link l = currentLink())
        return l(serverId, packet);
    for (const Server::Ptr& server : Server::getList(true))
        if (server->getId() == serverId)
            return offer(*server, packet);
    return false;
}

void AgentOutbox::offer(DB::Transaction& tx, DB::Connection& conn, uint64_t serverId, PendingSender send)
{
    if (serverId == 0)
        return;
    // A share of its own: the caller's may be given back before the COMMIT
    // of an outer guard runs this.
    tx.afterCommit([conn, serverId, send = std::move(send)]() mutable { sendPending(conn, serverId, send); });
}

void AgentOutbox::sendPending(DB::Connection& conn, uint64_t serverId, const PendingSender& send)
{
    Server::Ptr server;
    for (const Server::Ptr& candidate : Server::getList(true))
        if (candidate->getId() == serverId)
            server = candidate;
    if (!server)
        return;
    try {
        send(*server, conn);
    } catch (const std::exception& e) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Pending work for server %lu waits for its agent: %.200s",
                  static_cast<unsigned long>(serverId), e.what());
    }
}

void AgentOutbox::offer(DB::Transaction& tx, DB::Connection& conn, uint64_t serverId, Waiter* waiter, TaskSender send)
{
    if (waiter) {
        waiter->afterCommit(tx, conn, serverId, std::move(send));
        return;
    }
    offer(tx, conn, serverId, [send = std::move(send)](Server& server, DB::Connection& db) { send(server, db, 0); });
}

void AgentOutbox::require(const Server& server, const std::string& language)
{
    if (currentLink() || server.isConnected())
        return;
    throw Http::exception(Http::SERVICE_UNAVAILABLE, I18n::gettext(language, "Server not connected"));
}

void AgentOutbox::send(Server& server, const QvcpPacket& packet)
{
    if (!offer(server, packet))
        throw basic_Object::NotAvailableException(I18n::gettext(server.language, "Server not connected"));
}

} // namespace Objects
