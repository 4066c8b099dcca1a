#include "server/WebApp/Metrics.h"

#include "common/Version.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/ApiSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/I18n.h"

#include <mutex>
#include <string>

namespace App {

namespace {

// A label value in the exposition format: an agent reports these texts,
// so a quote or a line break must not end the value or start a metric of
// its own.
void appendLabel(std::string& out, const char* name, const std::string& value)
{
    out += name;
    out += "=\"";
    // Runs between the characters to escape go in whole: a scrape of many
    // servers spends its time here otherwise.
    size_t from = 0;
    for (;;) {
        const size_t at = value.find_first_of("\\\"\n", from);
        out.append(value, from, at == std::string::npos ? std::string::npos : at - from);
        if (at == std::string::npos)
            break;
        out += value[at] == '\n' ? "\\n" : value[at] == '"' ? "\\\"" : "\\\\";
        from = at + 1;
    }
    out += '"';
}

} // namespace

void Metrics::metrics(HttpRequest& request)
{
    auto* session = dynamic_cast<AuthSession*>(request.getSession());
    if (!session) {
        session = new ApiSession(request);
        request.setSession(session);
    }
    if (!session->hasCRUD(UserInfo::CRUD_READ))
        throw Http::exception(Http::UNAUTHORIZED,
            I18n::gettext(session->getLanguage(), "Not authorised for this operation"));
    if (session->getCRUD() & (UserInfo::CRUD_CREATE | UserInfo::CRUD_UPDATE | UserInfo::CRUD_DELETE))
        throw Http::exception(Http::UNAUTHORIZED, "API key has too much permissions");

    // Each family carries its help and type lines, so that scrapers and
    // their linters take it as the gauge it is.
    std::string text;
    if (session->hasPermission(Rights::PANEL_ADMIN)) {
        text += "# HELP quintovale_version_info Release and build of the panel.\n"
                "# TYPE quintovale_version_info gauge\n"
                "quintovale_version_info{";
        appendLabel(text, "version", Version::kRelease);
        text += ',';
        appendLabel(text, "build", Version::kBuild);
        text += "} 1\n";
    }
    if (session->hasPermission(Rights::SERVER_USE)) {
        DB::Connection db = DbPool::getConnection();
        const std::vector<uint64_t> ids = Objects::SqlParts::visibleServers(db, session->getCustomerId(), session->getUserId());
        // About one line of labels per server.
        text.reserve(text.size() + 128 + ids.size() * 96);
        if (!ids.empty())
            text += "# HELP server_up Whether the agent of a managed server is connected.\n"
                    "# TYPE server_up gauge\n";
        for (uint64_t id : ids) {
            Objects::Server::Ptr server = Objects::Server::get(db, id, session->getLanguage());
            const bool up = server->isConnected();
            std::lock_guard<std::mutex> lock(server->mutex);
            text += "server_up{";
            appendLabel(text, "id", server->hostId);
            if (!server->distName.empty())
                appendLabel(text += ',', "dist_name", server->distName);
            if (!server->distVersion.empty())
                appendLabel(text += ',', "dist_version", server->distVersion);
            if (!server->qvVersion.empty())
                appendLabel(text += ',', "qv_version",
                    server->qvVersionExtra.empty() ? server->qvVersion : server->qvVersion + "-" + server->qvVersionExtra);
            text += up ? "} 1\n" : "} 0\n";
        }
    }
    HttpResponse response(request);
    response.contentType("text/plain");
    response.add(text);
    request.answer(response);
}

} // namespace App
