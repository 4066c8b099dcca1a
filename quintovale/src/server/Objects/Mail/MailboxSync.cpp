// The panel's side of a mailbox's life on its mail server: the commands
// that the pending-operation check sends to the agent and its policy
// daemon, and the answers that bring MB_STATUS back to "in sync".
//
// The answers come from agents, which are peers like any other: each one
// acts only on rows of mail services of the server whose agent sent it,
// and a name or address it carries reaches the log only cut to a length.

#include "server/Objects/Core/AnsweredWork.h"
#include "server/Objects/Core/ContractStatus.h"
#include "server/Objects/Mail/Mailbox.h"

#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"

#include "common/Crypt.h"
#include "common/Idn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Objects {

namespace {

using nlohmann::json;

constexpr uint32_t kMbSync = 1;
constexpr uint32_t kMbError = 2;
constexpr uint32_t kMbDelete = 4;
constexpr uint32_t kMbEdit = 8;
constexpr uint32_t kMbPolicy = 16;

std::optional<std::string> syncOptText(DB::Row* row, const char* column)
{
    if (row->isNull(column))
        return std::nullopt;
    const char* v = row->string(column);
    return std::string(v ? v : "");
}

std::string syncText(DB::Row* row, const char* column)
{
    return syncOptText(row, column).value_or("");
}

// What a peer sent, as it may appear in a log line.
std::string syncShown(const std::string& text)
{
    return text.size() > 128 ? text.substr(0, 128) + "..." : text;
}

// The row of the pending-operation query, read whole before anything is
// sent or written: the follow-up statements do not run while the query is
// open.
struct SyncRow {
    uint64_t id = 0;
    uint32_t status = 0;
    bool isMailbox = false;
    std::string name, domain, contract, folder;
    std::optional<std::string> oldAddr, password, bccIn, bccOut, autoSubject, autoMessage, autoEndText;
    int64_t quotaSize = 0;
    int64_t limit = -1;
    bool outboundLimit = false;
    bool greylist = false;
    bool spamfilter = false;
    double saWarn = 0, saReject = 0;
    std::string saPrefix, saWhitelist, saBlacklist;
    bool forward = false;
    bool inboundBccOffered = false, outboundBccOffered = false;
    bool autoreply = false;
    std::optional<Date> autoEnd;
};

SyncRow syncRowOf(DB::Row* row)
{
    SyncRow r;
    r.id = row->uint64("MB_ID");
    r.status = static_cast<uint32_t>(row->uint64("MB_STATUS"));
    r.isMailbox = row->uint64("MB_TYPE") == 1;
    r.name = syncText(row, "MB_NAME");
    r.domain = syncText(row, "MB_DOMAIN");
    r.contract = syncText(row, "HC_NAME");
    r.folder = syncText(row, "MB_FOLDER");
    r.oldAddr = syncOptText(row, "MB_OLDADDR");
    r.password = syncOptText(row, "MB_PASSWORD");
    r.quotaSize = row->int64("MB_QUOTASIZE");
    r.outboundLimit = row->uint64("MS_OUTBOUND_LIMIT") == 1;
    if (r.outboundLimit) {
        if (!row->isNull("MB_LIMIT_HOUR"))
            r.limit = row->int64("MB_LIMIT_HOUR");
        else if (!row->isNull("HC_MAILLIMIT_HOUR"))
            r.limit = row->int64("HC_MAILLIMIT_HOUR");
        else
            r.limit = row->int64("HP_MAILLIMIT_HOUR");
    }
    r.greylist = row->uint64("MB_GREYLISTING") == 1;
    r.spamfilter = row->uint64("MB_SA_ENABLED") == 1;
    r.saWarn = static_cast<double>(row->uint64("MB_SA_WARN")) / 100.0;
    r.saReject = static_cast<double>(row->uint64("MB_SA_REJECT")) / 100.0;
    r.saPrefix = syncText(row, "MB_SA_SUBJPREFIX");
    r.saWhitelist = syncText(row, "MB_SA_WHITELIST");
    r.saBlacklist = syncText(row, "MB_SA_BLACKLIST");
    r.forward = row->uint64("MB_FORWARD") == 1;
    r.inboundBccOffered = row->uint64("MS_INBOUND_BCC") == 1;
    r.outboundBccOffered = row->uint64("MS_OUTBOUND_BCC") == 1;
    r.bccIn = syncOptText(row, "MB_INBOUND_BCC");
    r.bccOut = syncOptText(row, "MB_OUTBOUND_BCC");
    r.autoreply = row->uint64("MB_AUTOREPLY") == 1;
    r.autoSubject = syncOptText(row, "MB_AUTOREPLYSUB");
    r.autoMessage = syncOptText(row, "MB_AUTOREPLYMSG");
    r.autoEndText = syncOptText(row, "MB_AUTOREPLYEND");
    if (r.autoEndText)
        r.autoEnd = Date(row->datetime("MB_AUTOREPLYEND"));
    return r;
}

// The stored lists hold one entry per line (older data: blanks or commas
// between them); entries never contain any of these.
json syncList(const std::string& text)
{
    json out = json::array();
    for (auto& piece : StringUtil::split<std::vector<std::string>>(text, "\r\n\t ,", true, false))
        out.push_back(std::move(piece));
    return out;
}

// The clear password as the agent takes it: the decrypted column, or an
// old clear-text "ct:" value as it is stored.
std::string syncPassword(const std::optional<std::string>& stored)
{
    if (!stored || stored->empty())
        return "";
    if (stored->rfind("ct:", 0) == 0)
        return *stored;
    return Crypt::decrypt(*stored);
}

void syncSend(Server& server, const std::string& cmd, const json& data, uint32_t taskId)
{
    QvcpPacket packet(cmd, data);
    if (taskId != 0)
        packet.setTaskId(taskId);
    AgentOutbox::send(server, packet);
}

void syncNames(DB::Connection& db, const char* sql, uint64_t id, json& kept, json& removed)
{
    auto st = db.prepare(sql);
    st->bindUInt64(&id);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        const char* name = row->string(static_cast<unsigned short>(0));
        if (!name || !*name)
            continue;
        if (row->uint64(static_cast<unsigned short>(1)) == 0)
            kept.push_back(name);
        else
            removed.push_back(name);
    }
}

