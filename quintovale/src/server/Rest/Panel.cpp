#include "server/Rest/Panel.h"

#include "common/Version.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/Panel/Panel.h"
#include "server/Objects/PanelMail/PanelMailSettings.h"
#include "server/Objects/PanelMail/PanelSmtp.h"
#include "server/Objects/PanelMail/PanelMailTemplate.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/MailTransport.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using nlohmann::json;

namespace RestApi1 {

namespace {

const char* const kTestMail =
    "# Test mail\n\nThis is just a **test e-mail** to check if sending e-mails through the control panel is working "
    "correctly.\n\nThere is no need for action on your part. You can simply delete this e-mail.\n";

const char* const kSbomType = "application/vnd.cyclonedx+json";

// The first nine hexadecimal digits of the build's commit.
std::string shortCommit()
{
    return std::string(Version::kCommit).substr(0, 9);
}

void answerSbom(HttpRequest& request, const json& document)
{
    HttpResponseJson response(request, document, Http::OK);
    response.contentType(kSbomType);
    request.answer(response);
}

// The end of a test mail over SMTP, on the loop thread: the parked request
// gets the panel's verdict and what its caller may hear of the dialogue
// (PanelMailSettings::testMailReport).
void testMailDone(Objects::PanelMailSettings::Hearing hearing, uint64_t job, bool success,
                  std::unique_ptr<MailTransportSmtp::SmtpConnection> connection)
{
    QvcpHttpStorage* parked = nullptr;
    try {
        parked = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(static_cast<unsigned>(job)));
    } catch (const std::exception&) {
    }
    if (!parked) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Task not found -> connection closed? -> ignoring");
        return;
    }
    json answer = Objects::PanelMailSettings::testMailReport(hearing, connection ? connection->getLog() : "",
                                                             connection ? connection->getReplyCodes()
                                                                        : std::vector<int>{});
    answer["success"] = success;
    const std::string detail = connection && !success ? connection->getTransportError() : "";
    if (!detail.empty())
        answer["detail"] = detail;
    const bool nice = parked->request && (*parked->request)["nice"] == "1";
    parked->response.add(answer.dump(nice ? 2 : -1, ' ', false, json::error_handler_t::replace));
    parked->response.contentType("application/json");
    parked->response.setStatus(success ? Http::OK : Http::BAD_REQUEST);
    if (parked->request)
        parked->request->answer(parked->response);
    parked->complete();
}

void sendTestMail(HttpRequest& request, AuthSession& session, DB::Connection& conn,
                  Objects::PanelMailSettings& settings)
{
    // Only the administrator may point the panel at its own host or link.
    const bool tenant = !session.hasPermission(Rights::PANEL_ADMIN);
    if (tenant && settings.getMethod() == "smtp")
        settings.checkTenantSmtpHost();
    const std::string& lang = session.getLanguage();
    HtmlMail mail(conn, session.getCustomerId());
    mail.setFrom(settings.getSenderAddress(), settings.getSenderName());
    mail.addTo(settings.getRecipient(), "");
    mail.setSubject(std::string(I18n::gettext(lang, "E-Mail test")) + " (" + settings.getMethod() + ")");
    mail.setFooter(settings.getFooter());
    mail.render(I18n::gettext(lang, kTestMail));

    if (settings.getMethod() == "sendmail") {
        try {
            MailTransportSendmail transport("/usr/sbin/sendmail");
            mail.send(transport);
        } catch (const std::runtime_error& e) {
            throw Http::exception(Http::INTERNAL_SERVER_ERROR, e.what());
        }
        return answerNoContent(request);
    }

    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0);
    const unsigned taskId = task.getId();
    task.response.contentType("application/json");
    const std::string& encryption = settings.getSmtpEncryption();
    const MailTransportSmtp::TlsModes mode = encryption == "starttls" ? MailTransportSmtp::TLS_STARTTLS
                                             : encryption == "smtps"  ? MailTransportSmtp::TLS_IMPLICIT
                                                                      : MailTransportSmtp::TLS_OPPORTUNISTIC;
    // A reseller may name any host: which one the panel connected to, and
    // for whom, is on record (the host passed the host-name rule).
    Log::logf(Log::INFO, 0, nullptr, 0, "Test e-mail of customer %u through SMTP host '%s' port %u",
              session.getCustomerId(), settings.getSmtpServer().c_str(), settings.getSmtpPort());
    try {
        const auto hearing = Objects::PanelMailSettings::hearingOf(session);
        Objects::panelsmtp::Account account = Objects::panelsmtp::accountOf(settings);
        account.tls = mode;
        if (tenant)
            account.owner = Objects::panelsmtp::Owner::BelowProvider;
        const std::unique_ptr<MailTransportSmtp> transport = Objects::panelsmtp::open(
            account, taskId,
            [hearing](uint64_t job, bool success, std::unique_ptr<MailTransportSmtp::SmtpConnection> connection) {
                testMailDone(hearing, job, success, std::move(connection));
            });
        // The reply codes are read from the dialogue's record.
        transport->enableLog();
        mail.send(*transport);
    } catch (...) {
        QvcpTask::removeTask(taskId);
        throw;
    }
    request.handOver();
}

} // namespace

