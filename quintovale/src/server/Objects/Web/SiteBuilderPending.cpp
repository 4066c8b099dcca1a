// The site-builder extension's work on the sites: the pending check hands
// each site's recorded work to the extension, the answer handlers record
// what came back, and two bus waits tie a site to its deploy FTP account
// (creation waits until the agent made it, deletion removes the row once
// the agent removed it).
//
// Every write an answer makes names the operation number the work was sent
// under (SBS_OPID) and raises it: a second answer to the same operation,
// or one to work a later save replaced, finds no row and changes nothing.

#include "server/Objects/Web/SiteBuilderSite.h"

#include "common/Crypt.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Extensions/Extension.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Objects {

namespace {

using Site = SiteBuilderSite;

const char* const kFailedText = "Failed to execute extension. See log for details.";

// Text from a peer's answer, cut for the log.
std::string shownAnswer(const nlohmann::json& value)
{
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.size() > 400)
        text = text.substr(0, 400) + "...";
    return text;
}

void staleAnswer(uint64_t siteId, uint32_t operation)
{
    Log::logf(Log::INFO, 0, nullptr, 0, "Site builder answer for site %lu (operation %u) is stale, dropped",
              static_cast<unsigned long>(siteId), operation);
}

// The error state of the operation's row; false when the row holds another
// operation by now.
bool markFailed(DB::Connection& db, const Site& site, uint32_t operation, const std::string& message)
{
    uint32_t status = (site.getStatus() | Site::ERROR) & ~static_cast<uint32_t>(Site::SENT);
    uint64_t id = site.getId();
    std::string text = message.substr(0, 200);
    auto s = db.prepare("UPDATE SBSITES SET SBS_STATUS=:1, SBS_STATUSMSG=:2, SBS_OPID=SBS_OPID+1 WHERE SBS_ID=:3 AND "
                        "SBS_OPID=:4");
    s->bindUInt32(&status);
    s->bindString(text.c_str());
    s->bindUInt64(&id);
    s->bindUInt32(&operation);
    s->execute();
    return s->affectedRows() == 1;
}

bool removeRow(DB::Connection& db, uint64_t siteId, uint32_t operation)
{
    auto s = db.prepare("DELETE FROM SBSITES WHERE SBS_ID=:1 AND SBS_OPID=:2");
    s->bindUInt64(&siteId);
    s->bindUInt32(&operation);
    s->execute();
    return s->affectedRows() == 1;
}

void siteDeleted(uint64_t contractId, uint64_t siteId)
{
    msgBus.send(MessageBusTypes::SiteBuilderSiteDeleted, UUID(),
                nlohmann::json{{"account", contractId}, {"site", siteId}});
}

// The site of the operation, or none when the answer is stale.
std::unique_ptr<Site> current(DB::Connection& db, uint64_t siteId, uint32_t operation)
{
    auto site = std::make_unique<Site>(db, static_cast<unsigned long>(siteId), "en");
    if (site->getOperation() != operation) {
        staleAnswer(siteId, operation);
        return nullptr;
    }
    return site;
}

// False (after logging and marking the site failed) when the program did
// not run.
bool execSuccessful(DB::Connection& db, const Site& site, uint32_t operation, bool ok, const nlohmann::json& answer)
{
    if (ok)
        return true;
    if (answer.is_object()) {
        if (answer.contains("detail"))
            Log::logf(Log::ERR, 0, nullptr, 0, "%s", shownAnswer(answer["detail"]).c_str());
        if (answer.contains("stdout"))
            Log::logf(Log::DEBUG, 0, nullptr, 0, "STDOUT: %s", shownAnswer(answer["stdout"]).c_str());
        if (answer.contains("stderr"))
            Log::logf(Log::DEBUG, 0, nullptr, 0, "STDERR: %s", shownAnswer(answer["stderr"]).c_str());
    }
    if (!markFailed(db, site, operation, kFailedText))
        staleAnswer(site.getId(), operation);
    return false;
}

