#include "server/Rest/News.h"

#include "server/Objects/News/News.h"
#include "server/Objects/News/NewsConfirmation.h"
#include "server/Objects/News/Newsfeed.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

unsigned News::addRoutes(HttpRouter& router, QvServerJobQueue* queue)
{
    const std::string feeds = apiPrefix() + "/newsfeed";
    const std::string feed = feeds + "/{name:" + Pattern::printable50 + "}";
    const std::string news = apiPrefix() + "/news";
    router.get(feeds, true, HttpRouter::Handler(&News::getNewsfeedList));
    router.post(feeds, true, HttpRouter::JsonHandler(&News::postNewsfeed));
    router.get(feed, true, HttpRouter::Handler(&News::getNewsfeed));
    router.patch(feed, true, HttpRouter::JsonHandler(&News::patchNewsfeed));
    router.del(feed, true, HttpRouter::Handler(&News::delNewsfeed));
    router.patch(feed + "/refresh", true,
                 HttpRouter::Handler([queue](HttpRequest& request) { forceFetchNewsfeed(queue, request); }));
    router.get(news, true, HttpRouter::Handler(&News::getMyNews));
    router.patch(news + "/{id:" + Pattern::id + "}", true, HttpRouter::Handler(&News::confirmMyNews));
    return 8;
}

void News::getNewsfeedList(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    nlohmann::json data = nlohmann::json::array();
    for (const Objects::Newsfeed& f : Objects::Newsfeed::getList(conn, *session))
        data.push_back(static_cast<nlohmann::json>(f));
    answerData(request, std::move(data));
}

void News::postNewsfeed(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    Objects::Newsfeed f(body, session->getLanguage());
    DB::Transaction tx(conn);
    f.save(conn, *session);
    tx.commit();
    // No address of its own: a feed is named by the name the body gave.
    request.answer(HttpResponseJson(request, nlohmann::json{{"success", true}}, Http::CREATED));
}

void News::getNewsfeed(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Newsfeed f(conn, request.uriVar("name"), *session);
    answerData(request, static_cast<nlohmann::json>(f));
}

void News::patchNewsfeed(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Newsfeed f(conn, request.uriVar("name"), *session);
    f.edit(body);
    f.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void News::delNewsfeed(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Newsfeed f(conn, request.uriVar("name"), *session);
    f.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

void News::forceFetchNewsfeed(QvServerJobQueue* queue, HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_SETTINGS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Newsfeed f(conn, request.uriVar("name"), *session);
    Objects::Newsfeed::fetchNewsfeed(conn, queue, f);
    answerSuccess(request);
}

void News::getMyNews(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_LOGIN);
    DB::Connection conn = DbPool::getConnection();
    nlohmann::json data = nlohmann::json::array();
    for (const Objects::News& item : Objects::News::getNews(conn, *session)) {
        nlohmann::json view = item.toUserJson();
        session->encryptId(view, {"id"});
        data.push_back(std::move(view));
    }
    answerData(request, std::move(data));
}

void News::confirmMyNews(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_LOGIN);
    DB::Connection conn = DbPool::getConnection();
    const uint64_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    try {
        Objects::NewsConfirmation confirmation(conn, id, *session);
        confirmation.save(conn, *session);
    } catch (const basic_Object::NotAvailableException& e) {
        // The reader is told which of the two refusals it met.
        throw Http::exception(Http::SERVICE_UNAVAILABLE, e.what());
    }
    tx.commit();
    answerNoContent(request);
}

} // namespace RestApi1
