/*
 * Answers three requests that agents relay for command-line callers: confirming a browser's
 * onboarding session, listing the zones a user may see, and passing a notice to the web clients.
 * The payload names the caller, but the server comes from the request itself, so a name counts
 * only on the host that sent it. Each handler settles who is asking before it reads caller data
 * from the database or sends anything to the message bus. Results and refusals go back as
 * ".status" answers with a "success" flag, while a payload that is no object ends the handler with
 * an exception.
 */
#include "server/Agents/Cli.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Panel/Onboarding.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/AuthSession.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace Cli {

namespace {

// Gives "en" for a payload that is no object, has no "lang" or has one that is not a string, so
// the handlers can call it before they have checked anything.
std::string languageOf(const nlohmann::json& data)
{
    if (data.is_object() && data.contains("lang") && data["lang"].is_string())
        return data["lang"].get<std::string>();
    return "en";
}

// The user the agent names: its own host's account, taken from the
// credentials of the calling process.
std::string userOf(const nlohmann::json& data)
{
    // On a value that is no object find() gives end(), so a wrong payload, a missing name and a
    // name of another type all come back as the empty string.
    auto it = data.find("username");
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sends the detail as it stands; a caller that wants it translated passes it through gettext()
// first, unlike with answer() below.
void refuse(QvcpRequest& request, const std::string& detail)
{
    request.answer(QvcpPacket(request, nlohmann::json{{"success", false}, {"detail", detail}}, ".status"));
}

// The detail is looked up in the caller's language here, so callers pass the untranslated text.
// Without one the member is left out altogether.
void answer(QvcpRequest& request, bool success, const std::string& language, const char* detail = nullptr)
{
    nlohmann::json data{{"success", success}};
    if (detail)
        data["detail"] = I18n::gettext(language, detail);
    request.answer(QvcpPacket(request, data, ".status"));
}

// The confirmation proves control of the panel's own host, so only the
// panel's own agent may bring it (over the internal socket, which only a
// root process can reach) and only for a root command line. An agent of a
// managed server is another host, whatever user it names.
bool fromLocalRoot(QvcpRequest& request, const nlohmann::json& data)
{
    // Three things must hold together: peer uid 0, a server whose host id is "localhost", and the
    // username "root". A request over a uid 0 connection that names "alice" is still turned away.
    auto& connection = request.getConnection<QvcpConnection>();
    if (connection.getPeerUid() != 0)
        return false;
    try {
        if (Objects::Server::get(request)->getHostId() != "localhost")
            return false;
    } catch (const std::exception&) {
        // A server that cannot be determined counts as not local, so a failed lookup leads to a
        // refusal and not to a confirmation.
        return false;
    }
    auto it = data.find("username");
    return it != data.end() && it->is_string() && it->get<std::string>() == "root";
}

} // namespace

void addRoutes(QvcpRouter& router)
{
    Onboarding::addRoutes(router);
    Domains::addRoutes(router);
    Notify::addRoutes(router);
}

void Onboarding::addRoutes(QvcpRouter& router)
{
    // False keeps the handler on the loop thread, so its database queries run there too and should
    // stay short.
    router.addCmd("cli.execute.onboarding", false,
        [](QvcpRequest& r, nlohmann::json& data) { handler(r, data); });
}

// Goes through payload shape, caller, onboarding mode and action, in that order. "check" only
// reports whether an unconfirmed session is waiting; "confirm" marks the session that holds the
// code and then announces it on the message bus.
void Onboarding::handler(QvcpRequest& request, const nlohmann::json& data)
{
    const std::string language = languageOf(data);
    if (!data.is_object())
        (void)data.at("data"); // the reader's type error
    // An array needs at least two elements: index 1 is the action and index 2, for "confirm", the
    // code. Index 0 is not read here.
    if (!data.contains("data") || !data["data"].is_object() || !data["data"].contains("params") ||
        (data["data"]["params"].is_array() && data["data"]["params"].size() < 2)) {
        Log::log(Log::ERR, 0, nullptr, 0, "onboarding: no or invalid parameters");
        return;
    }
    const nlohmann::json& params = data["data"]["params"];
    // Throws when params is no array or the action is no string.
    const std::string action = params.at(1).get<std::string>();

    if (!fromLocalRoot(request, data)) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "onboarding: refused a request from %s",
            request.getConnection<QvcpConnection>().getPeerUid() == 0 ? "a non-root user" : "a remote agent");
        answer(request, false, language, "Onboarding is only possible as root on the panel's own host.");
        return;
    }

    DB::Connection conn = DbPool::getConnection();
    Objects::Onboarding::checkOnboarding(conn);
    if (!Objects::Onboarding::getOnboarding()) {
        answer(request, false, language, "Not in onboarding mode.");
        return;
    }
    if (action == "check") {
        // Runs before the count, so that a session it removes is not reported as waiting.
        WebSession::purgeExpired(conn);
        // A token ending in "-OK" was confirmed already and no longer counts. A NULL token fails
        // NOT LIKE as well, so a session without a code is not counted either.
        auto st = conn.prepare("SELECT COUNT(*) AS CNT FROM SESSIONS WHERE S_USERTYPE=2 AND S_LOGINTOKEN NOT LIKE "
                               "'%-OK' AND S_FREE=0");
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row || row->uint64("CNT") == 0)
            answer(request, false, language, "no onboarding session active");
        else
            answer(request, true, language);
        return;
    }
    if (action != "confirm") {
        answer(request, false, language);
        return;
    }
    // Here the length must be exactly three; a surplus argument is refused and not ignored.
    if (params.size() != 3 || !params[2].is_string()) {
        answer(request, false, language);
        return;
    }
    const std::string code = params[2].get<std::string>();
    WebSession::purgeExpired(conn);
    uint64_t sessionId = 0;
    std::string uuidText;
    {
        // The block ends this statement before the update is prepared on the same connection, so
        // id and UUID are copied out inside it. The NOT NULL condition keeps a null text from
        // being assigned to the string.
        auto st = conn.prepare("SELECT S_ID, S_UUID FROM SESSIONS WHERE S_USERTYPE=2 AND S_FREE=0 AND S_LOGINTOKEN=:1 "
                               "AND S_UUID IS NOT NULL");
        st->bindString(code.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            answer(request, false, language, "no session found with that code");
            return;
        }
        sessionId = row->uint64("S_ID");
        uuidText = row->string("S_UUID");
    }
    UUID uuid(uuidText);
    {
        // The suffix makes a code usable once: "AB12" becomes "AB12-OK", which the lookup for
        // "AB12" no longer finds and "check" leaves out. Repeating the old token in the condition
        // keeps the update off a session whose token changed since it was read.
        auto st = conn.prepare("UPDATE SESSIONS SET S_LOGINTOKEN=S_LOGINTOKEN || '-OK' WHERE S_ID=:1 AND S_USERTYPE=2 "
                               "AND S_LOGINTOKEN=:2");
        st->bindUInt64(&sessionId);
        st->bindString(code.c_str());
        st->execute();
    }
    // Comes after the update, so an update that throws is never announced as a confirmation.
    msgBus.send(MessageBusTypes::OnboardingConfirmed, uuid, nlohmann::json());
    answer(request, true, language);
}

