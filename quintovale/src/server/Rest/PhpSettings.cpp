#include "server/Rest/PhpSettings.h"

#include "server/Objects/Web/PhpSetting.h"
#include "server/Objects/Web/PhpTemplate.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"
#include "server/Lists/PhpTemplates.h"

#include "libtessel/DB/TableQuery.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {


const char* const kTemplatePattern = "^[a-zA-Z0-9.\\-_]{1,100}$";
const char* const kBoundPattern = "(?s)^((\\d{1,2}(\\.\\d{1,2}(\\.\\d{1,2})?)?)?|-)$";

Objects::PhpSetting loadSetting(DB::Connection& conn, const AuthSession& session, const HttpRequest& request)
{
    return Objects::PhpSetting(conn, session, request.uriVar("template"), request.uriVar("name"),
                               request.uriVar("vmin"), request.uriVar("vmax"));
}

std::string boundText(const nlohmann::json& body, const char* key)
{
    if (!body.is_object() || !body.contains(key) || !body[key].is_string() || body[key].get<std::string>().empty())
        return "-";
    return body[key].get<std::string>();
}

} // namespace

unsigned PhpSettings::addRoutes(HttpRouter& router)
{
    const std::string one = apiPrefix() + "/php-settings/{template:" + kTemplatePattern + "}";
    const std::string setting = one + "/{name:" + kTemplatePattern + "}/{vmin:" + kBoundPattern + "}/{vmax:" +
                                kBoundPattern + "}";
    router.get(apiPrefix() + "/php-settings", true, HttpRouter::Handler(&PhpSettings::getTemplateList));
    router.post(apiPrefix() + "/php-settings", true, HttpRouter::JsonHandler(&PhpSettings::createTemplate));
    router.get(one, true, HttpRouter::Handler(&PhpSettings::getTemplate));
    router.patch(one, true, HttpRouter::JsonHandler(&PhpSettings::patchTemplate));
    router.del(one, true, HttpRouter::Handler(&PhpSettings::deleteTemplate));
    router.post(one, true, HttpRouter::JsonHandler(&PhpSettings::createSetting));
    router.get(setting, true, HttpRouter::Handler(&PhpSettings::getSetting));
    router.patch(setting, true, HttpRouter::JsonHandler(&PhpSettings::patchSetting));
    router.del(setting, true, HttpRouter::Handler(&PhpSettings::deleteSetting));
    return 9;
}

void PhpSettings::getTemplateList(HttpRequest& request)
{
    GenericList::get<Lists::PhpTemplates>(request, Rights::HOSTING_PHP);
}

void PhpSettings::getTemplate(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_PHP);
    DB::Connection conn = DbPool::getConnection();
    const TableQuery query(request, {}, {"key", "name", "value", "modifiableBy", "maxVersion"}, {});
    const Objects::PhpTemplate phpTemplate(conn, *session, request.uriVar("template"), &query);
    nlohmann::json data = phpTemplate;
    data["waiting"] = Objects::PhpTemplate::contractsWaiting(conn, phpTemplate.getId());
    answerData(request, data);
}

void PhpSettings::createTemplate(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_PHP);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::PhpTemplate phpTemplate(body, session->getLanguage());
    phpTemplate.save(conn, *session);
    tx.commit();
    answerCreated(request, "php-settings/" + phpTemplate.getName());
}

void PhpSettings::patchTemplate(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_PHP);
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    bool apply = false;
    if (body.is_object() && body.contains("apply")) {
        apply = body["apply"].is_boolean() && body["apply"].get<bool>();
        body.erase("apply");
    }
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::PhpTemplate phpTemplate(conn, *session, request.uriVar("template"));
    phpTemplate.edit(body);
    phpTemplate.save(conn, *session);
    if (apply)
        Objects::PhpTemplate::apply(conn, *session, phpTemplate.getId());
    tx.commit();
    answerNoContent(request);
}

void PhpSettings::deleteTemplate(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_PHP);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::PhpTemplate phpTemplate(conn, *session, request.uriVar("template"));
    if (phpTemplate.getId() == 1)
        throw basic_Object::NotAvailableException(
            I18n::gettext(session->getLanguage(), "'default' template can't be deleted"));
    phpTemplate.remove(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void PhpSettings::createSetting(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_PHP);
    DB::Connection conn = DbPool::getConnection();
    const uint64_t templateId = Objects::PhpTemplate::getId(conn, *session, request.uriVar("template"));
    DB::Transaction tx(conn);
    Objects::PhpSetting setting(templateId, body, session->getLanguage());
    setting.save(conn, *session);
    tx.commit();
    answerCreated(request, "php-settings/" + request.uriVar("template") + "/" + setting.getName() + "/" +
                               boundText(body, "minVersion") + "/" + boundText(body, "maxVersion"));
}

void PhpSettings::getSetting(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_PHP);
    DB::Connection conn = DbPool::getConnection();
    answerData(request, loadSetting(conn, *session, request));
}

void PhpSettings::patchSetting(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_PHP);
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::PhpSetting setting = loadSetting(conn, *session, request);
    setting.edit(body);
    setting.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void PhpSettings::deleteSetting(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_PHP);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::PhpSetting setting = loadSetting(conn, *session, request);
    setting.remove(conn, *session);
    tx.commit();
    answerNoContent(request);
}

} // namespace RestApi1