void syncStatus(DB::Connection& db, uint64_t id, uint32_t status)
{
    auto st = db.prepare("UPDATE MAILBOXES SET MB_STATUS=:1 WHERE MB_ID=:2");
    st->bindUInt32(&status);
    st->bindUInt64(&id);
    st->execute();
}

// The mailbox and policy answers of one row come in on different workers,
// and each changes its own bits of the status: a row's status is written
// only as the value it was computed from, and computed again while another
// answer changed it in between. False when the row is gone.
template <class F>
bool syncStatusChange(DB::Connection& db, uint64_t id, F next)
{
    for (int tries = 0; tries < 16; ++tries) {
        uint32_t before = 0;
        uint64_t contract = 0;
        {
            auto st = db.prepare("SELECT MB_STATUS, MB_CONTRACTID FROM MAILBOXES WHERE MB_ID=:1");
            st->bindUInt64(&id);
            st->execute();
            DB::Row* row = st->fetchRow();
            if (!row)
                return false;
            before = static_cast<uint32_t>(row->uint64("MB_STATUS"));
            contract = row->isNull("MB_CONTRACTID") ? 0 : row->uint64("MB_CONTRACTID");
        }
        uint32_t after = next(before);
        if (after == before)
            return true;
        auto up = db.prepare("UPDATE MAILBOXES SET MB_STATUS=:1 WHERE MB_ID=:2 AND MB_STATUS=:3");
        up->bindUInt32(&after);
        up->bindUInt64(&id);
        up->bindUInt32(&before);
        up->execute();
        if (up->affectedRows() > 0) {
            AnsweredWork::booked(db, contract);
            return true;
        }
    }
    throw std::runtime_error("mailbox status kept changing while an answer was written");
}

