// The end of a mailbox: marked first, told to its mail server's agent (and
// policy daemon), and deleted from the panel only once they confirmed;
// the bulk removal and parking of a contract's or host name's addresses;
// and the daily job that sends the pending mailbox work again.

#include "server/Objects/Mail/Mailbox.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Objects {

namespace {

using nlohmann::json;

std::string removalText(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

} // namespace

void Mailbox::remove(DB::Connection& db, const UserInfo& actor)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    const uint32_t status = (_status & ~uint32_t(1 | 2)) | 4 | 16;
    const DB_TIME now = Date().toDbTime();
    {
        auto st = db.prepare("UPDATE MAILBOXES SET MB_STATUS=:1, MB_UPDATETS=:2 WHERE MB_ID=:3");
        st->bindUInt32(&status);
        st->bindDateTime(&now);
        st->bindUInt64(&_id);
        st->execute();
    }
    _status = status;
    const std::string address = _name + "@" + _domain;
    Log::logf(Log::INFO, 0, nullptr, 0, "Deleting mailbox '%s' (ID %lu)", address.c_str(),
        static_cast<unsigned long>(_id));
    DbLog::log(db, actor, LogEvents::MAILBOX_DELETED, DbLog::LEVEL_INFO, "Mailbox deleted",
        address);
    sendAfterCommit(tx, db);
    tx.commit();
}

Mailbox::ForwardsHere Mailbox::removeForwardsOnlyHere(DB::Connection& db, const UserInfo& actor)
{
    // The names that lead to an address going away (its own and its
    // aliases), in lower case as the targets are compared.
    std::set<std::string> gone;
    const auto addNames = [&](uint64_t id, const std::string& name, const std::string& domain) {
        std::vector<std::string> names{name + "@" + domain};
        auto st = db.prepare("SELECT MA_NAME FROM MAILALIASES WHERE MA_MAILBOXID=:1 AND MA_DELETE=0");
        st->bindUInt64(&id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            names.push_back(removalText(row, "MA_NAME") + "@" + domain);
        for (std::string& n : names) {
            StringUtil::toLower(n);
            gone.insert(std::move(n));
        }
    };
    addNames(_id, _name, _domain);

    struct Forwarder {
        std::string name, domain;
        bool mailbox = false;
        bool reachesGone = false;
        bool reachesElsewhere = false;
    };
    ForwardsHere out;
    // A forward that goes may leave another one with nothing but it as a
    // target: the contract's forwards are looked at again until none goes.
    // Each round marks at least one more row as being deleted, which the
    // next round skips.
    for (bool more = true; more;) {
        more = false;
        std::map<uint64_t, Forwarder> forwarders;
        {
            auto st = db.prepare("SELECT MB_ID, MB_NAME, MB_DOMAIN, MB_TYPE, MB_STATUS, MF_ADDRESS FROM MAILBOXES, "
                                 "MAILFORWARDS WHERE MB_CONTRACTID=:1 AND MB_ID<>:2 AND MB_FORWARD=1 AND "
                                 "MF_MAILBOXID=MB_ID AND MF_DELETE=0 ORDER BY MB_NAME, MB_DOMAIN, MB_ID");
            st->bindUInt64(&_accountId);
            st->bindUInt64(&_id);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                if (row->uint64("MB_STATUS") & kStatusDeleting)
                    continue;
                Forwarder& f = forwarders[row->uint64("MB_ID")];
                f.name = removalText(row, "MB_NAME");
                f.domain = removalText(row, "MB_DOMAIN");
                f.mailbox = row->uint64("MB_TYPE") == 1;
                std::string target = removalText(row, "MF_ADDRESS");
                StringUtil::toLower(target);
                (gone.count(target) ? f.reachesGone : f.reachesElsewhere) = true;
            }
        }
        std::vector<std::string> kept;
        for (const auto& [id, f] : forwarders) {
            if (!f.reachesGone)
                continue;
            if (f.mailbox || f.reachesElsewhere) {
                kept.push_back(f.name + "@" + f.domain);
                continue;
            }
            Mailbox forward(db, id, language);
            forward.remove(db, actor);
            out.removedIds.push_back(id);
            out.removed.push_back(f.name + "@" + f.domain);
            addNames(id, f.name, f.domain);
            more = true;
        }
        // The round that removed nothing saw every name that goes.
        if (!more)
            out.kept = std::move(kept);
    }
    std::sort(out.removed.begin(), out.removed.end());
    std::sort(out.kept.begin(), out.kept.end());
    return out;
}

