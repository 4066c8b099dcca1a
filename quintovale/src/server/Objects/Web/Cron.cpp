#include "server/Objects/Web/Cron.h"
#include "server/Objects/Core/AnsweredWork.h"
#include "server/Objects/Core/ContractStatus.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

namespace {

const char* const kCronSchedulePattern =
    "(?s)(?=^.{1,50}$)^((\\*(/\\d+)?)|(\\d+(-\\d+)?))(,((\\*(/\\d+)?)|(\\d+(-\\d+)?)))*$";
// cron's backslash escapes only a following "%", so a command holding "\%"
// cannot be written so that it reaches the shell whole; and a command of
// blanks alone, or one whose first character after the blanks is "*", is a
// job line Debian's cron cannot read ("bad command"), for which it drops
// the account's whole crontab. All are refused here, at the save. (cron's
// own bound, 998 bytes of command as written, lies beyond 250 characters
// even with every "%" escaped.)
const char* const kCronCommandPattern = "(?s)^(?=.{0,250}$)(?! +$)(?! *\\*)(?!.*\\\\%)[[:print:]]*$";
const char* const kCronMailPattern =
    "(?is)(?=^.{0,200}$)^([a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?"
    "\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)?$";
const char* const kCronDescriptionPattern = "(*UTF8)(?s)^(?=.{0,250}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

// The event log keeps the first 100 bytes of a description; a cut inside a
// UTF-8 sequence drops the sequence's start.
std::string cronLogData(const std::string& description)
{
    if (description.size() <= 100)
        return description;
    size_t end = 100;
    while (end > 0 && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80)
        --end;
    return description.substr(0, end);
}

std::string cronLogName(const std::string& name)
{
    std::string out(name, 0, 64);
    if (name.size() > 64)
        out.append("...");
    return out;
}

} // namespace

void Cron::declare()
{
    const auto schedule = [this](const char* name, const char* column, std::string* member,
                                 bool (Cron::*setter)(const std::string&)) {
        return FormRules{name, TYPE_STRING, column, FLAG_REQUIRED, "Invalid input", member, setter,
                         FormCheck::regex(kCronSchedulePattern), {}};
    };
    _rules = {
        {"active", TYPE_BOOL, "CJ_ACTIVE", FLAG_REQUIRED, "Invalid input", &_active, &Cron::active,
         FormCheck::none(), {}},
        schedule("min", "CJ_MINUTE", &_min, &Cron::min),
        schedule("hour", "CJ_HOUR", &_hour, &Cron::hour),
        schedule("day", "CJ_MONTHDAY", &_day, &Cron::day),
        schedule("month", "CJ_MONTH", &_month, &Cron::month),
        schedule("dow", "CJ_WEEKDAY", &_dow, &Cron::dow),
        {"cmd", TYPE_STRING, "CJ_COMMAND", FLAG_REQUIRED, "Invalid input", &_cmd, &Cron::cmd,
         FormCheck::regex(kCronCommandPattern), {}},
        {"email", TYPE_STRING, "CJ_MAILTO", 0, "Invalid input", &_email, &Cron::email, FormCheck::regex(kCronMailPattern),
         {}},
        {"description", TYPE_STRING, "CJ_DESCRIPTION", 0, "Invalid input", &_description, &Cron::description,
         FormCheck::regex(kCronDescriptionPattern), {}},
    };
}