namespace {

// The contract whose system account (with full shell access, itself or by
// its plan) the user is on the server; 0 for none.
uint64_t shellContract(DB::Connection& conn, uint64_t serverId, const std::string& user)
{
    // The LEFT JOIN keeps contracts without a plan, for which HC_SHELLACCESS alone decides; with a
    // plan, a 2 on either side is enough. The server id belongs in the condition because the same
    // login on another server is another user. Of several matches the lowest HC_ID is taken.
    auto st = conn.prepare("SELECT HC_ID FROM ACCOUNTS, HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON "
                           "(HOSTINGCONTRACTS.HC_PLANID=HP_ID) WHERE AC_LOGIN=:1 AND AC_TYPE=0 AND AC_DELETED=0 AND "
                           "AC_SERVERID=:2 AND AC_CONTRACTID=HC_ID AND HC_DELETED=0 AND "
                           "(HC_SHELLACCESS=2 OR HP_SHELLACCESS=2) ORDER BY HC_ID");
    st->bindString(user.c_str());
    st->bindUInt64(&serverId);
    st->execute();
    DB::Row* row = st->fetchRow();
    return row ? row->uint64("HC_ID") : 0;
}

// Whether the name holds the text, letters of either case alike.
bool holds(const std::string& name, const std::string& text)
{
    // The parameter must be unsigned char: std::tolower is undefined for negative values other
    // than EOF, which bytes of a UTF-8 name can be where char is signed.
    auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::string n(name.size(), 0), t(text.size(), 0);
    std::transform(name.begin(), name.end(), n.begin(), lower);
    std::transform(text.begin(), text.end(), t.begin(), lower);
    // An empty text is found at position 0, so an empty search matches every name.
    return n.find(t) != std::string::npos;
}

// Turns a NULL column into an empty string, since building a std::string from a null pointer is
// undefined. The fallbacks from the IDN form to the plain one rely on this.
std::string text(DB::Row* row, const char* column)
{
    const char* v = row->string(column);
    return v ? v : "";
}

// The host names of a zone, the zone's own name first.
std::string hostsOf(DB::Connection& conn, uint64_t domainId, const std::string& zone)
{
    auto st = conn.prepare("SELECT SD_HOST, SD_HOST_IDN FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_INTERNAL=0 "
                           "ORDER BY SD_HOST_IDN, SD_HOST, SD_ID");
    st->bindUInt64(&domainId);
    st->execute();
    std::string out;
    while (DB::Row* row = st->fetchRow()) {
        std::string host = text(row, "SD_HOST_IDN");
        if (host.empty())
            host = text(row, "SD_HOST");
        if (!out.empty())
            out += ", ";
        out += host.empty() ? zone : host + "." + zone;
    }
    return out;
}

} // namespace

