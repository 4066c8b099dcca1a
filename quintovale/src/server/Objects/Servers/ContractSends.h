#pragma once
// What the saves and removals of one transaction send for the contracts,
// zones and hosts they touched, once it is committed: gathered from every
// save that joined it, each piece once, in one order of steps. Each service
// offers its own pieces (the web server's document, the DNS journal, the
// mailboxes' work, ...); the collector knows only the order: the contracts'
// web server configurations, the DNS journal, the hosts' DKIM settings and
// mail domains, the certificate work, the mailboxes' pending work. A request
// that makes several zones with their apex and "www" hosts, and the
// contract's primary domain on the way, thus sends the contract's
// configuration once, and before the name servers learn of the zones.
//
// A piece for an agent runs as AgentOutbox::offer(tx, …) runs it: only
// when that agent is connected, so a save marks its rows first; an agent
// that is away gets them at its next login. A rollback sends nothing.
//
// Threads: as the transaction's connection (one thread at a time).

#include "server/Objects/Servers/AgentOutbox.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
class Transaction;
} // namespace DB

namespace Objects {

class ContractSends {
public:
    // The order the pieces go out in.
    enum class Step : uint8_t {
        WebConfig,
        DnsJournal,
        Dkim,
        MailDomain,
        Certificates,
        Mailboxes,
    };

    // The one of tx's transaction; the first call keeps its run for after
    // the outermost COMMIT.
    static ContractSends& of(DB::Transaction& tx, DB::Connection& conn);

    // Work for the agent of serverId at its step, run as
    // AgentOutbox::sendPending runs it; a serverId of 0 keeps nothing.
    void offer(Step step, const std::string& key, uint64_t serverId, AgentOutbox::PendingSender send);
    // Work at its step that runs whether or not an agent is there (it may
    // reach several servers or start orders); what it throws is logged.
    void offer(Step step, const std::string& key, std::function<void(DB::Connection&)> direct);
    // A second piece under the same step and key is dropped by both forms
    // (the first one stands); a service that must do something only for
    // the first asks first.
    bool has(Step step, const std::string& key) const;
    // What a service gathers over the saves of the transaction before its
    // one piece runs (the DNS journal's templates, say): made by make on
    // the first call with that key (the address of a static of the
    // service's own), the same object after.
    std::shared_ptr<void> gathered(const void* key, const std::function<std::shared_ptr<void>()>& make);

private:
    struct Piece {
        Step step;
        std::string key;
        uint64_t serverId; // 0: runs whether or not an agent is there
        AgentOutbox::PendingSender toAgent;
        std::function<void(DB::Connection&)> direct;
    };

    void run(DB::Connection& conn) const;

    std::vector<Piece> _pieces;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> _gathered;
};

} // namespace Objects
