#pragma once
// The one handler of every paged list: guard, the checked list query, the
// list view's count and page in one transaction on one pooled connection,
// and the answer {"count", "data", "success"}.

#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DBException.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/TableQuery.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <list>
#include <utility>

namespace RestApi1::GenericList {

// Each of a list's statements asks first whether the client is still there,
// and on SQLite a running one asks again now and then: the list's work
// stops once the client has gone. The check goes off before the
// connection is given back.
class StopWhenClientGone {
public:
    StopWhenClientGone(DB::Connection& connection, HttpRequest& request)
        : _connection(connection)
    {
        _connection.cancelWhen(&gone, &request);
    }
    ~StopWhenClientGone() { _connection.cancelWhen(nullptr, nullptr); }
    StopWhenClientGone(const StopWhenClientGone&) = delete;
    StopWhenClientGone& operator=(const StopWhenClientGone&) = delete;

private:
    static int gone(void* request) { return static_cast<HttpRequest*>(request)->clientGone() ? 1 : 0; }
    DB::Connection& _connection;
};

template <class ListView, class... Extra>
void run(HttpRequest& request, AuthSession* session, Extra&&... extra)
{
    TableQuery query(request, ListView::showOptions, ListView::sortOptions, ListView::filterOptions);
    checkPaging(request);
    // A reader: on SQLite in WAL mode a list waits for no writer, and takes
    // no write lock from one.
    DB::Connection conn = DbPool::getReadConnection();
    // The wait for the connection may have outlasted the client: a search
    // that follows each key leaves a request behind at every key.
    if (request.clientGone()) {
        request.dropForGoneClient();
        return;
    }
    nlohmann::json out = nlohmann::json::object();
    try {
        DB::Transaction tx(conn, DB::Transaction::Kind::Reads);
        {
            // Off again before the transaction ends: its COMMIT or ROLLBACK
            // must never be the statement that stops.
            StopWhenClientGone stop(conn, request);
            ListView list(conn, session, query, std::forward<Extra>(extra)...);
            if (!request.hasParam("sort") || request["sort"].empty())
                list.useDefaultOrder();
            if constexpr (requires { ListView::kTotalFromPage; }) {
                out["data"] = list.query(conn);
                out["count"] = list.count(conn);
            } else {
                out["count"] = list.count(conn);
                out["data"] = list.query(conn);
            }
        }
        tx.commit();
    } catch (const DB::DBException& e) {
        if (!request.clientGone())
            throw;
        Log::logf(Log::DEBUG, 0, nullptr, 0, "list left unanswered, its client is gone: %s", e.what() ? e.what() : "");
        request.dropForGoneClient();
        return;
    }
    // Nor is a long page answered to a client that left meanwhile.
    if (request.clientGone()) {
        request.dropForGoneClient();
        return;
    }
    out["success"] = true;
    request.answer(HttpResponseJson(request, out, Http::OK));
}

template <class ListView, class... Extra>
void get(HttpRequest& request, Permissions::Pair right, Extra&&... extra)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, right);
    run<ListView>(request, session, std::forward<Extra>(extra)...);
}

template <class ListView, class... Extra>
void get2(HttpRequest& request, const std::vector<Permissions::Pair>& pairs, Extra&&... extra)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, pairs);
    run<ListView>(request, session, std::forward<Extra>(extra)...);
}

} // namespace RestApi1::GenericList