void Domains::addRoutes(QvcpRouter& router)
{
    // True runs the handler on a worker; a detailed list costs one more query for each zone.
    router.addCmd("cli.domains.get", true, [](QvcpRequest& r, nlohmann::json& data) { handler(r, data); });
}

// Settles the scope first, the whole server for root or a single contract for another user, then
// reads the zones with one query and filters them here.
void Domains::handler(QvcpRequest& request, const nlohmann::json& data)
{
    const std::string language = languageOf(data);
    if (!data.is_object())
        (void)data.at("username"); // the reader's type error
    const std::string user = userOf(data);
    if (user.empty()) {
        refuse(request, "username missing");
        return;
    }
    const auto searchIt = data.find("search");
    // The mere presence of "search" selects the five-column list. An empty search therefore gives
    // the details of all zones in scope.
    const bool details = searchIt != data.end();
    if (details && !searchIt->is_string()) {
        refuse(request, I18n::gettext(language, "malformed payload received"));
        return;
    }
    uint64_t serverId = Objects::Server::get(request)->getId();

    DB::Connection conn = DbPool::getConnection();
    uint64_t contractId = 0;
    if (user != "root") {
        contractId = shellContract(conn, serverId, user);
        if (contractId == 0) {
            // The name comes from the request, so it is cut to 64 bytes and its non-printable
            // characters are escaped before it reaches the log.
            Log::log(Log::INFO, AuthSession::LOG_AUTH, nullptr, 0,
                "CLI access denied (unknown shell user '" + StringUtil::hexEscapeNonPrintable(user.substr(0, 64)) +
                    "')");
            refuse(request, "Invalid Shell user");
            return;
        }
    }
    std::string sql = "SELECT D_ID, D_NAME, D_NAME_IDN, D_ENABLED, HC_NAME FROM HOSTINGCONTRACTS, DOMAINS WHERE "
                      "D_CONTRACTID=HC_ID AND HC_DELETED=0 AND ";
    // Zero can only mean root at this point, because other users without a contract were refused
    // above. Both conditions use the one placeholder, which is bound to the matching id below.
    sql += contractId ? "HC_ID=:1" : "HC_SERVERID=:1";
    // The search is read here, not by LIKE: its wildcards are characters
    // of a name like any other.
    const std::string search = details ? searchIt->get<std::string>() : std::string();
    sql += " ORDER BY D_NAME_IDN, D_NAME, D_ID";

    struct Zone {
        uint64_t id;
        std::string name, punycode, contract;
        bool enabled;
    };
    // The zones are collected first and their hosts looked up later, so that this statement has
    // ended before hostsOf() prepares its own on the same connection.
    std::vector<Zone> zones;
    {
        auto st = conn.prepare(sql.c_str());
        uint64_t scope = contractId ? contractId : serverId;
        st->bindUInt64(&scope);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            Zone z{row->uint64("D_ID"), text(row, "D_NAME_IDN"), text(row, "D_NAME"), text(row, "HC_NAME"),
                row->uint64("D_ENABLED") != 0};
            if (z.name.empty())
                z.name = z.punycode;
            // Either form of the name may match, whichever one the user typed.
            if (details && !holds(z.name, search) && !holds(z.punycode, search))
                continue;
            zones.push_back(std::move(z));
        }
    }
    nlohmann::json items = nlohmann::json::array();
    for (const Zone& z : zones) {
        if (!details) {
            // As items is an array, the pair is appended as a row of two strings and not as a key
            // with its value.
            items.push_back({z.name, z.contract});
            continue;
        }
        items.push_back({z.name, z.punycode, z.contract, z.enabled ? "yes" : "no", hostsOf(conn, z.id, z.name)});
    }
    // The column titles must keep the order in which the rows above are filled.
    nlohmann::json header = details ? nlohmann::json{"domain", "punycode", "account", "enabled", "hosts"}
                                    : nlohmann::json{"domain", "account"};
    request.answer(QvcpPacket(request, nlohmann::json{{"success", true}, {"header", header}, {"items", items}},
        ".status"));
}