unsigned Panel::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/panel";
    const std::string one = base + "/mail/templates/{id:^[A-Z0-9]+$}/{lang:^[a-z]{2}$}";
    router.get(base, true, HttpRouter::Handler(&Panel::get));
    router.patch(base, true, HttpRouter::JsonHandler(&Panel::patch));
    router.get(base + "/mail/settings", true, HttpRouter::Handler(&Panel::mailSettingsGet));
    router.patch(base + "/mail/settings", true, HttpRouter::JsonHandler(&Panel::mailSettingsPatch));
    router.get(base + "/mail/templates", true, HttpRouter::Handler(&Panel::mailTemplateList));
    router.get(one, true, HttpRouter::Handler(&Panel::mailTemplateGet));
    router.patch(one, true, HttpRouter::JsonHandler(&Panel::mailTemplatePatch));
    router.get(base + "/sbom", true, HttpRouter::Handler(&Panel::sbom));
    return 8;
}

void Panel::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_READ);
    if (!session->hasPermission(Rights::PANEL_ADMIN)) {
        request.answer(HttpResponseJson(request, json(nullptr), Http::OK));
        return;
    }
    json out = {{"version", Version::kRelease}, {"build", Version::kBuild}, {"commit", shortCommit()},
                {"date", Version::kDate}};
    DB::Connection conn = DbPool::getReadConnection();
    const Objects::Panel panel(conn, session->getLanguage());
    const json settings = static_cast<json>(panel);
    for (auto it = settings.begin(); it != settings.end(); ++it)
        out[it.key()] = it.value();
    const char* server = conn.getServerInfo();
    out["database"] = server ? server : "";
    {
        DB::Driver driver((*cfg)["db_driver"].c_str(), (*cfg)["library_path"].c_str());
        const char* software = driver.getSoftware();
        const char* version = driver.getVersion();
        out["databaseDriver"] = std::string(software ? software : "") + " (" + (version ? version : "") + ")";
    }
    request.answer(HttpResponseJson(request, out, Http::OK));
}

void Panel::patch(HttpRequest& request, json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_ADMIN);
    Objects::Panel panel(body, session->getLanguage());
    DB::Connection conn = DbPool::getConnection();
    panel.save(conn);
    answerNoContent(request);
}

void Panel::mailSettingsGet(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::PanelMailSettings settings(conn, session->getCustomerId(), session->getLanguage());
    answerData(request, static_cast<json>(settings));
}

