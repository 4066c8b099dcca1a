// The service settings below one managed server: POP3/IMAP, SMTP, FTP, the
// name server and the backup service. Certificates cross these routes by
// the caller's encrypted id. The configuration of a changed service goes to
// the agent after the commit (each service's save keeps it for then),
// except the name server's, which goes before it so that a push that fails
// leaves nothing stored.

#include "server/Rest/Servers.h"

#include "server/Agents/ParkedChange.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Dns/DnsLog.h"
#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Ftp/FtpServer.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/IpAddress.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/TableQuery.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <list>
#include <string>

namespace RestApi1 {

namespace {

const std::vector<std::string> kCertificatePath{"tls", "certificate"};

// Deeper than any service's settings go.
constexpr int kMaxBodyDepth = 8;

bool serviceHasControl(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Records "Invalid input" at the member's place in errors; a place below
// one already marked keeps the mark above it.
void markServiceInvalid(nlohmann::json& errors, const std::list<std::string>& path, const std::string& language)
{
    nlohmann::json* at = &errors;
    for (const std::string& name : path) {
        if (!at->is_object() && !at->is_null())
            return;
        at = &(*at)[name];
    }
    *at = I18n::gettext(language, "Invalid input");
}

void findServiceControl(const nlohmann::json& value, int depth, std::list<std::string>& path, nlohmann::json& errors,
    const std::string& language)
{
    if (value.is_string()) {
        if (serviceHasControl(value.get_ref<const std::string&>()))
            markServiceInvalid(errors, path, language);
        return;
    }
    if (!value.is_structured())
        return;
    if (depth >= kMaxBodyDepth) {
        markServiceInvalid(errors, path, language);
        return;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const bool badKey = serviceHasControl(it.key());
            path.push_back(badKey ? std::string("?") : it.key());
            if (badKey)
                markServiceInvalid(errors, path, language);
            else
                findServiceControl(it.value(), depth + 1, path, errors, language);
            path.pop_back();
        }
        return;
    }
    // The members of a list share their list's place in the errors.
    for (const nlohmann::json& item : value)
        findServiceControl(item, depth + 1, path, errors, language);
}

// Every text of a service change ends up in a line of the service's
// configuration: a control character could end that line and start one of
// the client's own. A "managed" that is no switch is refused here as well,
// before any object reads it as one.
void checkServiceBody(const nlohmann::json& body, const std::string& language)
{
    nlohmann::json errors = nlohmann::json::object();
    std::list<std::string> path;
    findServiceControl(body, 0, path, errors, language);
    if (body.is_object() && body.contains("managed") && !body["managed"].is_boolean())
        markServiceInvalid(errors, {"managed"}, language);
    if (!errors.empty())
        throw basic_Object::InputException(errors);
}

// The certificate of a change is named by the caller's encrypted id. A
// bare number is no such id: it becomes 0, which no certificate has, as an
// id of another salt does.
void decryptCertificate(nlohmann::json& body, const AuthSession& session)
{
    if (!body.is_object() || !body.contains("tls") || !body["tls"].is_object() || !body["tls"].contains("certificate"))
        return;
    nlohmann::json& certificate = body["tls"]["certificate"];
    if (certificate.is_number())
        certificate = 0;
    else
        session.decryptId(body, kCertificatePath);
}

nlohmann::json withEncryptedCertificate(nlohmann::json data, const AuthSession& session)
{
    session.encryptId(data, {"tls", "certificate", "id"});
    return data;
}

// The name a service's refusal is told under.
const char* serviceTitle(const std::string& service)
{
    if (service == "popimap")
        return "POP3/IMAP server";
    if (service == "smtp")
        return "SMTP server";
    if (service == "ftp")
        return "FTP server";
    return "name server";
}

// A committed change's configuration goes to the agent with the request
// parked on a task: the agent's answer ends it (answerServiceConfigure),
// 204 when the configuration is in place and its daemon runs, 409 with the
// agent's text when not, so that no change passes for served while nothing
// serves it.
ParkedChange parkedService(HttpRequest& request, const Objects::Server& server, const char* service)
{
    return ParkedChange(request, {{"server", server.getId()}, {"service", service}}, serviceTitle(service));
}

// Work that runs after the answer has gone out cannot change it: its
// failure is logged.
template <class Fn>
void afterServiceAnswer(const char* what, const Objects::Server& server, Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "%s of server %s not done: %.300s", what, server.getHostId().c_str(),
            e.what());
    }
}

} // namespace