bool syncHas(const json& data, std::initializer_list<const char*> keys)
{
    if (!data.is_object())
        return false;
    for (const char* key : keys)
        if (!data.contains(key))
            return false;
    return true;
}

} // namespace

void Mailbox::checkPendingOperations(Server& server, DB::Connection& db, uint64_t mailboxId, uint32_t taskId)
{
    std::string sql =
        "SELECT MAILBOXES.*, HC_NAME, HC_MAILLIMIT_HOUR, HP_MAILLIMIT_HOUR, MS_SERVERID, MS_INBOUND_BCC, "
        "MS_OUTBOUND_BCC, MS_OUTBOUND_LIMIT FROM MAILBOXES, HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON "
        "(HC_PLANID=HP_ID), MAILSERVERS WHERE MB_CONTRACTID=HC_ID AND MB_MAILSERVERID=MS_ID AND MS_MANAGED=1 AND "
        "MS_FOUND=1";
    uint64_t key = mailboxId;
    uint64_t serverId = server.getId();
    if (mailboxId == 0)
        sql += " AND MS_SERVERID=:1 AND MB_STATUS <> 1";
    else
        sql += " AND MB_ID=:1";
    std::vector<SyncRow> rows;
    {
        auto st = db.prepare(sql.c_str());
        st->bindUInt64(mailboxId == 0 ? &serverId : &key);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            rows.push_back(syncRowOf(row));
    }

    const bool autoresponders = QvDefaults::getUInt32("mail.autoresponder.enabled", "1") == 1;
    for (SyncRow& r : rows) {
        const uint32_t s = r.status;
        const std::string address = r.name + "@" + r.domain;
        std::string cmd;
        if (s & kMbDelete)
            cmd = "QV.mail.delete";
        else if (s == 0 || ((s & kMbError) && !(s & kMbEdit)))
            cmd = "QV.mail.add";
        else if (s & kMbEdit)
            cmd = "QV.mail.edit";
        const bool isDelete = cmd == "QV.mail.delete";
        bool policyPending = false;

        if (!cmd.empty()) {
            json data{{"name", r.name}, {"domain", r.domain}, {"contract", r.contract}, {"id", r.folder}};
            if (r.oldAddr)
                data["old_addr"] = *r.oldAddr;
            if (!isDelete) {
                data["mailbox"] = r.isMailbox;
                if (r.isMailbox) {
                    data["password"] = syncPassword(r.password);
                    // The hourly limit goes to the policy service alone.
                    data["quota"] = r.quotaSize / 1024;
                }
                policyPending = r.outboundLimit;
                data["greylist"] = r.greylist;
                if (r.spamfilter) {
                    data["spamfilter"] = {{"warn", r.saWarn},
                        {"reject", r.saReject},
                        {"subjprefix", r.saPrefix.empty()
                                ? std::string(QvDefaults::get("mail.spam.prefix", "***Suspected SPAM***"))
                                : r.saPrefix},
                        {"blacklist", syncList(r.saBlacklist)},
                        {"whitelist", syncList(r.saWhitelist)}};
                }
            }

            // The document names the address's whole set of aliases and
            // forwards, and the agent drops those it no longer names: the
            // marked ones are not sent. Whether a forward's sender is
            // rewritten is the server's SRS switch, for every forward.
            json aliases = json::array(), delAliases = json::array();
            syncNames(db, "SELECT MA_NAME, MA_DELETE FROM MAILALIASES WHERE MA_MAILBOXID=:1", r.id, aliases, delAliases);
            if (!aliases.empty())
                data["aliases"] = aliases;
            if (!isDelete) {
                json forwards = json::array(), delForwards = json::array();
                syncNames(db, "SELECT MF_ADDRESS, MF_DELETE FROM MAILFORWARDS WHERE MF_MAILBOXID=:1", r.id, forwards,
                    delForwards);
                if (r.forward && !forwards.empty())
                    data["forwards"] = forwards;
                if (r.inboundBccOffered && r.bccIn)
                    data["bccIn"] = *r.bccIn;
                if (r.outboundBccOffered && r.bccOut)
                    data["bccOut"] = *r.bccOut;
            }

            // A removal names the address alone: its answer goes with it.
            if (autoresponders && !isDelete) {
                if (r.autoreply && r.autoEnd && *r.autoEnd < Date()) {
                    Log::logf(Log::INFO, 0, nullptr, 0, "Disabling autoresponder for %s@%s (auto-disable)",
                        syncShown(r.name).c_str(), syncShown(r.domain).c_str());
                    auto up = db.prepare("UPDATE MAILBOXES SET MB_AUTOREPLY=0, MB_AUTOREPLYEND=NULL WHERE MB_ID=:1");
                    up->bindUInt64(&r.id);
                    up->execute();
                    data["autoresponder"] = false;
                } else if (r.autoreply) {
                    data["autoresponder"] = true;
                    data["autosubject"] = r.autoSubject.value_or("");
                    data["automessage"] = r.autoMessage.value_or("");
                    if (r.autoEndText)
                        data["autoreplyend"] = *r.autoEndText;
                } else {
                    data["autoresponder"] = false;
                }
            }
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Sending %s for %s (ID %lu)", cmd.c_str(), syncShown(address).c_str(),
                static_cast<unsigned long>(r.id));
            syncSend(server, cmd, data, taskId);
        }

        if (!r.outboundLimit)
            continue;
        if (isDelete) {
            syncSend(server, "policy.remove", json{{"mail", address}}, taskId);
        } else if (s == 0 || (s & kMbPolicy) || policyPending) {
            if (r.isMailbox) {
                if (r.oldAddr)
                    syncSend(server, "policy.remove", json{{"mail", *r.oldAddr}}, taskId);
                syncSend(server, "policy.set", json{{"mail", address}, {"interval1", 60}, {"limit1", r.limit}}, taskId);
            } else {
                syncSend(server, "policy.remove", json{{"mail", address}}, taskId);
            }
        }
    }
    if (mailboxId == 0)
        sendMailLocks(server, db, 0, taskId);
}