void Notify::addRoutes(QvcpRouter& router)
{
    router.addCmd("cli.notify", false, [](QvcpRequest& r, nlohmann::json& data) { handler(r, data); });
}

void Notify::handler(QvcpRequest& request, const nlohmann::json& data)
{
    const std::string language = languageOf(data);
    if (!data.is_object())
        (void)data.at("username"); // the reader's type error
    // Only the host's administrator may speak to the web clients.
    if (userOf(data) != "root") {
        refuse(request, "Request 'notify' not allowed for unprivileged users!");
        return;
    }
    // Taken from the request's server and not from the payload; it tells receivers which host's
    // root is speaking.
    const std::string hostId = Objects::Server::get(request)->getHostId();
    const nlohmann::json* message = nullptr;
    if (data.contains("data") && data["data"].is_object() && data["data"].contains("msg") &&
        data["data"]["msg"].is_string() && !data["data"]["msg"].get_ref<const std::string&>().empty())
        message = &data["data"]["msg"];
    if (!message) {
        refuse(request, I18n::gettext(language, "The notice has no text."));
        return;
    }
    const std::string& msg = message->get_ref<const std::string&>();
    // The reader made sure of UTF-8: a character is a byte that does not
    // continue one.
    size_t characters = 0;
    // In "né", the bytes 6E C3 A9, the last one masks to 0x80 and is skipped, which gives 2
    // characters.
    for (unsigned char c : msg)
        characters += (c & 0xC0) != 0x80;
    if (characters > kMaxLength) {
        // The translated text serves as the format, so each translation must keep the single %zu.
        refuse(request,
            StringUtil::sprintf(I18n::gettext(language, "The notice is longer than %zu characters."), kMaxLength));
        return;
    }
    msgBus.send(MessageBusTypes::CliNotice, UUID(), nlohmann::json{{"hostId", hostId}, {"msg", msg}});
    // Reports only that the notice went to the bus; nothing here waits for a client to receive it.
    request.answer(
        QvcpPacket(request, nlohmann::json{{"success", true}, {"data", "notified all clients!"}}, ".status"));
}

} // namespace Cli
