// The update endpoint of dynamic DNS clients (routers, update scripts):
// HTTP basic credentials of a host's dynamic DNS login, the host name and
// its new addresses; the answer is one line in the style such clients
// understand ("good", "nochg", "badauth", ...), always with status 200.
//
// Unauthenticated callers cost a bounded amount of work: the password hash
// runs on the login queue's threads with no transaction open and no write
// connection held, and a peer that keeps failing is answered "badauth"
// without any hash at all.

#include "server/Rest/Domains.h"

#include "server/Objects/Hosts/DynDns.h"
#include "server/Session/AuthSession.h"
#include "server/Session/LoginQueue.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Log.h"

#include <memory>
#include <optional>
#include <tuple>

namespace RestApi1 {

namespace {

// "\z", not "$": a final line feed must not pass into a log or a record.
const char* const kDynHostnamePattern =
    "(*UTF8)(?s)(?=^.{3,254}\\z)(?=^.{1,63}(\\..{1,63})+\\z)(?!^.*\\.\\d+\\z)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}"
    "\\p{N}\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+\\z";
const char* const kDynIpv4Pattern =
    "(?is)^(((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|nochg)\\z";
// The zone-index form of link-local addresses (fe80::1%eth0) is left out:
// it is no record data.
const char* const kDynIpv6Pattern =
    "(?is)^((([0-9a-fA-F]{1,4}:){7,7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]"
    "{1,4}|([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|([0-9a-"
    "fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|[0-9a-fA-F]{1,4}:((:"
    "[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:)|::(ffff(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]"
    "){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-fA-F]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}"
    "[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9]))|nochg)\\z";

const char* const kDynRealm = "Dynamic DNS";

void dynAnswer(HttpRequest& request, const std::string& code)
{
    HttpResponse r(request);
    r.setStatus(Http::OK);
    if (code == "badauth")
        r.addHeader("WWW-Authenticate", std::string("Basic realm=\"") + kDynRealm + "\"");
    r.add(code + "\n");
    request.answer(r);
}

// The address as records keep it: the canonical text, so that the same
// address in another spelling is no change.
std::string dynAddress(const std::string& value)
{
    if (value.size() == 5 && (value[0] == 'n' || value[0] == 'N'))
        return value;
    return static_cast<std::string>(IpAddress(value));
}

} // namespace

namespace {

// What the request asks, read and checked before it waits for a hash.
struct DynAsk {
    std::string login;
    std::string password;
    std::string hostName;
    std::optional<std::string> v4, v6;
};

// Answers what escapes fn the way the protocol does: every answer a line
// with status 200.
template <class Fn>
bool dynGuarded(HttpRequest& request, Fn&& fn)
{
    try {
        fn();
        return true;
    } catch (const DB::DBException& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "DBError on dyndns update: %.500s", e.what());
        const std::string& trace = ExceptionTracer::getLastExceptionMsg();
        if (!trace.empty())
            Log::logf(Log::EMERG, 0, nullptr, 0, "%.2000s", trace.c_str());
        dynAnswer(request, "911 Database error");
    } catch (const Objects::DynDnsUpdate::Exception& e) {
        dynAnswer(request, e.what());
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error on dyndns update: %.500s", e.what());
        dynAnswer(request, "911 Internal error");
    }
    return false;
}

// The hash, the update and its answer, with the peer's check taken.
void dynRun(HttpRequest& request, const DynAsk& ask)
{
    const std::string& peer = request.getPeerAddr();
    dynGuarded(request, [&] {
        std::unique_ptr<Objects::DynDnsUpdate> update;
        try {
            // Finding the host only reads, outside any transaction; the
            // connection is handed over whole, so that it goes back to the
            // pool before the hash.
            update = std::make_unique<Objects::DynDnsUpdate>(DbPool::getReadConnection(), ask.login, ask.password,
                                                              ask.hostName, request.getLanguage());
        } catch (const Objects::DynDnsUpdate::Exception& e) {
            if (std::string(e.what()) != "badauth")
                Objects::DynDnsUpdate::throttle.release(peer);
            throw;
        } catch (...) {
            Objects::DynDnsUpdate::throttle.release(peer);
            throw;
        }
        Objects::DynDnsUpdate::throttle.release(peer);
        DB::Connection conn = DbPool::getConnection();
        DB::Transaction tx(conn);
        update->enforceLimit(conn);
        if (ask.v4)
            update->updateV4(*ask.v4);
        if (ask.v6)
            update->updateV6(*ask.v6);
        update->save(conn, request);
        tx.commit();
        dynAnswer(request, update->changed ? "good" : "nochg");
    });
}

// Update clients read a 911 as "try again later", unlike badauth, after
// which they stop.
const char* const kDynBusy = "911 Too many updates at once - please try again later";

} // namespace

void Domains::dyndnsUpdate(HttpRequest& request)
{
    request.checkBasicAuth(kDynRealm);
    DynAsk ask;
    const std::string peer = request.getPeerAddr();
    const bool asked = dynGuarded(request, [&] {
        if (!request.hasParam("hostname") || request["hostname"].empty())
            throw Objects::DynDnsUpdate::Exception("notfqdn");
        std::tie(ask.login, ask.password) = request.getBasicCredentials();
        ask.hostName = request.getParam("hostname", kDynHostnamePattern);
        if (request.hasParam("myip"))
            ask.v4 = dynAddress(request.getParam("myip", kDynIpv4Pattern));
        if (request.hasParam("myip6"))
            ask.v6 = dynAddress(request.getParam("myip6", kDynIpv6Pattern));
        if (!Objects::DynDnsUpdate::throttle.acquire(peer))
            throw Objects::DynDnsUpdate::Exception("badauth");
    });
    if (!asked)
        return;
    // The hash waits on the login queue, in the updates' lane: never on a
    // job-queue worker, where a flood of them held up every request of the
    // logged-in users.
    if (!LoginQueue::running() || LoginQueue::onQueueThread()) {
        dynRun(request, ask);
        return;
    }
    auto refuse = [peer](HttpRequest& r) {
        Objects::DynDnsUpdate::throttle.release(peer);
        dynAnswer(r, kDynBusy);
    };
    try {
        LoginQueue::submit(
            request, LoginQueue::Lane::Update, AuthSession::networkOf(peer),
            [ask = std::move(ask)](HttpRequest& r) { dynRun(r, ask); }, refuse);
    } catch (const Http::exception&) {
        // Not handed over: still this handler's to answer.
        refuse(request);
    }
}

} // namespace RestApi1