void Mailbox::sendMailLocks(Server& mailServer, DB::Connection& db, uint64_t contractId, uint32_t taskId)
{
    std::string sql = "SELECT HC_NAME, HC_LOCKED_V3 FROM HOSTINGCONTRACTS, MAILSERVERS WHERE MS_SERVERID=HC_MAILSERVERID "
                      "AND MS_MANAGED=1 AND MS_FOUND=1 AND HC_DELETED=0 AND HC_MAILSERVERID=:1";
    if (contractId != 0)
        sql += " AND HC_ID=:2";
    uint64_t serverId = mailServer.getId();
    std::vector<std::pair<std::string, bool>> due;
    {
        auto st = db.prepare(sql.c_str());
        st->bindUInt64(&serverId);
        if (contractId != 0)
            st->bindUInt64(&contractId);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const ContractStatus status(row->uint64("HC_LOCKED_V3"));
            const char* name = row->string("HC_NAME");
            if (name && *name && status.pending(ContractStatus::Service::Mail))
                due.emplace_back(name, status.stateCode(ContractStatus::Service::Mail) != 0);
        }
    }
    // A suspended contract's mail is shut as a locked one's is.
    for (const auto& [name, locked] : due)
        syncSend(mailServer, "QV.mail.editlock", json{{"subscription", name}, {"locked", locked}}, taskId);
}