// "success" false: the extension's own reason.
void refused(DB::Connection& db, const Site& site, uint32_t operation, const nlohmann::json& answer)
{
    const std::string detail = answer.at("detail").get<std::string>();
    Log::logf(Log::ERR, 0, nullptr, 0, "Error while executing extension: %s", shownAnswer(detail).c_str());
    if (answer.contains("body"))
        Log::logf(Log::DEBUG, 0, nullptr, 0, "%s", shownAnswer(answer["body"]).c_str());
    if (!markFailed(db, site, operation, detail))
        staleAnswer(site.getId(), operation);
}

void handleChange(DB::Connection& db, uint64_t siteId, uint32_t operation, bool ok, const nlohmann::json& answer)
{
    auto site = current(db, siteId, operation);
    if (!site || !execSuccessful(db, *site, operation, ok, answer))
        return;
    if (!answer.at("success").get<bool>()) {
        refused(db, *site, operation, answer);
        return;
    }
    nlohmann::json document;
    {
        auto s = db.prepare("SELECT SBS_SITECFG FROM SBSITES WHERE SBS_ID=:1");
        s->bindUInt64(&siteId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw std::runtime_error("Unable to find sitebuilder site!");
        document = row->isNull("SBS_SITECFG") ? nlohmann::json::object()
                                              : nlohmann::json::parse(Crypt::decrypt(row->string("SBS_SITECFG")));
    }
    if (answer.contains("storage"))
        document["storage"] = answer["storage"];
    const std::string text = Crypt::encrypt(document.dump());
    uint32_t status = Site::OK;
    auto s = db.prepare("UPDATE SBSITES SET SBS_STATUS=:1, SBS_SITECFG=:2, SBS_OPID=SBS_OPID+1 WHERE SBS_ID=:3 AND "
                        "SBS_OPID=:4");
    s->bindUInt32(&status);
    s->bindString(text.c_str());
    s->bindUInt64(&siteId);
    s->bindUInt32(&operation);
    s->execute();
    if (s->affectedRows() != 1)
        staleAnswer(siteId, operation);
}

// The program's answer handed to a handler, inside the guard that logs
// what cannot be handled.
Extension::Result answerTo(void (*handler)(DB::Connection&, uint64_t, uint32_t, bool, const nlohmann::json&),
                           const char* command, uint64_t siteId, uint32_t operation)
{
    return [handler, command, siteId, operation](DB::Connection& db, bool ok, const nlohmann::json& answer) {
        try {
            handler(db, siteId, operation, ok, answer);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Extension %s response handling failed: %s", command, e.what());
        }
    };
}

void startAdd(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& db, uint64_t cfgId, const Site& site,
              uint32_t operation)
{
    Extension::addObjectConfig(queue, loop, db, cfgId, site.getSiteConfig(),
                               answerTo(&Site::handleCreatingResponse, "addObjectConfig", site.getId(), operation),
                               "en");
}

// The deploy FTP account's row says the agent made it.
bool deployAccountMade(DB::Connection& db, uint64_t ftpId)
{
    auto s = db.prepare("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_ID=:1 AND AC_DELETED=0");
    s->bindUInt64(&ftpId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && (row->uint32("AC_STATUS") & (FtpAccount::kStatusCreate | FtpAccount::kStatusFailed)) == 0;
}

// Creation waits for the agent's report of the deploy account. The agent
// may have reported it before the wait was armed (the account went out
// with the save's commit): then the row says so and the creation starts
// now. Whichever of the two comes first starts it, once.
void awaitDeployAccount(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& db, const Account& account,
                        const Site& site, uint64_t cfgId, uint32_t operation)
{
    const uint64_t ftpId = site.getFtpAccountId(), siteId = site.getId();
    auto started = std::make_shared<std::atomic<bool>>(false);
    QvServerJobQueue* q = &queue;
    EventLoop* lp = &loop;
    const UUID subscriber = UUIDv4();
    const auto handle = msgBus.connect(
        MessageBusTypes::FtpAccountCreated, subscriber,
        [q, lp, ftpId, siteId, cfgId, operation, started](const nlohmann::json& payload, QvMessageBus::status& done) {
            if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_number_unsigned() ||
                payload["id"].get<uint64_t>() != ftpId)
                return;
            done = QvMessageBus::DONE;
            if (started->exchange(true))
                return;
            Log::logf(Log::DEBUG, 0, nullptr, 0, "FTP Account for sitebuildersite: %lu successfully created",
                      static_cast<unsigned long>(siteId));
            try {
                DB::Connection conn = DbPool::getConnection();
                auto now = current(conn, siteId, operation);
                if (now)
                    startAdd(*q, *lp, conn, cfgId, *now, operation);
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Extension response handling failed: %s", e.what());
            }
        });
    if (deployAccountMade(db, ftpId)) {
        msgBus.disconnect(MessageBusTypes::FtpAccountCreated, subscriber, handle);
        if (!started->exchange(true))
            startAdd(queue, loop, db, cfgId, site, operation);
        return;
    }
    try {
        auto server = account.getWebServer(db);
        FtpAccount::checkPendingOperations(*server, db, ftpId, 0);
    } catch (const basic_Object::NotAvailableException& e) {
        // The agent is away; it gets the account's job when it is back, and
        // the armed wait goes on from its report.
        Log::logf(Log::INFO, 0, nullptr, 0, "Deploy account of site %lu waits for its agent: %s",
                  static_cast<unsigned long>(siteId), e.what());
    }
}

// Marks the row sent under a new operation number; 0 when a save changed
// it since it was read (the next pass sees the new work).
uint32_t markSent(DB::Connection& db, const Site& site)
{
    uint32_t status = site.getStatus() | Site::SENT, operation = site.getOperation();
    uint64_t id = site.getId();
    auto s = db.prepare("UPDATE SBSITES SET SBS_STATUS=:1, SBS_OPID=SBS_OPID+1 WHERE SBS_ID=:2 AND SBS_OPID=:3");
    s->bindUInt32(&status);
    s->bindUInt64(&id);
    s->bindUInt32(&operation);
    s->execute();
    return s->affectedRows() == 1 ? operation + 1 : 0;
}

// A hand-over that did not start leaves the row as it was, unsent.
void unmarkSent(DB::Connection& db, const Site& site, uint32_t operation)
{
    uint32_t status = site.getStatus();
    uint64_t id = site.getId();
    auto s = db.prepare("UPDATE SBSITES SET SBS_STATUS=:1, SBS_OPID=:2 WHERE SBS_ID=:3 AND SBS_OPID=:4");
    uint32_t before = site.getOperation();
    s->bindUInt32(&status);
    s->bindUInt32(&before);
    s->bindUInt64(&id);
    s->bindUInt32(&operation);
    s->execute();
}

void handOver(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& db, const Site& site)
{
    const uint8_t status = site.getStatus();
    const bool creating = status & Site::CREATING;
    if (!creating && !(status & (Site::UPDATING | Site::DELETING)))
        return;
    Account account(db, static_cast<unsigned long>(site.getContractId()), "en", true);
    const uint64_t cfgId = account.getSiteBuilderCfgId();
    const uint32_t operation = markSent(db, site);
    if (!operation)
        return;
    try {
        if (creating && (status & Site::FTP_READY))
            startAdd(queue, loop, db, cfgId, site, operation);
        else if (creating)
            awaitDeployAccount(queue, loop, db, account, site, cfgId, operation);
        else if (status & Site::UPDATING)
            Extension::updateObjectConfig(
                queue, loop, db, cfgId, site.getSiteConfig(),
                answerTo(&Site::handleUpdatingResponse, "updateObjectConfig", site.getId(), operation), "en");
        else
            Extension::deleteObjectConfig(
                queue, loop, db, cfgId, site.getSiteConfig(),
                answerTo(&Site::handleDeletingResponse, "deleteObjectConfig", site.getId(), operation), "en");
    } catch (...) {
        unmarkSent(db, site, operation);
        throw;
    }
}

} // namespace

