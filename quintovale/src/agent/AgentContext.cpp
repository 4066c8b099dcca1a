#include "agent/AgentContext.h"

#include <atomic>

namespace {

std::atomic<AgentContext*> installed{nullptr};

} // namespace

AgentContext* AgentContext::current()
{
    return installed.load(std::memory_order_acquire);
}

bool AgentContext::toPanel(SerializableInterface& packet, WhileAway away)
{
    AgentContext* agent = current();
    return agent && agent->sendToPanel(packet, away);
}

void AgentContext::install(AgentContext* context)
{
    installed.store(context, std::memory_order_release);
}
