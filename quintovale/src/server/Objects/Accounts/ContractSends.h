#pragma once
// What the saves and removals of one transaction send for the contracts,
// zones and hosts they touched, once it is committed: gathered from every
// save that joined it, each piece once, in one order: the contracts' web
// server configurations, the DNS journal, the hosts' DKIM settings and mail
// domains, the certificate work, the mailboxes' pending work. A request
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
#include <string>
#include <vector>

namespace DB {
class Connection;
class Transaction;
} // namespace DB

namespace Objects {

class Account;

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

    // The contract's web server configuration. Its update mark is raised
    // now, on db in the transaction, so that an agent that is away gets it
    // at its next login.
    void webConfig(DB::Connection& db, uint64_t serverId, uint64_t contractId);
    // What the rows of a saved contract mark as pending on its web server
    // (Account::checkPendingOperations); it stands for the configuration
    // above, whichever of the two comes first.
    void contractPending(uint64_t serverId, uint64_t contractId);
    // The marked mailboxes of the contract on its mail server.
    void contractMailboxes(uint64_t mailServerId, uint64_t contractId);
    // The journal to the name servers of the template; 0 for all of them,
    // which covers every template's.
    void dnsJournal(uint64_t templateId);
    // What the removal of hosts of the contract's zone sends: the contract's
    // configuration without them, the journal (with withJournal; to every
    // name server where the zone has no template) and the mailboxes'
    // pending work on its mail server.
    void hostsRemoved(DB::Connection& db, const Account& account, bool withJournal, uint64_t templateId);
    // The certificates waiting for the web server (0: for any server).
    void certificates(uint64_t serverId);
    // Anything else for the agent of serverId, at its step; a second piece
    // under the same step and key is dropped (the first one stands). A
    // serverId of 0 keeps nothing.
    void offer(Step step, const std::string& key, uint64_t serverId, AgentOutbox::PendingSender send);

private:
    struct Piece {
        Step step;
        std::string key;
        uint64_t serverId; // 0: runs whether or not an agent is there
        AgentOutbox::PendingSender toAgent;
        std::function<void(DB::Connection&)> direct;
    };

    bool has(Step step, const std::string& key) const;
    void run(DB::Connection& conn) const;

    std::vector<Piece> _pieces;
    std::vector<uint64_t> _dnsTemplates;
};

} // namespace Objects
