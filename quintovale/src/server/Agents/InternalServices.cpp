#include "server/Agents/InternalServices.h"

#include "server/Agents/AgentAnswers.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Web/Cron.h"
#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Ftp/FtpServer.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsDv.h"
#include "server/Objects/Web/WebRuntime.h"
#include "server/Objects/Web/WebAppInstallation.h"
#include "server/Objects/Web/WebServer.h"
#include "server/Objects/Changes/ContractChange.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <string>

namespace Internal {

namespace {

// A QV_CFGVERSION: a text of decimal digits or a number. A text that is no
// number throws, which ends the SYSINFO handling as a failure.
long versionOf(const nlohmann::json& value)
{
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        size_t used = 0;
        long v = std::stol(text, &used, 10);
        if (used != text.size())
            throw std::invalid_argument("QV_CFGVERSION is not a decimal number: '" + text.substr(0, 32) + "'");
        return v;
    }
    // A float beyond long (1e300) or with a fraction is no version; the
    // library's own cast would be undefined there.
    if (value.is_number())
        return JsonInput::integer<long>(value);
    return -1;
}

// The mail, FTP, database and DNS sections stand alone: a malformed one (a wrong type, a version
// that is no number) is logged, and the other sections and the pending work
// of the server still follow.
template <typename F>
void mailSection(const char* name, F&& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "SYSINFO(%s) not taken: %.256s", name, e.what());
    }
}

} // namespace

void Services::addRoutes(QvcpRouter& router)
{
    router.addCmd("SYSINFO", true,
        AgentAnswers::booked("SYSINFO", [](QvcpRequest& r, nlohmann::json& data) { qvcpSysinfo(r, data); }));
    router.addCmd("systemd.unit.status.change", false,
        [](QvcpRequest& r, nlohmann::json& data) { serviceMonitoringChange(r, data); });
    router.addCmd("QV.web.updateSysconfig.status", true, AgentAnswers::booked("QV.web.updateSysconfig.status",
        [](QvcpRequest& r, nlohmann::json& data) { webUpdateSysconfigStatus(r, data); }));
}

void Services::qvcpSysinfo(QvcpRequest& request, const nlohmann::json& data)
{
    if (Log::wants(Log::DEBUG, 0))
        Log::log(Log::DEBUG, 0, nullptr, 0, "Got 'SYSINFO' from connected client: " + data.dump(2).substr(0, 65536));
    try {
        Objects::Server::Ptr server = Objects::Server::get(request);
        DB::Connection conn = DbPool::getConnection();
        server->parseSysinfo(conn, data);

        long cfgVersion = -1;
        if (data.is_object() && data.contains("sysconfig") && data["sysconfig"].is_object() &&
            data["sysconfig"].contains("QV_CFGVERSION"))
            cfgVersion = versionOf(data["sysconfig"]["QV_CFGVERSION"]);

        if (data.is_object() && data.contains("webserver")) {
            Objects::WebServer::parseSysinfo(*server, conn, data["webserver"]);
            if (cfgVersion >= 1 && cfgVersion <= 68)
                Objects::Account::updateSftponlyAccounts(*server, conn);
            // The web part is a member of its own, named "sysconfig.web".
            if (data.contains("sysconfig.web")) {
                const nlohmann::json& web = data["sysconfig.web"];
                long webVersion = 0;
                if (web.is_object() && !web.empty() && web.contains("QV_CFGVERSION"))
                    webVersion = versionOf(web["QV_CFGVERSION"]);
                if (webVersion >= 0)
                    checkSysconfigWeb(conn, *server, static_cast<unsigned>(webVersion));
            }
        }
        if (data.is_object()) {
            if (data.contains("webruntimes"))
                Objects::WebRuntime::parseSysinfo(*server, conn, data["webruntimes"]);
            if (data.contains("backup"))
                Objects::BackupServer::parseSysinfo(*server, conn, data["backup"]);
            if (data.contains("smtpserver")) {
                // A version beyond int is no version this panel knows.
                const int smtpVersion = cfgVersion >= -1 && cfgVersion <= 1000000 ? static_cast<int>(cfgVersion) : -1;
                mailSection("smtpserver",
                    [&] { Objects::SmtpServer::parseSysinfo(*server, conn, data["smtpserver"], smtpVersion); });
            }
            if (data.contains("popimapserver"))
                mailSection("popimapserver",
                    [&] { Objects::ImapServer::parseSysinfo(*server, conn, data["popimapserver"]); });
            if (data.contains("ftpserver"))
                mailSection("ftpserver", [&] { Objects::FtpServer::parseSysinfo(*server, conn, data["ftpserver"]); });
            if (data.contains("dbserver"))
                mailSection("dbserver", [&] { Objects::DbServer::parseSysinfo(*server, conn, data["dbserver"]); });
            // Without the section the name server is gone from the host.
            const nlohmann::json noDns;
            mailSection("dnsserver", [&] {
                Objects::DnsServer::parseSysinfo(*server, conn, data.contains("dnsserver") ? data["dnsserver"] : noDns);
            });
        }

        nlohmann::json units = nlohmann::json::array();
        for (const std::string& unit : server->getWatchedServices())
            units.push_back(unit);
        request.answer(QvcpPacket("systemd.unit.status.monitor", nlohmann::json{{"services", units}}));

        if (server->hasWebService()) {
            Objects::Cron::checkPendingOperations(*server, conn);
            Objects::ContractChange::checkPendingOperations(conn, server->getId(), 0, server->getQvVersionInt() / 1000000, 0);
            Objects::WebAppInstallation::checkPendingOperationsOfServer(conn, server->getId());
            Objects::TlsCert::checkPendingOperations(conn, server->getId(), 0);
            Objects::TlsDv::checkPendingOperations(conn, server->getId());
        }
        // The logins of a server's web spaces are its system users: their
        // waiting work goes out whether or not a web server program of the
        // host is managed (a server without web spaces has none).
        Objects::FtpAccount::checkPendingOperations(*server, conn, 0, 0);
        if (server->hasMailService())
            Objects::Mailbox::checkPendingOperations(*server, conn, 0, 0);
    } catch (const std::exception& e) {
        Log::logf(Log::EMERG, 0, nullptr, 0, "Exception while processing sysinfo: %s", e.what());
    }
}

