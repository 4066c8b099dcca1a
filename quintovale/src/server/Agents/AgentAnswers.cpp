#include "server/Agents/AgentAnswers.h"

#include "server/Agents/WebTermCommands.h"
#include "server/Dns/DnsLog.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/AnsweredWork.h"
#include "server/Objects/Web/Cron.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Ftp/FtpServer.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsDv.h"
#include "server/Objects/Web/WebAppInstallation.h"
#include "server/Objects/Web/WebServer.h"
#include "server/Objects/Web/WebServerDocument.h"
#include "server/Rest/Servers.h"
#include "server/Objects/Changes/ContractChange.h"

#include "libtessel/DB/RunAgain.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

namespace {

// The web server's status is booked first; then the edit that waits for
// this answer ends with it, also when the answer was malformed, rather than
// with a time-out. The booking's runs again come before that end: the
// waiting edit learns the outcome of the last.
void webConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    try {
        AgentAnswers::booked("QV.web.configure.status", &Objects::WebServer::handleConfigureStatus)(request, answer);
    } catch (...) {
        RestApi1::Servers::answerWebConfigure(request, answer);
        throw;
    }
    RestApi1::Servers::answerWebConfigure(request, answer);
}

// The same for the other services whose edit waits for the agent.
void serviceConfigureStatus(QvcpRequest& request, nlohmann::json& answer,
    void (*book)(QvcpRequest&, nlohmann::json&), const char* service)
{
    try {
        AgentAnswers::booked("a service's configuration answer", book)(request, answer);
    } catch (...) {
        RestApi1::Servers::answerServiceConfigure(request, answer, service);
        throw;
    }
    RestApi1::Servers::answerServiceConfigure(request, answer, service);
}

void dnsConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    serviceConfigureStatus(request, answer, &Objects::DnsServer::handleConfigureStatus, "dns");
}

void ftpConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    serviceConfigureStatus(request, answer, &Objects::FtpServer::handleConfigureStatus, "ftp");
}

void imapConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    serviceConfigureStatus(request, answer, &Objects::ImapServer::handleConfigureStatus, "popimap");
}

void smtpConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    serviceConfigureStatus(request, answer, &Objects::SmtpServer::handleConfigureStatus, "smtp");
}

// The contracts whose rows the answer's booking changed, each to the pages
// that may show it (WebApp/WebsocketHandler.h relays it to their sessions).
void tellPages(const Objects::AnsweredWork::Scope& booking)
{
    for (uint64_t contract : booking.contracts())
        msgBus.send(MessageBusTypes::AgentWorkBooked, UUID(), {{"contract", contract}});
}

} // namespace

void AgentAnswers::addRoutes(QvcpRouter& router)
{
    using Book = void (*)(QvcpRequest&, nlohmann::json&);
    // Every answer but the terminal's books rows, so it runs on a worker
    // with a pooled connection; the terminal's answer only goes on to a
    // WebSocket, which lives on the loop thread.
    const struct {
        const char* cmd;
        bool queued;
        Book handler;
    } routes[] = {
        {"QV.cron.update.status", true, &Objects::Cron::updateClientResponse},
        {"QV.db.add.status", true, &Objects::Database::handleDbCreateStatus},
        {"QV.db.update.status", true, &Objects::Database::handleDbUpdateStatus},
        {"QV.db.delete.status", true, &Objects::Database::handleDbDeleteStatus},
        {"QV.db.user.create.status", true, &Objects::Database::handleDbCreateUserStatus},
        {"QV.db.user.delete.status", true, &Objects::Database::handleDbDeleteUserStatus},
        {"QV.ftp.add.status", true, &Objects::FtpAccount::handleAccountStatus},
        {"QV.ftp.update.status", true, &Objects::FtpAccount::handleAccountStatus},
        {"QV.ftp.del.status", true, &Objects::FtpAccount::handleAccountDeleteStatus},
        {"QV.web.addAccount.status", true, &Objects::FtpAccount::handleAccountStatus},
        {"QV.web.updateAccount.status", true, &Objects::FtpAccount::handleAccountStatus},
        {"QV.web.deleteAccount.status", true, &Objects::ContractChange::handleDeletionStatus},
        {"QV.mail.delete.status", true, &Objects::Mailbox::handleMailboxDeleteStatus},
        {"QV.mail.add.status", true, &Objects::Mailbox::handleMailboxAddUpdateStatus},
        {"QV.mail.edit.status", true, &Objects::Mailbox::handleMailboxAddUpdateStatus},
        {"QV.mail.editlock.status", true, &Objects::Mailbox::handleMailboxEditlockStatus},
        {"QV.db.connect.status", true, &Objects::DbServer::handleDbConnectStatus},
        {"QV.dns.configure.status", true, &dnsConfigureStatus},
        {"QV.dns.update.status", true, &DnsLog::handleUpdateStatus},
        {"QV.ftp.configure.status", true, &ftpConfigureStatus},
        {"QV.popimap.configure.status", true, &imapConfigureStatus},
        {"QV.smtp.configure.status", true, &smtpConfigureStatus},
        {"QV.web.configure.status", true, &webConfigureStatus},
        {"QV.web.vhostConfig.status", true, &Objects::WebServerDocument::booked},
        {"QV.web.addValidation.status", true, &Objects::TlsDv::handleAddStatus},
        {"QV.web.delValidation.status", true, &Objects::TlsDv::handleDelStatus},
        {"QV.web.deleteTls.status", true, &Objects::TlsCert::handleDeleteStatus},
        {"MYSQLSTATS", true, &Objects::DbServer::handleDbStats},
        {"wai.download.response", true, &Objects::WebAppInstallation::handleDownloadResponse},
        {"wai.install.response", true, &Objects::WebAppInstallation::handleInstallResponse},
        {"wai.uninstall.response", true, &Objects::WebAppInstallation::handleUninstallResponse},
        {"webterm.start.status", false, &WebTermCommands::startStatus},
    };
    for (const auto& r : routes)
        router.addCmd(r.cmd, r.queued, r.queued ? booked(r.cmd, r.handler) : Handler(r.handler));
}

AgentAnswers::Handler AgentAnswers::booked(const char* cmd, Handler handler)
{
    return [cmd, handler = std::move(handler)](QvcpRequest& request, nlohmann::json& data) {
        const unsigned answered = request.answersGiven();
        bool first = true;
        // Every run's committed bookings count, also a run that failed
        // after its commit: the pages are told what is stored, once all
        // runs are over, so never of a row a later run still changes.
        Objects::AnsweredWork::Scope booking;
        const auto run = [&] {
            DB::runAgainOnConflict(cmd, [&] {
                // A run may have changed its copy of the data.
                if (!first)
                    data = request.getDataJson();
                first = false;
                handler(request, data);
            }, [&] { return request.answersGiven() == answered; });
        };
        try {
            run();
        } catch (...) {
            tellPages(booking);
            throw;
        }
        tellPages(booking);
    };
}