void Panel::mailSettingsPatch(HttpRequest& request, json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    Objects::PanelMailSettings settings(conn, session->getCustomerId(), session->getLanguage());
    settings.edit(body);
    // save() answers a test itself: the recipient check and the log line,
    // nothing stored.
    settings.save(conn, *session);
    if (!settings.getTest())
        return answerNoContent(request);
    sendTestMail(request, *session, conn, settings);
}

void Panel::mailTemplateList(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    json data = json::array();
    for (const auto& t : Objects::PanelMailTemplate::getList(conn, session->getLanguage()))
        data.push_back({{"id", t.name}, {"name", t.title}, {"description", t.description}});
    answerData(request, std::move(data));
}

void Panel::mailTemplateGet(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::PanelMailTemplate mailTemplate(conn, session->getCustomerId(), request.uriVar("id"),
                                                  request.uriVar("lang"), session->getLanguage());
    answerData(request, static_cast<json>(mailTemplate));
}

void Panel::mailTemplatePatch(HttpRequest& request, json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    Objects::PanelMailTemplate mailTemplate(conn, session->getCustomerId(), request.uriVar("id"),
                                            request.uriVar("lang"), session->getLanguage());
    mailTemplate.edit(body);
    mailTemplate.save(conn, *session);
    answerNoContent(request);
}

json Panel::backendSbom()
{
    const std::string path =
        FileUtil::absName((*cfg)["resource_path"], (*cfg)["base_path"]) + "/sbom-backend.json";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("The bill of materials of this build is missing: " + path);
    std::stringstream text;
    text << in.rdbuf();
    json built = json::parse(text.str());
    const std::string version = Version::kRelease;
    const std::string ref = "Quintovale@" + version + "?commit=" + shortCommit();
    json manufacturer = {{"bom-ref", "@quintovale-manufacturer"},
                         {"name", "Quintovale"},
                         {"url", json::array({"https://quintovale.invalid/"})},
                         {"contact", json::array({{{"email", "support@quintovale.invalid"}}})}};
    json component = {{"type", "application"},
                      {"name", "Quintovale"},
                      {"version", version},
                      {"description", "Quintovale Server Control Panel"},
                      {"bom-ref", ref},
                      {"purl", "pkg:generic/" + ref},
                      {"copyright", "Quintovale"},
                      {"manufacturer", manufacturer}};
    json dependsOn = json::array();
    for (const json& c : built.at("components"))
        dependsOn.push_back(c.at("bom-ref"));
    json dependencies = json::array({{{"ref", ref}, {"dependsOn", dependsOn}}});
    for (const json& d : built.at("dependencies"))
        dependencies.push_back(d);
    return {{"$schema", "http://cyclonedx.org/schema/bom-1.6.schema.json"},
            {"bomFormat", "CycloneDX"},
            {"specVersion", "1.6"},
            {"serialNumber", "urn:uuid:" + UUIDv4().str()},
            {"version", 1},
            {"metadata",
             {{"timestamp", built.at("timestamp")},
              {"lifecycles", json::array({{{"phase", "build"}}})},
              {"tools", built.at("tools")},
              {"manufacturer", {{"bom-ref", "@quintovale-manufacturer"}}},
              {"component", component}}},
            {"components", built.at("components")},
            {"dependencies", dependencies}};
}

void Panel::sbom(HttpRequest& request)
{
    AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_ADMIN);
    const std::string& show = request.getParam("show", "^(backend|frontend)?$");
    if (show != "frontend")
        return answerSbom(request, backendSbom());
    const std::string archive = FileUtil::absName((*cfg)["resource_path"], (*cfg)["base_path"]) + "/qv.res";
    Cdb* cdb = CdbCache::get(archive);
    const auto [length, data] = cdb->find("res/_sbom-frontend.json");
    if (!data || length == 0) {
        request.answer(HttpError(request, Http::NOT_FOUND, "", json()));
        return;
    }
    json document = json::parse(std::string(data, length));
    document["metadata"]["component"]["name"] = "Quintovale Server Control Panel (Frontend)";
    answerSbom(request, document);
}

} // namespace RestApi1