Cron::Cron(DB::Connection& db, const UserInfo& session, const Account& account, unsigned long id)
    : DbObject(_rules, session.getLanguage())
{
    declare();
    _serverId = account.getServerId();
    uint64_t customer = session.getCustomerId(), user = session.getUserId(), key = id, contract = account.getId();
    uint32_t module = Rights::HOSTING_CRON.module(), objectType = Permissions::OBJ_HOSTINGCONTRACT,
             permission = Rights::HOSTING_CRON.permission();
    const std::string sql = std::string("SELECT CRONJOBS.*, HC_ID FROM ") + SqlParts::contractPermissionSet() +
                            ", HOSTINGCONTRACTS LEFT JOIN CRONJOBS ON CJ_CONTRACTID=HC_ID WHERE PERM.CP_OBJECTID=HC_ID "
                            "AND CJ_ID=:6 AND HC_DELETED=0 AND HC_ID=:7";
    auto s = db.prepare(sql.c_str());
    s->bindUInt64(&customer);
    s->bindUInt32(&module);
    s->bindUInt32(&objectType);
    s->bindUInt32(&permission);
    s->bindUInt64(&user);
    s->bindUInt64(&key);
    s->bindUInt64(&contract);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("CJ_ID"))
        throw NotFoundException(language, "Cron", key);
    _id = row->uint64("CJ_ID");
    _accountId = row->uint64("HC_ID");
    setValues(row, "");
}

Cron::Cron(const nlohmann::json& body, const Account& account, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    _accountId = account.getId();
    _serverId = account.getServerId();
    fromJson(body);
}

Cron::Cron(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    _id = row->uint64("CJ_ID");
    if (row->hasColumn("HC_ID") && !row->isNull("HC_ID"))
        _accountId = row->uint64("HC_ID");
    setValues(row, "");
}

void Cron::edit(const nlohmann::json& body)
{
    fromJson(body);
}

void Cron::sendAfterCommit(DB::Transaction& tx, DB::Connection& db) const
{
    const uint64_t contract = _accountId;
    AgentOutbox::offer(tx, db, _serverId, [contract](Server& server, DB::Connection& conn) {
        if (!deliver(server, conn, contract))
            Log::logf(Log::INFO, 0, nullptr, 0, "Crontab of account %lu waits for its system account",
                      static_cast<unsigned long>(contract));
    });
}

void Cron::save(DB::Connection& db, const UserInfo& user)
{
    throwOnError();
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    sendAfterCommit(tx, db);
    // A changed row forgets the delivery that carried its old state.
    ExtraValues extra{{"CJ_STATUS", static_cast<unsigned int>(kChanged)}, {"CJ_DELIVERY", 0u}};
    if (_id == 0) {
        extra["CJ_CONTRACTID"] = static_cast<unsigned long>(_accountId);
        _id = addRecord(db, "CRONJOBS", extra, true, false);
        DB::logfCommitted(db, Log::INFO, "Cronjob '%lu' successfully added.", static_cast<unsigned long>(_id));
        DbLog::log(db, user, LogEvents::CRON_ADDED, DbLog::LEVEL_INFO, "Cron job added",
                   cronLogData(_description));
        tx.commit();
        return;
    }
    updateRecord(db, "CRONJOBS", "CJ_ID", _id, extra, false);
    DbLog::log(db, user, LogEvents::CRON_EDITED, DbLog::LEVEL_INFO, "Cron job edited",
               cronLogData(_description));
    tx.commit();
}

void Cron::remove(DB::Connection& db, const UserInfo& user)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    sendAfterCommit(tx, db);
    uint64_t id = _id;
    auto s = db.prepare("DELETE FROM CRONJOBS WHERE CJ_ID=:1");
    s->bindUInt64(&id);
    s->execute();
    s.reset();
    DB::logfCommitted(db, Log::INFO, "Cronjob '%lu' successfully removed.", static_cast<unsigned long>(_id));
    DbLog::log(db, user, LogEvents::CRON_DELETED, DbLog::LEVEL_INFO, "Cron job deleted",
               cronLogData(_description));
    tx.commit();
}

Cron::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    if (!out.is_object())
        out = nlohmann::json::object();
    for (const char* key : {"min", "hour", "day", "month", "dow", "cmd", "email", "description"})
        if (out.contains(key) && out[key].is_string() && out[key].get<std::string>().empty())
            out.erase(key);
    out["active"] = _active;
    out["id"] = _id;
    return out;
}