void Services::serviceMonitoringChange(QvcpRequest& request, nlohmann::json& data)
{
    Objects::Server::Ptr server = Objects::Server::get(request);
    data["hostId"] = server->getHostId();
    const std::string name = data.at("name").get<std::string>();
    const auto state = Objects::Server::stateOf(data.at("status").get<std::string>());
    server->updateServiceState(name, state);
    msgBus.send(MessageBusTypes::ServiceStatusChanged, UUID(), data);
}

void Services::webUpdateSysconfigStatus(QvcpRequest& request, nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("status")) {
        Log::log(Log::ERR, 0, nullptr, 0, "Received qvcp status packet without status");
        return;
    }
    if (data["status"].get<bool>()) {
        if (!data.contains("cfgversion"))
            return;
        // A step the agent reached: a whole number within range (0.5 would
        // read as step 0 and start the upgrade again; 1e300 is undefined).
        const nlohmann::json& version = data["cfgversion"];
        const unsigned reached = version.is_number() ? JsonInput::integer<unsigned>(version) : version.get<unsigned>();
        Objects::Server::Ptr server = Objects::Server::get(request);
        DB::Connection conn = DbPool::getConnection();
        checkSysconfigWeb(conn, *server, reached);
        return;
    }
    const std::string msg = data.contains("msg") && data["msg"].is_string() ? data["msg"].get<std::string>() : "";
    if (!msg.empty())
        Log::logf(Log::ERR, 0, nullptr, 0, "QV.web.updateSysconfig failed: %s", msg.substr(0, 1024).c_str());
    else
        Log::log(Log::ERR, 0, nullptr, 0, "QV.web.updateSysconfig failed!");
}

void Services::checkSysconfigWeb(DB::Connection& conn, Objects::Server& server, unsigned version)
{
    if (version == 0) {
        Log::log(Log::INFO, 0, nullptr, 0, "Triggering /etc/cron.deny sysconfig upgrade on client");
        Objects::AgentOutbox::send(server, QvcpPacket("QV.web.updateSysconfig",
            nlohmann::json{{"cfgversion", 1}, {"users", Objects::Account::getAccountUsernames(conn, server.getId())}}));
    } else if (version == 1) {
        Log::log(Log::INFO, 0, nullptr, 0,
            "Triggering update of vhost config to enable error.log and update logrotate config");
        auto st = conn.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=HC_UPDATESTATUS+1 WHERE HC_SERVERID=:1");
        uint64_t id = server.getId();
        st->bindUInt64(&id);
        st->execute();
        st.reset();
        // The marks alone would wait for the agent's next login: the
        // configurations are written again now.
        Objects::ContractChange::checkPendingOperations(conn, id, 0, server.getQvVersionInt() / 1000000, 0);
        Objects::AgentOutbox::send(server, QvcpPacket("QV.web.updateSysconfig", nlohmann::json{{"cfgversion", 2}}));
    }
}

} // namespace Internal
