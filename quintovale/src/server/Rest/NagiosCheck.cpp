#include "server/Rest/NagiosCheck.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"

#include <memory>
#include <string>

namespace RestApi1 {

namespace {

// The database's message goes to whoever asks: one line, bounded.
std::string oneLine(const char* text)
{
    std::string out = text && *text ? text : "unknown database exception";
    for (char& c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    if (out.size() > 300)
        out.resize(300);
    return out;
}

} // namespace

unsigned NagiosCheck::addRoutes(HttpRouter& router)
{
    router.get((*cfg)["http_url_prefix"] + "/nagios-check", true, HttpRouter::Handler(&NagiosCheck::nagiosCheck));
    return 1;
}

void NagiosCheck::nagiosCheck(HttpRequest& request)
{
    HttpResponse response(request);
    response.contentType("text/plain");
    try {
        DB::Connection conn = DbPool::getConnection();
        DB::Transaction tx(conn);
        {
            auto st = conn.prepare("SELECT COUNT(*) FROM QUINTOVALE");
            st->execute();
            st->fetchRow();
        }
        tx.commit();
        response.add("Status: OK\n");
    } catch (const DB::DBException& e) {
        response.add("Status: ERROR - " + oneLine(e.what()) + "\n");
    } catch (...) {
        response.add("Status: ERROR - unknown exception\n");
    }
    request.answer(response);
}

} // namespace RestApi1