void Cron::migrateCronjobEmail(DB::Connection& db)
{
    std::vector<std::pair<uint64_t, std::string>> rows;
    {
        auto s = db.prepare("SELECT * FROM CRONCONFIG WHERE CC_MAILTO<>''");
        s->execute();
        while (DB::Row* row = s->fetchRow())
            if (!row->isNull("CC_MAILTO") && row->string("CC_MAILTO")[0] != '\0')
                rows.emplace_back(row->uint64("CC_CONTRACTID"), row->string("CC_MAILTO"));
    }
    for (auto& [contract, mail] : rows) {
        auto s = db.prepare("UPDATE CRONJOBS SET CJ_MAILTO=:1 WHERE (CJ_MAILTO IS NULL OR CJ_MAILTO='') AND "
                            "CJ_CONTRACTID=:2");
        s->bindString(mail.c_str());
        s->bindUInt64(&contract);
        s->execute();
    }
}

bool Cron::deliver(Server& server, DB::Connection& db, uint64_t contractId)
{
    std::string login;
    bool suspended = false;
    {
        // The crontab is written for the contract's system user; a
        // suspended contract, customer or customer above it (a reseller)
        // keeps its jobs out of it, as its web configuration does.
        auto s =
            db.prepare("SELECT AC_LOGIN, HC_LOCKED_V3, CUST2.CUST_LOCKED FROM HOSTINGCONTRACTS LEFT JOIN CUSTOMERS "
                       "CUST1 ON (HC_CUSTOMERID=CUST1.CUST_ID) LEFT JOIN CUSTOMERS CUST2 ON ((CUST2.CUST_ID="
                       "CUST1.CUST_ID OR (CUST2.CUST_IDLEFT <= CUST1.CUST_IDLEFT AND CUST2.CUST_IDRIGHT >= "
                       "CUST1.CUST_IDRIGHT)) AND CUST2.CUST_LOCKED=2) LEFT JOIN ACCOUNTS ON (AC_CONTRACTID=HC_ID "
                       "AND AC_TYPE=0 AND AC_DELETED=0) WHERE HC_ID=:1");
        s->bindUInt64(&contractId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("AC_LOGIN"))
            return false;
        login = row->string("AC_LOGIN");
        suspended = ContractStatus(row->isNull("HC_LOCKED_V3") ? 0 : row->uint64("HC_LOCKED_V3"))
                        .suspended(ContractStatus::Service::Webspace) ||
                    (!row->isNull("CUST_LOCKED") && row->int64("CUST_LOCKED") == 2);
    }
    // Stamped before the jobs are read: a row saved after this point has
    // given up the stamp and waits for the next delivery.
    uint32_t delivery = QvcpTask::generateId();
    {
        auto s = db.prepare("UPDATE CRONJOBS SET CJ_DELIVERY=:1 WHERE CJ_CONTRACTID=:2 AND CJ_STATUS<>0");
        s->bindUInt32(&delivery);
        s->bindUInt64(&contractId);
        s->execute();
    }
    nlohmann::json doc{{"account", login}, {"suspended", suspended}, {"crontab", nlohmann::json::array()}};
    {
        auto s = db.prepare("SELECT * FROM CRONJOBS WHERE CJ_CONTRACTID=:1 AND CJ_ACTIVE=1 ORDER BY "
                            "CJ_MAILTO, CJ_ID");
        s->bindUInt64(&contractId);
        s->execute();
        // A job as the agent's cron module reads it (cron.lua declares
        // the members): its number and description stay with the panel.
        while (DB::Row* row = s->fetchRow()) {
            nlohmann::json job = nlohmann::json(Cron(row, "en"));
            job.erase("id");
            job.erase("description");
            doc["crontab"].push_back(std::move(job));
        }
    }
    QvcpPacket packet("QV.cron.update", doc, 1);
    packet.setTaskId(delivery);
    AgentOutbox::send(server, packet);
    return true;
}

