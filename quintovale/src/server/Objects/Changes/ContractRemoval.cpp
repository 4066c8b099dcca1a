// The end of a contract: marked deleted first, its objects removed service
// by service, its web account removed by its web server's agent, and its
// rows deleted (Account::deleteFromDb) only once that server confirmed.

#include "server/Objects/Changes/ContractChange.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Web/SiteBuilderSite.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace Objects {

namespace {

// An agent may send answers as fast as it likes: lines about answers that
// change nothing are written a few a minute, and the next one written
// counts those left out.
class LogBudget {
public:
    explicit LogBudget(unsigned perMinute)
        : _perMinute(perMinute)
    {
    }

    // True when a line may be written now; skipped then holds how many
    // were left out before it.
    bool take(unsigned long& skipped)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const time_t now = time(nullptr);
        if (now < _start || now - _start >= 60) {
            _start = now;
            _used = 0;
        }
        if (_used >= _perMinute) {
            ++_skipped;
            return false;
        }
        ++_used;
        skipped = _skipped;
        _skipped = 0;
        return true;
    }

private:
    std::mutex _mutex;
    const unsigned _perMinute;
    time_t _start = 0;
    unsigned _used = 0;
    unsigned long _skipped = 0;
};

LogBudget ignoredDeletionAnswers(10);

} // namespace

namespace {

// The contract's zones leave the panel with it, and their removal goes to
// the name servers now: a journal that waited for some other change would
// leave a removed customer's zones served.
void removeZonesOf(DB::Connection& conn, uint64_t id)
{
    if (Domain::deleteByAccount(conn, id))
        DnsLog::updateDns(conn, 0);
}

} // namespace

void ContractChange::remove(DB::Connection& db, const UserInfo& user)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    if (_c._rcidRight - _c._rcidLeft > 1)
        throw basic_Object::InputException(
            I18n::gettext(user.getLanguage(), "There are still accounts existing based on this account."));
    if (_c._customerId != 1) {
        bool stillReseller = false;
        {
            auto s = db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON HC_PLANID=HP_ID WHERE "
                                "HC_CUSTOMERID=:1 AND HC_ID<>:2 AND HC_DELETED=0 AND (HC_MAXCUSTOMERS IS NOT NULL OR "
                                "HP_MAXCUSTOMERS IS NOT NULL)");
            s->bindUInt64(&_c._customerId);
            s->bindUInt64(&_c._id);
            s->execute();
            stillReseller = s->fetchRow() != nullptr;
        }
        if (!stillReseller)
            ResellerSettings(db, _c._customerId, _c.language).remove(db, user);
    }
    if (_c._customers != 0) {
        // A reseller contract has nothing on the servers of its own: it
        // goes at once.
        try {
            Account::deleteFromDb(db, _c._id);
        } catch (const DB::DBException&) {
            throw;
        } catch (const std::runtime_error&) {
            // The tree, read under its lock, has a contract below this one
            // made since the check above read it.
            throw basic_Object::InputException(
                I18n::gettext(user.getLanguage(), "There are still accounts existing based on this account."));
        }
        _c._id = UINT64_MAX;
    } else {
        auto s = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=:1");
        s->bindUInt64(&_c._id);
        s->execute();
        _c._deleted = true;
        // After the COMMIT: the web server stops serving the contract now
        // when its agent is there, and its objects go from the servers; the
        // deletion mark also covers a contract without a server, so it runs
        // whether or not an agent is connected.
        const uint64_t id = _c._id, serverId = _c._serverId;
        if (_c.hasWebspace())
            AgentOutbox::offer(tx, db, serverId, [serverId, id](Server&, DB::Connection& conn) {
                WebServerDocument::disable(serverId, conn, id, 0);
            });
        // The work after the COMMIT cannot fail the transaction, but the
        // caller learns of it (throwIfRemovalFailed).
        auto failure = std::make_shared<std::exception_ptr>();
        _c._removalFailure = failure;
        tx.afterCommit([conn = db, id, failure]() mutable {
            try {
                checkPendingOperations(conn, 0, id, 0, 0);
            } catch (...) {
                *failure = std::current_exception();
                throw;
            }
        });
    }
    DB::logfCommitted(db, Log::INFO, "Account '%.64s' successfully removed.", _c._name.c_str());
    DbLog::log(db, user, LogEvents::ACCOUNT_DELETED, DbLog::LEVEL_INFO, "Account deleted", _c._name);
    tx.commit();
}

void ContractChange::deletionStatus(DB::Connection& db, uint64_t serverId, const nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("name"))
        return;
    const std::string name = data.at("name").get<std::string>();
    const bool ok = data.at("status").get<bool>();
    uint64_t id = 0;
    {
        // Only the contract's own web server may finish its deletion.
        auto s = db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME=:1 AND HC_DELETED=1 AND HC_SERVERID=:2");
        s->bindString(name.c_str());
        s->bindUInt64(&serverId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            // Another server's agent, or an answer for a contract that is
            // not being deleted: nothing is removed.
            unsigned long skipped = 0;
            if (ignoredDeletionAnswers.take(skipped))
                Log::logf(Log::WARNING, 0, nullptr, 0,
                          "Deletion answer for account %.64s from server %lu ignored: not being deleted there "
                          "(%lu such answers not logged before)",
                          name.c_str(), static_cast<unsigned long>(serverId), skipped);
            return;
        }
        id = row->uint64("HC_ID");
    }
    if (ok)
        Account::deleteFromDb(db, id);
    else
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to delete account %.64s (ID %lu)", name.c_str(),
                  static_cast<unsigned long>(id));
}

