#include "server/Objects/Mail/HtmlMail.h"

#include "server/Objects/NotInBuild.h"

#include "libtessel/Util/Log.h"

void HtmlMail::sendMail(DB::Connection&, const std::string& peerIp, uint32_t userId, const std::string& subject,
                        const std::string&)
{
    // The subject is the panel's own text; the body may quote client data
    // and stays out of the log.
    Log::log(Log::INFO, 0, nullptr, 0,
        "Mail '" + subject + "' to user " + std::to_string(userId) + " (IP: " + peerIp +
            ") not sent: sending mail is not part of this build");
}

void HtmlMail::requireDelivery()
{
    Objects::notInBuild("Sending mail");
}