void SiteBuilderSite::checkPendingOperations(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& db,
                                             uint64_t serverId, uint64_t siteId, uint32_t, bool force)
{
    std::lock_guard<std::mutex> guard(_checkPendingMtx);
    std::string sql =
        "SELECT SBSITES.* FROM SBSITES LEFT JOIN HOSTINGCONTRACTS ON SBS_CONTRACTID=HC_ID WHERE SBS_STATUS<>0";
    int next = 1;
    if (serverId)
        sql += " AND HC_SERVERID=:" + std::to_string(next++);
    if (siteId)
        sql += " AND SBS_ID=:" + std::to_string(next);
    std::vector<SiteBuilderSite> sites;
    {
        auto s = db.prepare(sql.c_str());
        if (serverId)
            s->bindUInt64(&serverId);
        if (siteId)
            s->bindUInt64(&siteId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            sites.emplace_back(row, "en");
    }
    for (const auto& site : sites) {
        if (!force && (site.getStatus() & SENT))
            continue;
        handOver(queue, loop, db, site);
    }
}

void SiteBuilderSite::handleCreatingResponse(DB::Connection& db, uint64_t siteId, uint32_t operation, bool ok,
                                             const nlohmann::json& answer)
{
    handleChange(db, siteId, operation, ok, answer);
}

void SiteBuilderSite::handleUpdatingResponse(DB::Connection& db, uint64_t siteId, uint32_t operation, bool ok,
                                             const nlohmann::json& answer)
{
    handleChange(db, siteId, operation, ok, answer);
}

void SiteBuilderSite::handleDeletingResponse(DB::Connection& db, uint64_t siteId, uint32_t operation, bool ok,
                                             const nlohmann::json& answer)
{
    auto site = current(db, siteId, operation);
    if (!site || !execSuccessful(db, *site, operation, ok, answer))
        return;
    if (!answer.at("success").get<bool>()) {
        refused(db, *site, operation, answer);
        return;
    }
    const uint64_t contractId = site->getContractId();
    const uint64_t ftpId = site->getFtpAccountId();
    if (!ftpId) {
        if (removeRow(db, siteId, operation))
            siteDeleted(contractId, siteId);
        else
            staleAnswer(siteId, operation);
        return;
    }
    // The row goes once the agent removed the deploy account, under an
    // operation of its own: the same answer again arms no second wait.
    {
        auto s = db.prepare("UPDATE SBSITES SET SBS_OPID=SBS_OPID+1 WHERE SBS_ID=:1 AND SBS_OPID=:2");
        s->bindUInt64(&siteId);
        s->bindUInt32(&operation);
        s->execute();
        if (s->affectedRows() != 1) {
            staleAnswer(siteId, operation);
            return;
        }
    }
    const uint32_t waiting = operation + 1;
    msgBus.connect(MessageBusTypes::FtpAccountDeleted, UUIDv4(),
                   [ftpId, siteId, contractId, waiting](const nlohmann::json& payload, QvMessageBus::status& done) {
                       if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_number_unsigned() ||
                           payload["id"].get<uint64_t>() != ftpId)
                           return;
                       done = QvMessageBus::DONE;
                       try {
                           DB::Connection conn = DbPool::getConnection();
                           if (removeRow(conn, siteId, waiting))
                               siteDeleted(contractId, siteId);
                           else
                               staleAnswer(siteId, waiting);
                       } catch (const std::exception& e) {
                           Log::logf(Log::ERR, 0, nullptr, 0, "Removing site-builder site %lu failed: %s",
                                     static_cast<unsigned long>(siteId), e.what());
                       }
                   });
    FtpAccount ftp(db, static_cast<unsigned long>(ftpId), "en");
    ftp.removeInt(db);
    Account account(db, static_cast<unsigned long>(contractId), "en", true);
    FtpAccount::checkPendingOperations(*account.getWebServer(db), db, ftpId, 0);
}

} // namespace Objects