void Mailbox::checkPendingOperationsByAccount(Server& mailServer, DB::Connection& db, uint64_t contractId,
                                              uint32_t taskId)
{
    std::vector<uint64_t> boxes;
    {
        auto s = db.prepare("SELECT MB_ID FROM MAILBOXES WHERE MB_CONTRACTID=:1");
        s->bindUInt64(&contractId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            boxes.push_back(row->uint64("MB_ID"));
    }
    for (uint64_t box : boxes)
        checkPendingOperations(mailServer, db, box, taskId);
}

void Mailbox::accountPolicyLimitUpdated(DB::Connection& db, uint64_t contractId)
{
    std::vector<std::pair<uint64_t, uint32_t>> boxes;
    {
        // Locking: the mark is added to the status as it is now; one read
        // from the snapshot would undo an answer committed meanwhile.
        auto s = db.prepare("SELECT MB_ID, MB_STATUS FROM MAILBOXES WHERE MB_CONTRACTID=:1 FOR UPDATE");
        s->bindUInt64(&contractId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            boxes.emplace_back(row->uint64("MB_ID"), static_cast<uint32_t>(row->uint64("MB_STATUS")));
    }
    // Added, not set: a mailbox still waiting to be added, changed or
    // deleted keeps that work (a pending delete overwritten by the policy
    // bit alone would bring the mailbox back).
    for (auto [box, status] : boxes)
        syncStatus(db, box, status | kMbPolicy);
}

void Mailbox::updatePolicyBlockedStatus(DB::Connection& db, uint64_t mailboxId, bool blocked, uint64_t count)
{
    const uint32_t flag = blocked ? 1 : 0;
    if (blocked) {
        const DB_TIME now = Date().toDbTime();
        auto st = db.prepare("UPDATE MAILBOXES SET MB_LIMIT_STATUS=:1, MB_LIMIT_LASTBLOCKED=:2 WHERE MB_ID=:3");
        st->bindUInt32(&flag);
        st->bindDateTime(&now);
        st->bindUInt64(&mailboxId);
        st->execute();
        return;
    }
    auto st = db.prepare("UPDATE MAILBOXES SET MB_LIMIT_STATUS=:1, MB_LIMIT_BLOCKCOUNT=:2 WHERE MB_ID=:3");
    st->bindUInt32(&flag);
    st->bindUInt64(&count);
    st->bindUInt64(&mailboxId);
    st->execute();
}

Mailbox::OnServer Mailbox::findOnServer(DB::Connection& db, uint64_t serverId, const std::string& address)
{
    const size_t at = address.find('@');
    if (at == std::string::npos)
        throw std::runtime_error("Invalid e-mail address");
    OnServer found;
    found.name = address.substr(0, at);
    StringUtil::toLower(found.name);
    found.domain = Idn::utf8DomainToPunycode(address.substr(at + 1), IDN2_ALLOW_UNASSIGNED);
    auto st = db.prepare("SELECT MB_ID, MB_STATUS, MB_CONTRACTID FROM MAILBOXES, MAILSERVERS WHERE MB_NAME=:1 AND "
                         "MB_DOMAIN=:2 AND MB_MAILSERVERID=MS_ID AND MS_SERVERID=:3");
    st->bindString(found.name.c_str());
    st->bindString(found.domain.c_str());
    st->bindUInt64(&serverId);
    st->execute();
    if (DB::Row* row = st->fetchRow()) {
        found.id = row->uint64("MB_ID");
        found.status = static_cast<uint32_t>(row->uint64("MB_STATUS"));
        found.contractId = row->uint64("MB_CONTRACTID");
    }
    return found;
}

void Mailbox::handleMailboxAddUpdateStatus(QvcpRequest& request, json& data)
{
    if (!syncHas(data, {"name", "domain", "status"}))
        return;
    const std::string name = data["name"].get<std::string>();
    const std::string domain = data["domain"].get<std::string>();
    const bool ok = data["status"].get<bool>();
    Server::Ptr server = Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    uint64_t id = 0;
    {
        auto st = conn.prepare("SELECT MB_ID FROM MAILBOXES, MAILSERVERS WHERE MB_NAME=:1 AND MB_DOMAIN=:2 "
                               "AND MB_MAILSERVERID=MS_ID AND MS_SERVERID=:3");
        st->bindString(name.c_str());
        st->bindString(domain.c_str());
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to load Mailbox (%s@%s) from DB (%s).", syncShown(name).c_str(),
                syncShown(domain).c_str(), request.getCmd().c_str());
            return;
        }
        id = row->uint64("MB_ID");
    }
    const bool added = request.getCmd() == "QV.mail.add.status";
    // A policy limit still due is the policy daemon's answer to clear: its
    // bit stays as the row holds it.
    syncStatusChange(conn, id, [ok, added](uint32_t status) {
        uint32_t next = status | kMbError;
        if (ok) {
            next = kMbSync | (status & kMbPolicy);
            // A removal requested while the command was on its way must
            // still go out: the answer leaves its bits as they are. A change
            // saved while an add was on its way has not been sent yet (an add
            // is only chosen when no change is pending), so it stays marked.
            if (status & kMbDelete)
                next = status;
            else if ((status & kMbEdit) && added)
                next |= kMbEdit;
        }
        return next;
    });
    const DB_TIME now = Date().toDbTime();
    DB::Transaction tx(conn);
    auto up = conn.prepare(ok ? "UPDATE MAILBOXES SET MB_UPDATETS=:1, MB_OLDADDR=NULL WHERE MB_ID=:2"
                              : "UPDATE MAILBOXES SET MB_UPDATETS=:1 WHERE MB_ID=:2");
    up->bindDateTime(&now);
    up->bindUInt64(&id);
    up->execute();
    up.reset();
    if (ok) {
        for (const char* sql : {"DELETE FROM MAILALIASES WHERE MA_MAILBOXID=:1 AND MA_DELETE > 0",
                 "DELETE FROM MAILFORWARDS WHERE MF_MAILBOXID=:1 AND MF_DELETE > 0"}) {
            auto del = conn.prepare(sql);
            del->bindUInt64(&id);
            del->execute();
        }
    }
    tx.commit();
}

