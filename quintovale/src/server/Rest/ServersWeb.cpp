// Web hosting below one managed server: web servers, IP groups, web
// runtimes, web statistics settings and addresses.

#include "server/Rest/Servers.h"

#include "server/Agents/ParkedChange.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Lists/ServerWeb.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Servers/IpAddress.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Web/WebRuntime.h"
#include "server/Objects/Web/WebServer.h"
#include "server/Objects/Web/WsStatsSettings.h"
#include "server/Rest/GenericList.h"
#include "server/Dns/DnsLog.h"
#include "server/Objects/Changes/ContractChange.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

namespace RestApi1 {

namespace {

// The address records of the hosts that a change of addresses touched are
// journaled in the change's transaction and go to every name server once
// it is committed: the hosts name their IP group's addresses, which the
// journal reads when it is sent. Rows a name server cannot take now wait in
// the journal for the next push.
void webDnsFollows(DB::Transaction& tx, DB::Connection& conn, bool journaled)
{
    // The flag is the result of the caller's own journaling call: editIpGroup passes what
    // Subdomain::updateDnsByIpGroup returned, editIpAddress what IpAddress::updateDns returned.
    // False means no row was written, so no push is registered. It has to be called while tx is
    // still open, since the push is attached to that transaction.
    if (journaled)
        DnsLog::updateAfterCommit(Objects::ContractSends::of(tx, conn), 0);
}

// The handlers use the path's sw as it comes, without checking it again: this pattern is what
// limits it to the two names. A further web server has to be added here before its routes match.
const char* const kWebSoftwarePattern = "^(apache|nginx)$";
// Letters and digits alone: "php82" matches, "php-8.2" does not.
const char* const kRuntimeCodePattern = "^[a-zA-Z0-9]+$";

} // namespace

// Registers the web routes below the path prefix of one server and returns how many there are. The
// number is written by hand, so a route added or removed here has to change it too.
unsigned Servers::addWebRoutes(HttpRouter& router, const std::string& one)
{
    const std::string web = one + "/web";
    const std::string sw = web + "/{sw:" + kWebSoftwarePattern + "}";
    const std::string group = sw + "/ipgroups/{name:" + Pattern::printable50 + "}";
    const std::string runtime = one + "/webruntimes/{code:" + kRuntimeCodePattern + "}";
    router.get(web, true, HttpRouter::Handler(&Servers::listWebservers));
    router.get(one + "/web-stats", true, HttpRouter::Handler(&Servers::getStatsSettings));
    router.patch(one + "/web-stats", true, HttpRouter::JsonHandler(&Servers::editStatsSettings));
    router.get(sw, true, HttpRouter::Handler(&Servers::getWebserver));
    router.patch(sw, true, HttpRouter::JsonHandler(&Servers::editWebserver));
    router.post(sw + "/ipgroups", true, HttpRouter::JsonHandler(&Servers::createIpGroup));
    router.get(group, true, HttpRouter::Handler(&Servers::getIpGroup));
    router.patch(group, true, HttpRouter::JsonHandler(&Servers::editIpGroup));
    router.del(group, true, HttpRouter::Handler(&Servers::deleteIpGroup));
    router.get(one + "/webruntimes", true, HttpRouter::Handler(&Servers::listWebRuntimes));
    router.get(runtime, true, HttpRouter::Handler(&Servers::getWebRuntime));
    router.patch(runtime, true, HttpRouter::JsonHandler(&Servers::editWebRuntime));
    router.get(one + "/ips", true, HttpRouter::Handler(&Servers::listIpAddresses));
    // The pattern checks the shape of an address, not its validity: "::" and "1.2" both pass, and
    // the lookup in editIpAddress decides whether the server has such an address. 45 characters
    // hold the longest text form of an IPv6 address, the one ending in a dotted IPv4 part.
    router.patch(one + "/ips/{ip:^[0-9a-fA-F.:]{2,45}$}", true, HttpRouter::JsonHandler(&Servers::editIpAddress));
    return 14;
}

// Builds the whole web page of a server in one answer: the web servers with their IP groups nested
// inside them, and beside them the runtimes, the status of the web services and the statistics
// settings. All of it is read within one transaction.
void Servers::listWebservers(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to edit web server details (");
    const std::string& language = session->getLanguage();
    DB::Transaction tx(conn);
    nlohmann::json data = {{"webservers", nlohmann::json::array()}};
    for (const Objects::WebServer& ws : Objects::WebServer::list(conn, *server, language)) {
        nlohmann::json j = ws;
        j["ipGroups"] = nlohmann::json::array();
        // The caller's customer id goes into the query along with the server and the web server's
        // name, as it does where a single group is loaded.
        for (const Objects::IpGroup& g : Objects::IpGroup::list(conn, static_cast<unsigned long>(server->getId()),
                 ws.getName(), session->getCustomerId(), language)) {
            nlohmann::json gj = g;
            // Set after the conversion, so that it replaces any id the group's own JSON carries:
            // the client gets the id encrypted for its session, here as in getIpGroup.
            gj["id"] = session->encryptId(static_cast<uint32_t>(g.id));
            j["ipGroups"].push_back(std::move(gj));
        }
        data["webservers"].push_back(std::move(j));
    }
    data["webruntimes"] = nlohmann::json::array();
    for (const Objects::WebRuntime& r : Objects::WebRuntime::byServerId(conn, static_cast<unsigned long>(server->getId())))
        data["webruntimes"].push_back(static_cast<nlohmann::json>(r));
    data["services"] = server->getServiceStatusJson(Objects::Server::ServiceStatus::WEB, language);
    data["stats"] = static_cast<nlohmann::json>(Objects::WsStatsSettings(conn, *server, language));
    tx.commit();
    answerData(request, data);
}

void Servers::getStatsSettings(HttpRequest& request)
{
    // Reading the settings pushes the web servers' configuration: the
    // right to change them is asked.
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to get web server statistic settings (");
    DB::Transaction tx(conn, DB::Transaction::Kind::Reads);
    Objects::WsStatsSettings settings(conn, *server, session->getLanguage());
    // Takes the open transaction and so has to come before the commit, although the request itself
    // is a plain read.
    settings.offerWebConfig(tx, conn);
    tx.commit();
    answerData(request, static_cast<nlohmann::json>(settings));
}

void Servers::editStatsSettings(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to edit web server statistic settings (");
    // No agent runs a statistics program: a server offers none.
    nlohmann::json refused = nlohmann::json::object();
    // Both keys are looked at before anything is thrown, so one answer can name both. Values that
    // choose nothing pass: a missing key, null, an empty list or "". The comparison with "" is
    // needed because empty() of a JSON string is false even when the text has no characters. So
    // {"enabledSoftware": [], "defaultSoftware": ""} goes on to the edit, while
    // {"defaultSoftware": "x"} is refused before a transaction is opened.
    for (const char* key : {"enabledSoftware", "defaultSoftware"})
        if (body.is_object() && body.contains(key) && !body[key].is_null() && !body[key].empty() && body[key] != "")
            refused[key] = I18n::gettext(session->getLanguage(), "Feature not supported by webserver");
    if (!refused.empty())
        throw basic_Object::InputException(std::move(refused));
    DB::Transaction tx(conn);
    Objects::WsStatsSettings settings(conn, *server, session->getLanguage());
    settings.edit(body);
    settings.save(conn);
    tx.commit();
    answerNoContent(request);
}

void Servers::getWebserver(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to query web server details (");
    Objects::WebServer ws(conn, *server, request.uriVar("sw"), session->getLanguage());
    nlohmann::json data = ws;
    data["otherIps"] = ws.getOtherIps(conn);
    answerData(request, data);
}

void Servers::editWebserver(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to edit web server details (");
    const std::string sw = request.uriVar("sw");
    // The change is done once the agent's check took the configuration it
    // makes: the request waits for the agent's answer (answerWebConfigure)
    // or the task's time-out. Nothing to send is done now.
    ParkedChange parked(request, {{"server", server->getId()}, {"webserver", sw}}, sw);
    {
        // The block closes the transaction before the request is answered. The parked change is
        // made ahead of it because save is handed its address, and it has to outlive the commit.
        DB::Transaction tx(conn);
        Objects::WebServer ws(conn, *server, sw, session->getLanguage());
        ws.edit(body);
        ws.save(conn, session, &parked);
        tx.commit();
    }
    // Reached only when the commit went through: an exception from edit, save or commit skips it,
    // so no answer given here speaks of a change that was rolled back.
    parked.answerUnlessSent();
}

// Ends the HTTP request that waits for an agent's verdict on a configuration; answerWebConfigure
// and answerServiceConfigure both come through here. The task is first looked at under the lock to
// see that it belongs to this sender and this kind of change, then taken and answered.
// isThisChange is a plain function pointer, so the lambdas passed in cannot capture: what they
// compare with comes as service, which may be null if the test ignores it. what is a possessive
// that completes the refusal, such as "the web server's".
void Servers::answerParkedConfigure(const QvcpRequest& request, const nlohmann::json& answer,
    bool (*isThisChange)(const nlohmann::json& data, const char* service), const char* service,
    const std::string& what)
{
    const unsigned taskId = request.getTaskId();
    // Id 0 stands for no task: no request is waiting for this configuration.
    if (taskId == 0)
        return;
    // Only a parked edit of this agent's own server: another agent cannot
    // end someone else's request by naming its task. Read under the
    // registry's lock without taking the task, which would stop its
    // time-out.
    Objects::Server::Ptr sender = Objects::Server::get(request);
    {
        // Held to the end of this block and released before getTask is called below. A std::mutex
        // must not be locked twice by one thread, so nothing called in here may lock the registry
        // itself.
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        auto it = QvcpTask::_tasksList.find(taskId);
        if (it == QvcpTask::_tasksList.end())
            return;
        // A task of another type gives null here and is left alone, as is one whose data fails the
        // tests below. is_object() has to be tested before value(), which throws on JSON that is
        // not an object.
        auto* parked = dynamic_cast<QvcpHttpStorage*>(it->second.get());
        if (!parked || !sender || !parked->data.is_object() || !isThisChange(parked->data, service) ||
            parked->data.value("server", uint64_t{0}) != sender->getId())
            return;
    }
    // The task is looked up a second time because the lock was released in between, and it may
    // have expired since. Once getTask has handed it over, its time-out no longer ends the
    // request: the success and the refusal below both have to answer it, or the client would be
    // left waiting.
    QvcpHttpStorage* parked = nullptr;
    try {
        parked = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(taskId));
    } catch (const std::exception&) {
        return; // timed out in between
    }
    if (!parked)
        return;
    // Success is a status that is the boolean true and nothing else. {"status": "ok"}, {"status":
    // 1}, an answer without a status and one that is no object all count as refusals.
    const bool ok = answer.is_object() && answer.contains("status") && answer["status"].is_boolean() &&
        answer["status"].get<bool>();
    if (ok) {
        parked->response.setStatus(Http::NO_CONTENT);
        // Without a request there is nobody to answer, but the task is completed all the same.
        if (parked->request)
            parked->request->answer(parked->response);
        parked->complete();
        return;
    }
    // The agent's text says what the host lacks or what failed ("Invalid
    // command 'SSLEngine'", "dovecot is not running and did not start:
    // ..."); the same text is the service's status message.
    std::string why;
    // "msg" goes first and "detail" fills in when it is missing, empty or no text: {"msg": "",
    // "detail": "disk full"} gives "disk full".
    for (const char* key : {"msg", "detail"})
        if (why.empty() && answer.is_object() && answer.contains(key) && answer[key].is_string())
            why = answer[key].get<std::string>();
    // Cut before the escaping, so that an escape sequence is never split; the escaped text may
    // therefore be longer than the 2003 bytes left here.
    if (why.size() > 2000)
        why = why.substr(0, 2000) + "...";
    why = StringUtil::hexEscapeNonPrintable(why);
    const std::string refused = "The agent did not take " + what + " configuration";
    // The client reads, for example, "The agent did not take the web server's configuration: disk
    // full", or the sentence without the colon when the agent gave no reason.
    parked->error(Http::CONFLICT, why.empty() ? refused : refused + ": " + why);
}

// Recognises its changes by the "webserver" member that editWebserver puts into the parked data.
// Changes of the other services carry "service" instead, so neither kind of answer can end a
// request of the other. Which web server it was is not compared, as the task id already names one
// single change.
void Servers::answerWebConfigure(const QvcpRequest& request, const nlohmann::json& answer)
{
    answerParkedConfigure(
        request, answer, [](const nlohmann::json& data, const char*) { return data.contains("webserver"); }, nullptr,
        "the web server's");
}

void Servers::createIpGroup(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request IpGroup details (");
    const std::string sw = request.uriVar("sw");
    std::string name;
    {
        DB::Transaction tx(conn);
        Objects::IpGroup group(static_cast<unsigned long>(server->getId()), sw, body, session->getLanguage());
        group.save(conn, session);
        // Read from the saved object and kept outside the block, because the group is gone when
        // the address of the new resource is put together.
        name = group.getName();
        tx.commit();
    }
    answerCreated(request, "servers/" + server->getHostId() + "/web/" + sw + "/ipgroups/" + name);
}

void Servers::getIpGroup(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    // "ips" is the one optional part a caller can ask for; the available addresses are looked up
    // only then.
    TableQuery query(request, {"ips"}, {}, {});
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request IpGroup details (");
    Objects::IpGroup group(conn, session->getCustomerId(), static_cast<unsigned long>(server->getId()),
        request.uriVar("sw"), request.uriVar("name"), session->getLanguage());
    nlohmann::json data = group;
    data["id"] = session->encryptId(static_cast<uint32_t>(group.id));
    if (query.show("ips"))
        data["availableIps"] = group.getAvailableIps(conn, session->getCustomerId());
    answerData(request, data);
}

// Stores the change and journals the DNS records that follow from it in one transaction, then
// turns to the accounts that use the group once that is committed. The group's id and its
// ipsChanged flag are copied out or read inside the block, where the object lives.
void Servers::editIpGroup(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to edit IpGroup details (");
    const std::string sw = request.uriVar("sw");
    uint64_t groupId = 0;
    bool ipsChanged = false;
    {
        DB::Transaction tx(conn);
        Objects::IpGroup group(conn, session->getCustomerId(), static_cast<unsigned long>(server->getId()), sw,
            request.uriVar("name"), session->getLanguage());
        group.edit(body);
        group.save(conn, session);
        groupId = group.id;
        ipsChanged = group.ipsChanged;
        // Between save and commit: the flag is read after the edit has been applied and saved, and
        // a rollback takes the journal rows back together with the group. An edit that leaves the
        // addresses alone skips the DNS work.
        if (ipsChanged)
            webDnsFollows(tx, conn, Objects::Subdomain::updateDnsByIpGroup(conn, groupId));
        tx.commit();
    }
    // Runs for any edit of the group, not just a change of addresses, and pending operations are
    // looked at only if the marking reports something. It follows the commit, so an exception here
    // no longer undoes the stored group.
    if (Objects::Account::markForUpdatesByIpGroupId(conn, static_cast<unsigned long>(groupId)))
        Objects::ContractChange::checkPendingOperations(conn, server->getId(), 0, 0, 0);
    answerNoContent(request);
}

void Servers::deleteIpGroup(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to delete IpGroup (");
    DB::Transaction tx(conn);
    // Found by customer, server, web server and name together, so remove acts on a group that
    // belongs to this path.
    Objects::IpGroup group(conn, session->getCustomerId(), static_cast<unsigned long>(server->getId()),
        request.uriVar("sw"), request.uriVar("name"), session->getLanguage());
    group.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

// There is no checkedServer call here, unlike in the handlers of a single runtime: the id from the
// path goes to the list as its "server" variable, and the required right is handed to GenericList.
void Servers::listWebRuntimes(HttpRequest& request)
{
    const std::map<std::string, std::string> vars{{"server", request.uriVar("id")}};
    GenericList::get<Lists::WebRuntimes>(request, Rights::SERVER_SERVERS, vars);
}

void Servers::getWebRuntime(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request WebRuntime details (");
    Objects::WebRuntime runtime(*server, conn, *session, request.uriVar("code"));
    answerData(request, static_cast<nlohmann::json>(runtime));
}

void Servers::editWebRuntime(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request WebRuntime details (");
    DB::Transaction tx(conn);
    Objects::WebRuntime runtime(*server, conn, *session, request.uriVar("code"));
    // The order is load, edit, save, commit, all in one transaction; an exception on the way
    // leaves the stored runtime as it was.
    runtime.edit(body);
    runtime.save(conn, *session);
    tx.commit();
    answerSuccess(request);
}

void Servers::listIpAddresses(HttpRequest& request)
{
    const std::map<std::string, std::string> vars{{"server", request.uriVar("id")}};
    GenericList::get<Lists::IpAddresses>(request, Rights::SERVER_SERVERS, vars);
}

void Servers::editIpAddress(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    // Null, {} and [] are refused before a connection is taken from the pool. The content of any
    // other body is left to the address's edit.
    if (body.is_null() || body.empty())
        throw Http::exception(Http::BAD_REQUEST,
            I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to edit Ip Address details (");
    {
        DB::Transaction tx(conn);
        // Looked up on the server of the path only: another server's
        // address is not found here.
        Objects::IpAddress address(conn, server->getId(), request.uriVar("ip"), session->getLanguage());
        address.edit(body);
        address.save(conn, *session);
        // Comes after save, so that the new values are written before the records are journaled,
        // and before the commit, so that both are kept or dropped together.
        webDnsFollows(tx, conn, address.updateDns(conn));
        tx.commit();
    }
    answerNoContent(request);
}

} // namespace RestApi1
