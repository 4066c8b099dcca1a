#include "server/ApiSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Log.h"

ApiSession::ApiSession(const HttpRequest& request) : AuthSession(request)
{
    if (!request.getHeader("accept-language").empty())
        setLanguage(request.getLanguage());
    const std::string& header = request.getHeader("authorization");
    if (header.empty())
        throw Http::exception(Http::UNAUTHORIZED, "Missing 'Authorization' header");
    if (header.compare(0, 7, "Bearer ") != 0)
        throw Http::exception(Http::UNAUTHORIZED, "Invalid 'Authorization' header format");
    const size_t keyLength = header.size() - 7;
    if (keyLength < 16 || keyLength > 64)
        throw Http::exception(Http::UNAUTHORIZED, "Invalid 'Authorization' header");

    DB::Connection db = DbPool::getConnection();
    checkIpBlocking(db, IP_LOGIN_FAILED);
    Log::log(Log::INFO, LOG_AUTH, nullptr, 0, "API access denied (unknown API key)");
    logIpAbuse(db, IP_LOGIN_FAILED);
    throw Http::exception(Http::UNAUTHORIZED, "Invalid API key");
}

ApiSession::~ApiSession()
{
    eraseStorage(_sessionNumber);
}
