#include "server/Rest/Templates.h"

#include "server/Lists/Templates.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Plans/Template.h"
#include "server/Rest/Confirmation.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/Session/WebSession.h"
#include "server/Objects/Changes/ContractChange.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <vector>

namespace RestApi1 {

namespace {

// The backup plans of a plan document: encrypted ids out, numbers in. A
// text that is no id of the caller becomes 0, which no schedule has.
void decryptBackupPlanIds(const UserInfo& session, nlohmann::json& body)
{
    if (!body.is_object() || !body.contains("backup") || !body["backup"].is_object() ||
        !body["backup"].contains("plans"))
        return;
    nlohmann::json& plans = body["backup"]["plans"];
    if (!plans.is_array())
        return;
    for (auto& plan : plans)
        if (plan.is_object() && plan.contains("id") && plan["id"].is_string())
            plan["id"] = session.decryptId(plan["id"].get<std::string>());
}

void encryptPlanDocument(const UserInfo& session, nlohmann::json& data)
{
    session.encryptId(data, {"id"});
    if (data.contains("backup") && data["backup"].is_object() && data["backup"].contains("plans") &&
        data["backup"]["plans"].is_array())
        for (auto& plan : data["backup"]["plans"])
            session.encryptId(plan, {"id"});
}

} // namespace

unsigned Templates::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/templates";
    const std::string one = base + "/{id:^[a-zA-Z0-9_-]+$}";
    router.get(base, true, HttpRouter::Handler(&Templates::getList));
    router.post(base, true, HttpRouter::JsonHandler(&Templates::add));
    router.get(one, true, HttpRouter::Handler(&Templates::get));
    router.patch(one, true, HttpRouter::JsonHandler(&Templates::edit));
    router.del(one, true, HttpRouter::Handler(&Templates::del));
    return 5;
}

void Templates::getList(HttpRequest& request)
{
    GenericList::get<Lists::Templates>(request, Rights::HOSTING_PLANS);
}

void Templates::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_PLANS);
    DB::Connection conn = DbPool::getConnection();
    const uint32_t id = session->decryptId(request.uriVar("id"));
    const Objects::Template plan(conn, *session, id, true);
    nlohmann::json data = plan;
    encryptPlanDocument(*session, data);
    answerData(request, std::move(data));
}

void Templates::add(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_PLANS);
    decryptBackupPlanIds(*session, body);
    Objects::props::refuseUnservedSettings(body, session->getLanguage(), {"logrotate"});
    Objects::Template plan(body, session->getLanguage());
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    plan.save(conn, *session);
    tx.commit();
    answerCreated(request, "templates/" + session->encryptId(static_cast<uint32_t>(plan.getId())));
}

void Templates::edit(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_PLANS);
    DB::Connection conn = DbPool::getConnection();
    const uint32_t id = session->decryptId(request.uriVar("id"));
    Objects::props::refuseUnservedSettings(body, session->getLanguage(), {"logrotate"});
    DB::Transaction tx(conn);
    Objects::Template plan(conn, *session, id, true);
    decryptBackupPlanIds(*session, body);
    plan.edit(body);
    plan.save(conn, *session);
    tx.commit();
    reloadPermissions(conn, plan.getId());
    Objects::ContractChange::templateChanged(conn, plan);
    answerNoContent(request);
}

void Templates::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_PLANS);
    const std::string& lang = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    const uint32_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    Objects::Template plan(conn, *session, id, true);
    std::unique_ptr<Objects::Template> target;
    if (plan.getAccountCount() != 0) {
        // Contracts still use the plan: it goes only once the caller has
        // said where they go. "moveTo" says it (empty: each keeps the
        // plan's values as its own); without it the answer names the
        // contracts, and "confirm=true" is the same as an empty one.
        const bool confirmed = request.getParam("confirm", "^(true|false)?$") == "true";
        if (!confirmed && !request.hasParam("moveTo")) {
            nlohmann::json names = nlohmann::json::array();
            {
                auto s = conn.prepare("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1 AND HC_DELETED=0 ORDER "
                                      "BY HC_NAME");
                uint64_t planId = plan.getId();
                s->bindUInt64(&planId);
                s->execute();
                while (DB::Row* row = s->fetchRow())
                    names.push_back(row->string("HC_NAME") ? row->string("HC_NAME") : "");
            }
            tx.rollback();
            Rest::answerConfirmationRequired(request, lang, {{"accounts", std::move(names)}});
            return;
        }
        const std::string moveTo = request.getParam("moveTo", "^[a-zA-Z0-9_-]+$|^$");
        const uint32_t targetId = moveTo.empty() ? 0 : session->decryptId(moveTo);
        if (targetId != 0)
            target = std::make_unique<Objects::Template>(conn, *session, targetId, true);
    }
    const std::list<unsigned long> moved = plan.getAccountIds(conn);
    std::set<uint32_t> customers;
    {
        auto s = conn.prepare("SELECT DISTINCT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1");
        uint64_t planId = plan.getId();
        s->bindUInt64(&planId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            customers.insert(row->uint32("HC_CUSTOMERID"));
    }
    plan.remove(conn, *session, target.get());
    tx.commit();
    for (unsigned long contract : moved)
        Objects::ContractChange::checkPendingOperations(conn, 0, contract, 0, 0);
    for (uint32_t customer : customers)
        WebSession::reloadCustomerPermissions(conn, customer);
    answerNoContent(request);
}

void Templates::reloadPermissions(DB::Connection& conn, uint64_t planId)
{
    std::vector<uint32_t> customers;
    {
        auto s = conn.prepare("SELECT DISTINCT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1");
        s->bindUInt64(&planId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            customers.push_back(row->uint32("HC_CUSTOMERID"));
    }
    for (uint32_t customer : customers)
        WebSession::reloadCustomerPermissions(conn, customer);
}

} // namespace RestApi1
