/*
 * Refuses a shell user's request during construction: 400 without a "username" parameter,
 * otherwise a log entry and 401, after the request's language was taken over.
 */
#include "server/CliSession.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

CliSession::CliSession(const QvcpRequest& request) : AuthSession(request)
{
    if (!request.getLanguage().empty())
        setLanguage(request.getLanguage());
    if (!request.hasParam("username"))
        throw Qvcp::exception(Qvcp::Status(400), "username missing");
    // The name comes from the request, so non-printable bytes are escaped before they can reach
    // the log.
    Log::log(Log::INFO, LOG_AUTH, nullptr, 0,
             "CLI access denied (unknown shell user '" + StringUtil::hexEscapeNonPrintable(request["username"])
                 + "')");
    throw Qvcp::exception(Qvcp::Status(401), "Invalid Shell user");
}

CliSession::~CliSession()
{
    eraseStorage(_sessionNumber);
}