void Cron::checkPendingOperations(Server& server, DB::Connection& db, const Account& account)
{
    if (!deliver(server, db, account.getId()))
        Log::logf(Log::INFO, 0, nullptr, 0, "Crontab of account '%.64s' waits for its system account",
                  account.getName().c_str());
}

void Cron::checkPendingOperations(Server& server, DB::Connection& db)
{
    std::vector<uint64_t> contracts;
    {
        uint64_t serverId = server.getId();
        auto s = db.prepare("SELECT DISTINCT HC_ID FROM HOSTINGCONTRACTS, CRONJOBS WHERE CJ_CONTRACTID=HC_ID AND "
                            "HC_SERVERID=:1 AND HC_DELETED=0 AND CJ_STATUS<>0 ORDER BY HC_ID");
        s->bindUInt64(&serverId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            contracts.push_back(row->uint64("HC_ID"));
    }
    for (uint64_t id : contracts) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "AccountId: %li", static_cast<long>(id));
        if (!deliver(server, db, id))
            Log::logf(Log::INFO, 0, nullptr, 0, "Crontab of account %lu waits for its system account",
                      static_cast<unsigned long>(id));
    }
}

void Cron::updateClientResponse(QvcpRequest& request, nlohmann::json& data)
{
    // Read before any database work: a malformed answer changes nothing.
    (void)data.at("status").get<bool>();
    (void)data.at("account").get<std::string>();
    const uint64_t serverId = Server::get(request)->getId();
    DB::Connection db = DbPool::getConnection();
    clientResponse(db, serverId, request.getTaskId(), data);
}

void Cron::clientResponse(DB::Connection& db, uint64_t serverId, uint32_t delivery, const nlohmann::json& data)
{
    const bool ok = data.at("status").get<bool>();
    uint32_t state = kDelivered;
    // The refusal as the rows keep it for the pages (NULL once delivered).
    std::string refusal;
    if (!ok) {
        state = kFailed;
        const std::string msg = data.contains("msg") ? data.at("msg").get<std::string>() : "";
        Log::logf(Log::ERR, 0, nullptr, 0, "Client states crontab edit failed: %.400s", msg.c_str());
        refusal = ServiceRoles::statusMessage(msg.empty() ? "The agent refused the crontab." : msg);
    }
    const std::string login = data.at("account").get<std::string>();
    if (delivery == 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Crontab answer for '%s' names no delivery, ignored", cronLogName(login).c_str());
        return;
    }
    uint64_t contract = 0;
    {
        // Only a contract whose web server answered.
        auto s = db.prepare("SELECT AC_CONTRACTID FROM ACCOUNTS, HOSTINGCONTRACTS WHERE AC_LOGIN=:1 AND AC_TYPE=0 AND "
                            "AC_DELETED=0 AND AC_CONTRACTID=HC_ID AND HC_SERVERID=:2");
        s->bindString(login.c_str());
        s->bindUInt64(&serverId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Account '%s' not found, can't update cronjob status!",
                      cronLogName(login).c_str());
            return;
        }
        contract = row->uint64("AC_CONTRACTID");
    }
    auto s = db.prepare(ok ? "UPDATE CRONJOBS SET CJ_STATUS=:1, CJ_STATUSMSG=NULL WHERE CJ_STATUS <> 0 AND "
                             "CJ_CONTRACTID=:2 AND CJ_DELIVERY=:3"
                           : "UPDATE CRONJOBS SET CJ_STATUS=:1, CJ_STATUSMSG=:2 WHERE CJ_STATUS <> 0 AND "
                             "CJ_CONTRACTID=:3 AND CJ_DELIVERY=:4");
    s->bindUInt32(&state);
    if (!ok)
        s->bindString(refusal.c_str());
    s->bindUInt64(&contract);
    s->bindUInt32(&delivery);
    s->execute();
    if (s->affectedRows() > 0)
        AnsweredWork::booked(db, contract);
    Log::log(Log::DEBUG, 0, nullptr, 0, "Cronjob update finished");
}

Cron::Cron(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