void ContractChange::handleDeletionStatus(QvcpRequest& request, nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("name"))
        return;
    uint64_t serverId = Server::get(request)->getId();
    DB::Connection db = DbPool::getConnection();
    deletionStatus(db, serverId, data);
}

void ContractChange::deleteObjectsOf(DB::Connection& conn, uint64_t id, const std::string& name)
{
    const char* n = name.c_str();
    Log::logf(Log::DEBUG, 0, nullptr, 0, "- account '%.64s' marked for deletion", n);
    Account a(conn, static_cast<unsigned long>(id), "en", true);
    bool allDeleted = true;
    auto step = [&](bool runs, const char* deleting, const char* found, const std::function<bool()>& call) {
        if (!runs)
            return true;
        Log::logf(Log::DEBUG, 0, nullptr, 0, deleting, n);
        if (call())
            return true;
        Log::logf(Log::DEBUG, 0, nullptr, 0, found, n);
        return false;
    };
    if (!step(a._mailaddrs != 0 || Mailbox::countByAccount(conn, id) > 0,
              "Deleting mailboxes accounts for account %.64s", "Found mailboxes to be deleted for account %.64s",
              [&] { return Mailbox::deleteBy(conn, id, 0, 0, false); }))
        allDeleted = false;
    if (!step(a._webspace != 0, "Deleting virtual ftp accounts for account %.64s",
              "Found ftpaccounts to be deleted for account %.64s",
              [&] { return FtpAccount::deleteByAccount(conn, id, FtpAccount::TYPE_FTP); }))
        allDeleted = false;
    if (!step(a._databases != 0 || Database::countByAccount(conn, id) > 0, "Deleting databases for account %.64s",
              "Found databases to be deleted for account %.64s", [&] { return Database::deleteByAccount(conn, id); }))
        allDeleted = false;
    if (!step(a._backupCount != 0 || a._backupPlanCount != 0 || Backup::countByAccount(conn, id) > 0,
              "Deleting backups for account %.64s", "Found backups to be deleted for account %.64s",
              [&] { return Backup::deleteByAccountId(conn, id); }))
        allDeleted = false;
    if (!step(a._sitebuilderCfgId != 0 || SiteBuilderSite::countByAccount(conn, id) > 0,
              "Deleting site builder sites for account %.64s",
              "Found site builder sites to be deleted for account %.64s",
              [&] { return SiteBuilderSite::deleteByAccountId(conn, id); }))
        return;
    if (!allDeleted)
        return;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "checking account deletion %.64s", n);
    checkAccountObjectDeletion(conn, id);
}

void ContractChange::checkAccountObjectDeletion(DB::Connection& conn, uint64_t id)
{
    uint64_t server = 0, systemUser = 0;
    nlohmann::json doc;
    {
        auto s =
            conn.prepare("SELECT * FROM HOSTINGCONTRACTS LEFT JOIN ACCOUNTS ON (AC_CONTRACTID=HC_ID AND AC_TYPE=0) "
                         "WHERE HC_ID=:1 AND HC_DELETED=1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return;
        server = row->uint64("HC_SERVERID");
        systemUser = row->uint64("AC_ID");
        doc["name"] = row->string("HC_NAME") ? row->string("HC_NAME") : "";
        if (!row->isNull("HC_PATH"))
            doc["path"] = row->string("HC_PATH");
        doc["user"] = row->string("AC_LOGIN") ? row->string("AC_LOGIN") : "";
    }
    if (Database::countByAccount(conn, id) > 0 || Mailbox::countByAccount(conn, id) > 0
        || FtpAccount::countByAccount(conn, id, FtpAccount::TYPE_FTP) > 0 || Backup::countByAccount(conn, id) > 0
        || SiteBuilderSite::countByAccount(conn, id) > 0) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Not all account objects deleted!");
        return;
    }
    if (!server) {
        removeZonesOf(conn, id);
        Account::deleteFromDb(conn, id);
        return;
    }
    auto web = Server::get(conn, static_cast<unsigned long>(server), "en");
    if (TlsCert::countByAccount(conn, id) > 0 && !TlsCert::deleteByAccount(*web, conn, id)) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Not all TLS certificates deleted!");
        return;
    }
    removeZonesOf(conn, id);
    if (!systemUser) {
        Account::deleteFromDb(conn, id);
        return;
    }
    // The rows stay until the web server's answer; each later run asks
    // again while the contract is marked.
    AgentOutbox::offer(server, QvcpPacket("QV.web.deleteAccount", doc, 1));
}

void ContractChange::accountObjectDeleted(DB::Connection& conn, const nlohmann::json& payload)
{
    if (!payload.is_object() || !payload.contains("account"))
        return;
    checkAccountObjectDeletion(conn, payload.at("account").get<uint64_t>());
}

void ContractChange::handleAccountObjectDeletion(nlohmann::json payload, QvMessageBus::status&)
{
    try {
        if (!payload.is_object() || !payload.contains("account"))
            return;
        DB::Connection db = DbPool::getConnection();
        accountObjectDeleted(db, payload);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while handling Account Object deletion: %.200s", e.what());
    }
}

} // namespace Objects