void Mailbox::handleMailboxDeleteStatus(QvcpRequest& request, json& data)
{
    if (!syncHas(data, {"name", "domain", "status"}))
        return;
    const std::string name = data["name"].get<std::string>();
    const std::string domain = data["domain"].get<std::string>();
    const bool ok = data["status"].get<bool>();
    Server::Ptr server = Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    uint64_t id = 0, contractId = 0;
    uint32_t status = 0;
    bool limits = false;
    {
        auto st = conn.prepare("SELECT MB_ID, MB_STATUS, MB_CONTRACTID, MS_OUTBOUND_LIMIT FROM MAILBOXES, MAILSERVERS "
                               "WHERE MB_NAME=:1 AND MB_DOMAIN=:2 AND MB_MAILSERVERID=MS_ID AND MS_SERVERID=:3");
        st->bindString(name.c_str());
        st->bindString(domain.c_str());
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            Log::logf(Log::INFO, 0, nullptr, 0,
                "Failed to load mailbox (%s@%s) from DB maybe already removed -> ignoring delete status (%s).",
                syncShown(name).c_str(), syncShown(domain).c_str(), request.getCmd().c_str());
            return;
        }
        id = row->uint64("MB_ID");
        status = static_cast<uint32_t>(row->uint64("MB_STATUS"));
        contractId = row->uint64("MB_CONTRACTID");
        limits = row->uint64("MS_OUTBOUND_LIMIT") == 1;
    }
    // Only a removal the panel asked for ends with the row gone: a delete
    // answer for a mailbox that is not being removed is not its own.
    if (!(status & kMbDelete)) {
        Log::logf(Log::WARNING, 0, nullptr, 0,
            "Mailbox %s@%s (ID %lu) is not being removed -> ignoring delete status from server %lu",
            syncShown(name).c_str(), syncShown(domain).c_str(), static_cast<unsigned long>(id),
            static_cast<unsigned long>(serverId));
        return;
    }
    // The policy answer may come in on another worker meanwhile: whether
    // the row still waits for it is decided on the status as written.
    bool removeNow = false;
    if (!syncStatusChange(conn, id, [&](uint32_t current) {
            removeNow = ok && !((current & kMbPolicy) && limits);
            if (removeNow)
                return current;
            return ok ? (current | kMbSync) : (current | kMbError);
        }))
        return;
    if (!removeNow) {
        const DB_TIME now = Date().toDbTime();
        auto up = conn.prepare("UPDATE MAILBOXES SET MB_UPDATETS=:1 WHERE MB_ID=:2");
        up->bindDateTime(&now);
        up->bindUInt64(&id);
        up->execute();
        return;
    }
    deleteMailbox(conn, id, contractId, name, domain);
    AnsweredWork::booked(conn, contractId);
}

