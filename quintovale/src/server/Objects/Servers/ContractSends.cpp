#include "server/Objects/Servers/ContractSends.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace Objects {

namespace {

// Its address is the transaction's key for the one gatherer.
const char kSendsKey = 0;

constexpr ContractSends::Step kOrder[] = {
    ContractSends::Step::WebConfig,    ContractSends::Step::DnsJournal,   ContractSends::Step::Dkim,
    ContractSends::Step::MailDomain,   ContractSends::Step::Certificates, ContractSends::Step::Mailboxes,
};

} // namespace

ContractSends& ContractSends::of(DB::Transaction& tx, DB::Connection& conn)
{
    std::shared_ptr<void> made = tx.shared(&kSendsKey, [&tx, &conn] {
        auto sends = std::make_shared<ContractSends>();
        // A share of its own: the caller's may be given back before the
        // outermost COMMIT runs this.
        tx.afterCommit([sends, conn]() mutable { sends->run(conn); });
        return sends;
    });
    return *static_cast<ContractSends*>(made.get());
}

bool ContractSends::has(Step step, const std::string& key) const
{
    return std::any_of(_pieces.begin(), _pieces.end(),
                       [&](const Piece& p) { return p.step == step && p.key == key; });
}

void ContractSends::offer(Step step, const std::string& key, uint64_t serverId, AgentOutbox::PendingSender send)
{
    if (serverId == 0 || has(step, key))
        return;
    _pieces.push_back({step, key, serverId, std::move(send), nullptr});
}

void ContractSends::offer(Step step, const std::string& key, std::function<void(DB::Connection&)> direct)
{
    if (has(step, key))
        return;
    _pieces.push_back({step, key, 0, nullptr, std::move(direct)});
}

std::shared_ptr<void> ContractSends::gathered(const void* key, const std::function<std::shared_ptr<void>()>& make)
{
    for (const auto& [k, v] : _gathered)
        if (k == key)
            return v;
    _gathered.emplace_back(key, make());
    return _gathered.back().second;
}

void ContractSends::run(DB::Connection& conn) const
{
    for (Step step : kOrder) {
        for (const Piece& p : _pieces) {
            if (p.step != step)
                continue;
            if (p.toAgent) {
                AgentOutbox::sendPending(conn, p.serverId, p.toAgent);
                continue;
            }
            try {
                p.direct(conn);
            } catch (const std::exception& e) {
                Log::logf(Log::WARNING, 0, nullptr, 0, "Work after the change (%s) not done: %.300s",
                          p.key.c_str(), e.what());
            }
        }
    }
}

} // namespace Objects
