#include "server/Objects/Servers/AgentOutbox.h"

#include "server/Objects/Servers/Server.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/I18n.h"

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

void AgentOutbox::send(Server& server, const QvcpPacket& packet)
{
    if (!offer(server, packet))
        throw basic_Object::NotAvailableException(I18n::gettext(server.language, "Server not connected"));
}

} // namespace Objects