void Mailbox::handleMailboxEditlockStatus(QvcpRequest& request, json& data)
{
    if (!syncHas(data, {"subscription", "status"}))
        return;
    if (!data["status"].get<bool>())
        return;
    const std::string contract = data["subscription"].get<std::string>();
    Server::Ptr server = Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    uint64_t id = 0, locked = 0;
    {
        // The contract's mail server answers, which need not be its web
        // server. Locking: the word written back keeps the other services'
        // marks as they are now, not as the snapshot had them.
        auto st = conn.prepare(
            "SELECT HC_ID, HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_MAILSERVERID=:1 AND HC_NAME=:2 FOR UPDATE");
        st->bindUInt64(&serverId);
        st->bindString(contract.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            st.reset();
            tx.rollback();
            return;
        }
        id = row->uint64("HC_ID");
        locked = row->uint64("HC_LOCKED_V3");
    }
    if (ContractStatus status(locked); status.pending(ContractStatus::Service::Mail)) {
        status.clearPending(ContractStatus::Service::Mail);
        locked = status.word();
        auto up = conn.prepare("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=:1 WHERE HC_ID=:2");
        up->bindUInt64(&locked);
        up->bindUInt64(&id);
        up->execute();
        AnsweredWork::booked(conn, id);
    }
    tx.commit();
}

void Mailbox::handlePolicySetStatus(QvcpRequest& request, json& data)
{
    const std::string mail = data.at("mail").get<std::string>();
    const bool ok = data.at("success").get<bool>();
    Server::Ptr server = Server::get(request);
    DB::Connection conn = DbPool::getConnection();
    const OnServer box = findOnServer(conn, server->getId(), mail);
    if (box.id == 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Unable to find email '%s' in database -> ignoring policy.set status",
            syncShown(mail).c_str());
        return;
    }
    if (!ok)
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to set policy limit: %s",
            syncShown(data.at("detail").get<std::string>()).c_str());
    // A refused limit stays due, so that it goes out again (when the daemon
    // connects, say); the other bits are the mailbox answer's.
    syncStatusChange(conn, box.id,
        [ok](uint32_t status) { return ok ? status & ~kMbPolicy : status | kMbError | kMbPolicy; });
}

void Mailbox::handlePolicyRemoveStatus(QvcpRequest& request, json& data)
{
    const std::string mail = data.at("mail").get<std::string>();
    const bool ok = data.at("success").get<bool>();
    Server::Ptr server = Server::get(request);
    DB::Connection conn = DbPool::getConnection();
    const OnServer box = findOnServer(conn, server->getId(), mail);
    if (box.id == 0) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Unable to find email '%s' in database -> ignoring policy.remove status",
            syncShown(mail).c_str());
        return;
    }
    if (!ok) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to remove policy limit entry: %s",
            syncShown(data.at("detail").get<std::string>()).c_str());
    } else if ((box.status & kMbDelete) && (box.status & kMbSync)) {
        deleteMailbox(conn, box.id, box.contractId, box.name, box.domain);
        return;
    }
    syncStatusChange(conn, box.id,
        [ok](uint32_t status) { return ok ? status & ~kMbPolicy : status | kMbError | kMbPolicy; });
}

} // namespace Objects
