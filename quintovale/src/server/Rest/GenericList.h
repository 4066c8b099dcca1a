#pragma once
// The one handler of every paged list: guard, the checked list query, the
// list view's count and page in one transaction on one pooled connection,
// and the answer {"count", "data", "success"}.

#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/TableQuery.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"

#include <nlohmann/json.hpp>

#include <list>
#include <utility>

namespace RestApi1::GenericList {

template <class ListView, class... Extra>
void run(HttpRequest& request, AuthSession* session, Extra&&... extra)
{
    TableQuery query(request, ListView::showOptions, ListView::sortOptions, ListView::filterOptions);
    checkPaging(request);
    DB::Connection conn = DbPool::getConnection();
    // The wait for the connection may have outlasted the client: a search
    // that follows each key leaves a request behind at every key.
    if (request.clientGone()) {
        request.dropForGoneClient();
        return;
    }
    DB::Transaction tx(conn);
    nlohmann::json out = nlohmann::json::object();
    {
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
