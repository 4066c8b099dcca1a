/*
 * Registers the routes for what agents report about their host and its daemons, and handles the
 * policy daemon's part. The backup routes and two of the policy routes lead straight to handlers
 * of the object classes. The policy handlers here find the server through the request, so a report
 * can only touch that server's state and mailboxes. Both these groups are registered through one
 * helper, which puts them on workers, where database work does not hold up the loop.
 */
#include "server/Agents/Internal.h"

#include "server/Agents/AgentAnswers.h"

#include "server/Agents/InternalServices.h"
#include "server/Agents/InternalStats.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Backup/BackupRestore.h"
#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

namespace Internal {

namespace {

using Handler = void (*)(QvcpRequest&, nlohmann::json&);

// The command name goes both to the router and to booked(), which wraps the handler under that
// same name.
void queued(QvcpRouter& router, const char* cmd, Handler handler)
{
    router.addCmd(cmd, true, AgentAnswers::booked(cmd, handler));
}

// A daemon's report goes into the debug log; the text is the daemon's, so
// it is cut.
void logReport(const char* what, const nlohmann::json& data)
{
    // Asked first because dump() writes out the whole report; with debug logging off that work is
    // saved. The cut to 65536 bytes comes after the dump.
    if (Log::wants(Log::DEBUG, 0))
        Log::log(Log::DEBUG, 0, nullptr, 0,
            std::string("Got '") + what + "' from connected client: " + data.dump(2).substr(0, 65536));
}

} // namespace

void addRoutes(QvcpRouter& router)
{
    Backup::addRoutes(router);
    Policy::addRoutes(router);
    Services::addRoutes(router);
    Stats::addRoutes(router);
}

void Backup::addRoutes(QvcpRouter& router)
{
    queued(router, "QV.backup.connected", &Objects::BackupServer::handleConnected);
    queued(router, "QV.backup.disconnected", &Objects::BackupServer::handleDisconnected);
    queued(router, "QV.backup.install.status", &Objects::BackupServer::handleInstallStatus);
    queued(router, "backup.status", &Objects::Backup::handleInitialStatus);
    queued(router, "backup.init.status", &Objects::BackupStorage::handleInitStatus);
    queued(router, "backup.backup.status", &Objects::Backup::handleBackupStatus);
    queued(router, "backup.delete.status", &Objects::Backup::handleDeleteStatus);
    queued(router, "backup.restore.status", &Objects::BackupRestore::handleRestoreStatus);
}

void Policy::addRoutes(QvcpRouter& router)
{
    queued(router, "QV.policy.connected", &Policy::connected);
    queued(router, "QV.policy.disconnected", &Policy::disconnected);
    queued(router, "policy.set.status", &Objects::Mailbox::handlePolicySetStatus);
    queued(router, "policy.get.status", &Policy::getResponse);
    queued(router, "policy.remove.status", &Objects::Mailbox::handlePolicyRemoveStatus);
    queued(router, "policy.status", &Policy::statusUpdate);
}

void Policy::connected(QvcpRequest& request, nlohmann::json&)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "QVPolicyd connected");
    Objects::Server::Ptr server = Objects::Server::get(request);
    // The daemon is marked connected before the pending work is taken up, so that this work starts
    // with the service already known to be there.
    server->qvServiceConnected("policy", true);
    DB::Connection conn = DbPool::getConnection();
    Objects::Mailbox::checkPendingOperations(*server, conn, 0, 0);
}

void Policy::disconnected(QvcpRequest& request, nlohmann::json&)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "QVPolicyd disconnected");
    Objects::Server::get(request)->qvServiceConnected("policy", false);
}

void Policy::getResponse(QvcpRequest&, nlohmann::json& data)
{
    // The answer is only logged; nothing is stored from it.
    logReport("policy get response", data);
}

void Policy::statusUpdate(QvcpRequest& request, nlohmann::json& data)
{
    logReport("policy status update", data);
    Objects::Server::Ptr server = Objects::Server::get(request);
    DB::Connection conn = DbPool::getConnection();
    // Everything is read before anything is stored: a malformed report
    // changes nothing.
    const std::string mail = data.at("mail").get<std::string>();
    const bool blocked = data.at("blockedStatus").get<bool>();
    // A count is required only when the mailbox is released. The type is tested because get()
    // would convert -1 or 2.5 without complaint; both throw here instead. A blocked report needs
    // no count and is stored with 0.
    if (!blocked && !data.at("rejectedCount").is_number_unsigned())
        throw std::invalid_argument("'rejectedCount' is not an unsigned integer");
    const uint64_t rejected = blocked ? 0 : data["rejectedCount"].get<uint64_t>();
    // Only a mailbox of this server's own mail services: the daemon of one
    // host has no say over another host's addresses.
    const Objects::Mailbox::OnServer mailbox = Objects::Mailbox::findOnServer(conn, server->getId(), mail);
    // Id 0 means that this server has no such mailbox. The report is dropped with a log line, in
    // which the address, being the daemon's text, is cut to 256 bytes.
    if (mailbox.id == 0) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Unable to find email '%s' in database -> ignoring policy.status",
            mail.substr(0, 256).c_str());
        return;
    }
    // Loaded before the update, so that an account that cannot be read leaves the mailbox
    // unchanged. It supplies the customer under whom the event is logged.
    Objects::Account account(conn, mailbox.contractId, "en", false);
    Objects::Mailbox::updatePolicyBlockedStatus(conn, mailbox.id, blocked, rejected);
    if (blocked) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Mail sending blocked for %s.", mail.substr(0, 256).c_str());
        DbLog::log(conn, account.getCustomerId(), 0, 0, LogEvents::MAIL_SENDING_BLOCKED, DbLog::LEVEL_INFO,
                   mail.c_str(), 0UL);
    } else {
        // The cast makes the argument fit %lu on platforms where uint64_t is not unsigned long.
        Log::logf(Log::INFO, 0, nullptr, 0, "Mail sending blocked for %s. Rejected Mails: %lu", mail.substr(0, 256).c_str(),
            static_cast<unsigned long>(rejected));
        // Both events pass the address and then an unsigned long, which is why the blocked one
        // carries 0UL; keep the two calls alike in number and type of arguments.
        DbLog::log(conn, account.getCustomerId(), 0, 0, LogEvents::MAIL_SENDING_RELEASED, DbLog::LEVEL_INFO,
                   mail.c_str(), static_cast<unsigned long>(rejected));
    }
}

} // namespace Internal