void Mailbox::deleteMailbox(DB::Connection& db, uint64_t mailboxId, uint64_t contractId, const std::string& name,
                            const std::string& domain)
{
    // The child rows go explicitly: a schema whose foreign keys the driver
    // does not enforce must not keep aliases or targets of a gone mailbox
    // that a new mailbox of the same id would inherit.
    for (const char* sql : {"DELETE FROM MAILALIASES WHERE MA_MAILBOXID=:1",
             "DELETE FROM MAILFORWARDS WHERE MF_MAILBOXID=:1", "DELETE FROM MAILBOXES WHERE MB_ID=:1"}) {
        auto st = db.prepare(sql);
        st->bindUInt64(&mailboxId);
        st->execute();
    }
    msgBus.send(MessageBusTypes::MailboxDeleted, UUID(),
        json{{"account", contractId}, {"mailbox", name}, {"domain", domain}});
}

bool Mailbox::deleteBy(DB::Connection& db, uint64_t contractId, uint64_t subdomainId, unsigned int kind, bool park)
{
    // The marks are written in the caller's transaction; what the agents
    // are told waits for its COMMIT: a host's removal that fails after
    // this must not have deleted the addresses on their server already.
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    std::string sql;
    uint64_t key = contractId;
    if (contractId != 0) {
        sql = "SELECT MAILBOXES.*, HC_NAME, MS_SERVERID, MS_OUTBOUND_LIMIT FROM HOSTINGCONTRACTS, MAILBOXES, "
              "MAILSERVERS WHERE HC_ID=:1 AND HC_ID=MB_CONTRACTID AND MB_MAILSERVERID=MS_ID AND MS_MANAGED=1 AND "
              "MS_TYPE=0";
    } else {
        // Every address of the host, also those on a mail service the
        // panel does not manage: the host's row goes in this transaction
        // and none may still name it. Those are marked alone; the pending
        // check sends them once the service is managed.
        key = subdomainId;
        sql = "SELECT MAILBOXES.*, HC_NAME, MS_SERVERID, MS_OUTBOUND_LIMIT FROM MAILBOXES JOIN HOSTINGCONTRACTS ON "
              "(MB_CONTRACTID=HC_ID) LEFT JOIN MAILSERVERS ON (MB_MAILSERVERID=MS_ID AND MS_MANAGED=1 AND MS_TYPE=0) "
              "WHERE MB_SUBDOMAINID=:1";
    }
    if (kind == 1)
        sql += " AND MB_TYPE=1";
    else if (kind == 2)
        sql += " AND MB_TYPE=0";
    // In id order: the packets of one server go out in the order of its rows.
    sql += " ORDER BY MB_ID";
    // A host's removal reads the latest rows (its own is locked already):
    // an address stored since its transaction began must go along.
    if (contractId == 0)
        sql += " FOR UPDATE";

    struct Row {
        uint64_t id;
        uint32_t status;
        bool isMailbox;
        std::string name, domain, contract, folder;
        uint64_t serverId;
        bool limits;
    };
    std::vector<Row> rows;
    {
        auto st = db.prepare(sql.c_str());
        st->bindUInt64(&key);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            rows.push_back({row->uint64("MB_ID"), static_cast<uint32_t>(row->uint64("MB_STATUS")),
                row->uint64("MB_TYPE") == 1, removalText(row, "MB_NAME"), removalText(row, "MB_DOMAIN"),
                removalText(row, "HC_NAME"), removalText(row, "MB_FOLDER"),
                row->isNull("MS_SERVERID") ? 0 : row->uint64("MS_SERVERID"),
                !row->isNull("MS_OUTBOUND_LIMIT") && row->uint64("MS_OUTBOUND_LIMIT") == 1});
    }

    // Per server, in the rows' order.
    using Packets = std::vector<std::pair<std::string, json>>;
    std::vector<std::pair<uint64_t, Packets>> toSend;
    for (const Row& r : rows) {
        const uint32_t status = r.status | (park ? 8u : 4u);
        {
            auto up = db.prepare("UPDATE MAILBOXES SET MB_STATUS=:1, MB_SUBDOMAINID=NULL WHERE MB_ID=:2");
            up->bindUInt32(&status);
            up->bindUInt64(&r.id);
            up->execute();
        }
        if (r.serverId == 0)
            continue;
        json data{{"name", r.name}, {"domain", r.domain}, {"contract", r.contract}, {"id", r.folder}};
        if (park) {
            data["parking"] = true;
            if (r.isMailbox)
                data["mailbox"] = true;
        }
        // The agent takes the address's aliases and forwards out with it:
        // they are not named.

        auto at = std::find_if(toSend.begin(), toSend.end(), [&](const auto& s) { return s.first == r.serverId; });
        if (at == toSend.end())
            at = toSend.insert(toSend.end(), {r.serverId, Packets{}});
        // A parked or removed address sends nothing any more: its hourly
        // limit goes from the policy service too, or the address would find
        // an old count when it comes back.
        if (r.limits)
            at->second.emplace_back("policy.remove", json{{"mail", r.name + "@" + r.domain}});
        at->second.emplace_back(park ? "QV.mail.edit" : "QV.mail.delete", std::move(data));
    }

    ContractSends& sends = ContractSends::of(tx, db);
    const std::string what = std::string(park ? "parked" : "removed") + " addresses of " +
                             (contractId != 0 ? "contract " : "host ") + std::to_string(key) + " kind " +
                             std::to_string(kind);
    for (auto& [serverId, packets] : toSend)
        // An agent that is away, or goes away on the way, finds the rows
        // marked: its login's pending check sends them.
        sends.offer(ContractSends::Step::Mailboxes, what + " on server " + std::to_string(serverId), serverId,
            [packets = std::move(packets)](Server& server, DB::Connection&) {
                for (const auto& [cmd, data] : packets)
                    if (!AgentOutbox::offer(server, QvcpPacket(cmd, data)))
                        return;
            });
    tx.commit();
    return rows.empty();
}

void Mailbox::checkAutoresponder(DB::Connection& db)
{
    // One server whose agent went away between the list and the send keeps
    // its rows pending for its next check; the others still get theirs.
    for (const Server::Ptr& server : Server::getList(true)) {
        try {
            checkPendingOperations(*server, db, 0, 0);
        } catch (const basic_Object::NotAvailableException& e) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Mailbox check of server %lu skipped: %s",
                static_cast<unsigned long>(server->getId()), e.what());
        }
    }
}

void Mailbox::checkPendingAfterCommit(ContractSends& sends, uint64_t mailServerId, uint64_t contractId)
{
    if (contractId == 0) {
        sends.offer(ContractSends::Step::Mailboxes, "server " + std::to_string(mailServerId), mailServerId,
                    [](Server& server, DB::Connection& conn) { checkPendingOperations(server, conn, 0, 0); });
        return;
    }
    sends.offer(ContractSends::Step::Mailboxes, "contract " + std::to_string(contractId), mailServerId,
                [contractId](Server& server, DB::Connection& conn) {
                    checkPendingOperationsByAccount(server, conn, contractId, 0);
                });
}

} // namespace Objects
