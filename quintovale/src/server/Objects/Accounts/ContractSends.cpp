/*
 * Gathers the follow-up work that changes inside a transaction call for and carries it out after
 * the commit, one step of kOrder after another. The adding methods store closures in _pieces or
 * template numbers in _dnsTemplates; webConfig also writes to the database at once. Step and key
 * together decide whether two requests are the same work, so the wording of a key is part of the
 * logic. Closures capture ids by value, because they run long after the call that added them has
 * returned.
 */
#include "server/Objects/Accounts/ContractSends.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace Objects {

namespace {

// Its address is the transaction's key for the one gatherer.
const char kKey = 0;

// Shared by webConfig and contractPending, so that under WebConfig either one blocks the other for
// the same contract. Mailbox pieces may reuse the text, as their step differs.
std::string contractKey(uint64_t contractId)
{
    return "contract " + std::to_string(contractId);
}

// run walks this array, not the enum, so a step left out here would have its pieces stored but
// never run.
constexpr ContractSends::Step kOrder[] = {
    ContractSends::Step::WebConfig,    ContractSends::Step::DnsJournal,   ContractSends::Step::Dkim,
    ContractSends::Step::MailDomain,   ContractSends::Step::Certificates, ContractSends::Step::Mailboxes,
};

} // namespace

ContractSends& ContractSends::of(DB::Transaction& tx, DB::Connection& conn)
{
    // Creating the object and registering its run happen in the same factory; registering on every
    // call would send the pieces repeatedly. The hook's shared_ptr also keeps the object alive
    // until run.
    std::shared_ptr<void> made = tx.shared(&kKey, [&tx, &conn] {
        auto sends = std::make_shared<ContractSends>();
        // A share of its own: the caller's may be given back before the
        // outermost COMMIT runs this.
        tx.afterCommit([sends, conn]() mutable { sends->run(conn); });
        return sends;
    });
    // The cast holds only while kKey is used for this one type.
    return *static_cast<ContractSends*>(made.get());
}

bool ContractSends::has(Step step, const std::string& key) const
{
    return std::any_of(_pieces.begin(), _pieces.end(),
                       [&](const Piece& p) { return p.step == step && p.key == key; });
}

void ContractSends::webConfig(DB::Connection& db, uint64_t serverId, uint64_t contractId)
{
    if (serverId == 0 || contractId == 0)
        return;
    const std::string key = contractKey(contractId);
    // A hit skips the UPDATE too, so two saves of one contract raise the mark by one, not two.
    if (has(Step::WebConfig, key))
        return;
    {
        // COALESCE makes an unset mark count as 0: NULL becomes 1, 3 becomes 4. Without it NULL+1
        // would stay NULL and mark nothing.
        auto s =
            db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID=:1");
        s->bindUInt64(&contractId);
        s->execute();
    }
    _pieces.push_back({Step::WebConfig, key, serverId,
                       [serverId, contractId](Server&, DB::Connection& conn) {
                           WebServerDocument::send(serverId, conn, contractId, 0);
                       },
                       nullptr});
}

void ContractSends::contractPending(uint64_t serverId, uint64_t contractId)
{
    offer(Step::WebConfig, contractKey(contractId), serverId, [contractId](Server&, DB::Connection& conn) {
        Account::checkPendingOperations(conn, 0, contractId, 0, 0);
    });
}

void ContractSends::contractMailboxes(uint64_t mailServerId, uint64_t contractId)
{
    offer(Step::Mailboxes, contractKey(contractId), mailServerId, [contractId](Server& server, DB::Connection& conn) {
        Mailbox::checkPendingOperationsByAccount(server, conn, contractId, 0);
    });
}

void ContractSends::dnsJournal(uint64_t templateId)
{
    // 0 is stored like any other number; run decides what it covers.
    if (std::find(_dnsTemplates.begin(), _dnsTemplates.end(), templateId) == _dnsTemplates.end())
        _dnsTemplates.push_back(templateId);
}

void ContractSends::hostsRemoved(DB::Connection& db, const Account& account, bool withJournal, uint64_t templateId)
{
    if (account.hasWebspace())
        webConfig(db, account.getServerId(), account.getId());
    if (withJournal)
        dnsJournal(templateId);
    // Keyed by mail server, since the closure names no contract: removals in two contracts on mail
    // server 5 share "server 5" and leave one piece. A contractMailboxes piece has another key and
    // still runs.
    if (account.hasMail())
        offer(Step::Mailboxes, "server " + std::to_string(account.getMailServerId()), account.getMailServerId(),
              [](Server& server, DB::Connection& conn) { Mailbox::checkPendingOperations(server, conn, 0, 0); });
}

void ContractSends::certificates(uint64_t serverId)
{
    // Server 0 is accepted here, unlike in offer, and gets a key of its own.
    const std::string key = "certificates of server " + std::to_string(serverId);
    if (has(Step::Certificates, key))
        return;
    // Not bound to the web server's agent: the work may start orders too.
    _pieces.push_back({Step::Certificates, key, 0, nullptr,
                       [serverId](DB::Connection& conn) { TlsCert::checkPendingOperations(conn, serverId, 0); }});
}

void ContractSends::offer(Step step, const std::string& key, uint64_t serverId, AgentOutbox::PendingSender send)
{
    if (serverId == 0 || has(step, key))
        return;
    // With direct left null, run takes the agent path for this piece.
    _pieces.push_back({step, key, serverId, std::move(send), nullptr});
}

void ContractSends::run(DB::Connection& conn) const
{
    // Scanning all pieces once per step sorts them by step while keeping the order of adding
    // within a step.
    for (Step step : kOrder) {
        if (step == Step::DnsJournal) {
            // The whole journal reaches every template's name servers.
            const bool all = std::find(_dnsTemplates.begin(), _dnsTemplates.end(), 0) != _dnsTemplates.end();
            // Templates 4, 0 and 9 shrink to a single call with 0; 4 and 9 give two calls, and an
            // empty list none.
            for (uint64_t t : all ? std::vector<uint64_t>{0} : _dnsTemplates) {
                // Caught inside the loop, so one template's failure leaves the others and the
                // later steps to go on.
                try {
                    DnsLog::updateDns(conn, t);
                } catch (const std::exception& e) {
                    Log::logf(Log::WARNING, 0, nullptr, 0, "DNS journal of template %lu not sent: %.300s",
                              static_cast<unsigned long>(t), e.what());
                }
            }
            // Journal work lives in _dnsTemplates, so _pieces is not searched for this step.
            continue;
        }
        for (const Piece& p : _pieces) {
            if (p.step != step)
                continue;
            if (p.toAgent) {
                AgentOutbox::sendPending(conn, p.serverId, p.toAgent);
                continue;
            }
            // The commit is already done here, so a failure can only be logged, with the key to
            // tell which piece it was.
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