unsigned Servers::addServiceRoutes(HttpRouter& router, const std::string& one)
{
    router.get(one + "/backup", true, HttpRouter::Handler(&Servers::getBackupServer));
    router.patch(one + "/backup", true, HttpRouter::JsonHandler(&Servers::editBackupServer));
    router.get(one + "/mail/imap", true, HttpRouter::Handler(&Servers::getImapServer));
    router.patch(one + "/mail/imap", true, HttpRouter::JsonHandler(&Servers::editImapServer));
    router.get(one + "/mail/smtp", true, HttpRouter::Handler(&Servers::getSmtpServer));
    router.patch(one + "/mail/smtp", true, HttpRouter::JsonHandler(&Servers::editSmtpServer));
    router.get(one + "/ftp", true, HttpRouter::Handler(&Servers::getFtpServer));
    router.patch(one + "/ftp", true, HttpRouter::JsonHandler(&Servers::editFtpServer));
    router.get(one + "/dns", true, HttpRouter::Handler(&Servers::getDnsServer));
    router.patch(one + "/dns", true, HttpRouter::JsonHandler(&Servers::editDnsServer));
    return 10;
}

// ---- backup service

void Servers::getBackupServer(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    TableQuery query(request, {"storage"}, {}, {});
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request backup server details (");
    const std::string& language = session->getLanguage();
    const Objects::BackupServer service(*server, conn, language);
    nlohmann::json data = static_cast<nlohmann::json>(service);
    // A storage answers without its secrets and with the caller's id.
    auto storageView = [&](const Objects::BackupStorage& storage) {
        nlohmann::json j = storage;
        j.erase("password");
        if (j.contains("auth") && j["auth"].is_object()) {
            j["auth"].erase("password");
            j["auth"].erase("key");
        }
        j["id"] = session->encryptId(static_cast<uint32_t>(storage.getId()));
        return j;
    };
    const uint64_t defaultStorage = service.getDefaultStorage();
    if (defaultStorage != 0)
        data["defaultStorage"] = storageView(Objects::BackupStorage(conn, *session, defaultStorage));
    else
        data.erase("defaultStorage");
    if (query.show("storage")) {
        nlohmann::json list = nlohmann::json::array();
        for (const Objects::BackupStorage& storage : Objects::BackupStorage::getList(conn, *server, language))
            list.push_back(storageView(storage));
        data["storage"] = std::move(list);
    }
    answerData(request, data);
}

void Servers::editBackupServer(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request backup server details (");
    checkServiceBody(body, session->getLanguage());
    DB::Transaction tx(conn);
    Objects::BackupServer service(*server, conn, session->getLanguage());
    if (body.is_object() && body.contains("defaultStorage") && body["defaultStorage"].is_string())
        session->decryptId(body, {"defaultStorage"});
    service.edit(body);
    service.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

// ---- POP3/IMAP

void Servers::getImapServer(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request imap server details (");
    const Objects::ImapServer service(*server, conn, session->getLanguage());
    answerData(request, withEncryptedCertificate(static_cast<nlohmann::json>(service), *session));
}

void Servers::editImapServer(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request pop/imap server details (");
    checkServiceBody(body, session->getLanguage());
    DB::Transaction tx(conn);
    Objects::ImapServer service(*server, conn, session->getLanguage());
    decryptCertificate(body, *session);
    service.edit(body);
    ParkedChange parked = parkedService(request, *server, "popimap");
    service.save(conn, *session, &parked);
    tx.commit();
    parked.answerUnlessSent();
}

// ---- SMTP

void Servers::getSmtpServer(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    TableQuery query(request, {"ips"}, {}, {});
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request smtp server details (");
    const Objects::SmtpServer service(*server, conn, session->getLanguage());
    nlohmann::json data = static_cast<nlohmann::json>(service);
    if (query.show("ips")) {
        nlohmann::json available = nlohmann::json::array();
        for (const Objects::IpAddress& address : server->getIps(conn))
            available.push_back(static_cast<nlohmann::json>(address));
        data["ips"]["available"] = std::move(available);
    }
    answerData(request, withEncryptedCertificate(std::move(data), *session));
}

void Servers::editSmtpServer(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request smtp server details (");
    checkServiceBody(body, session->getLanguage());
    DB::Transaction tx(conn);
    Objects::SmtpServer service(*server, conn, session->getLanguage());
    decryptCertificate(body, *session);
    service.edit(body);
    ParkedChange parked = parkedService(request, *server, "smtp");
    service.save(conn, *session, &parked);
    tx.commit();
    parked.answerUnlessSent();

    // Records that follow the mail service: the auto-configuration hosts
    // and the default SPF record of the hosts without one of their own.
    // Each journals in its own transaction.
    bool dns = service.dnsChanged();
    if (service.isModified("autodiscovery_enabled") || service.isModified("autodiscovery_host")) {
        if (Objects::Subdomain::updateAutoconfig(conn, service.getId()))
            dns = true;
    }
    if (service.isModified("defaultSpfRecord")) {
        Objects::Domain::updateDefaultSpf(conn, service.getId());
        dns = true;
    }
    if (dns)
        afterServiceAnswer("The DNS update after a mail service change", *server, [&] { DnsLog::updateDns(conn, 0); });
}

// ---- FTP

void Servers::getFtpServer(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request ftp server details (");
    const Objects::FtpServer service(*server, conn, session->getLanguage());
    answerData(request, withEncryptedCertificate(static_cast<nlohmann::json>(service), *session));
}

void Servers::editFtpServer(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to edit ftp server details (");
    checkServiceBody(body, session->getLanguage());
    DB::Transaction tx(conn);
    Objects::FtpServer service(*server, conn, session->getLanguage());
    decryptCertificate(body, *session);
    service.edit(body);
    ParkedChange parked = parkedService(request, *server, "ftp");
    service.save(conn, *session, &parked);
    tx.commit();
    parked.answerUnlessSent();
}

// ---- name server

void Servers::getDnsServer(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request dns server details (");
    const Objects::DnsServer service(*server, conn, session->getLanguage());
    nlohmann::json data = static_cast<nlohmann::json>(service);
    data["otherIps"] = service.getOtherIps(conn);
    answerData(request, data);
}

void Servers::editDnsServer(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to edit dns server details (");
    checkServiceBody(body, session->getLanguage());
    DB::Transaction tx(conn);
    Objects::DnsServer service(*server, conn, session->getLanguage());
    service.edit(body);
    service.save(conn, *session);
    // Sent before the commit: a name server that cannot be told keeps
    // serving what it has, and the panel keeps the settings that match it.
    // The answer waits for the agent's, as a ParkedChange's does.
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0);
    const unsigned taskId = task.getId();
    task.data = {{"server", server->getId()}, {"service", "dns"}};
    bool sent = false;
    try {
        if (service.isManaged())
            sent = service.updateConfig(conn, taskId);
        tx.commit();
        if (service.isModified("managed"))
            WebSession::reloadCustomerPermissions(conn, session->getCustomerId());
    } catch (...) {
        QvcpTask::removeTask(taskId);
        request.setQvcpTaskId(0);
        throw;
    }
    if (!sent) {
        QvcpTask::removeTask(taskId);
        request.setQvcpTaskId(0);
        answerNoContent(request);
    }
}

void Servers::answerServiceConfigure(const QvcpRequest& request, const nlohmann::json& answer, const char* service)
{
    answerParkedConfigure(
        request, answer,
        [](const nlohmann::json& data, const char* family) { return data.value("service", "") == family; }, service,
        std::string("the ") + serviceTitle(service) + "'s");
}

} // namespace RestApi1
