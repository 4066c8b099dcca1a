#include "agent/handlers/DnsHandler.h"

#include "common/Lua/QvLua.h"
#include "agent/handlers/support/HandlerUtils.h"

#include "libnsupdate/NsUpdate.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

using nlohmann::json;

namespace {

// The name server of this host: port 53 on loopback, unless QV_LUA_PORTS
// moves 53 as it does for the Lua scripts that configure the same server.
NsUpdate::Server dnsHandlerServer()
{
    NsUpdate::Server s;
    if (const char* ports = std::getenv("QV_LUA_PORTS")) {
        const std::string map = ports;
        size_t at = 0;
        while (at < map.size()) {
            size_t end = map.find(',', at);
            if (end == std::string::npos)
                end = map.size();
            const std::string item = map.substr(at, end - at);
            if (item.rfind("53=", 0) == 0) {
                const long port = std::strtol(item.c_str() + 3, nullptr, 10);
                if (port > 0 && port < 65536)
                    s.port = static_cast<uint16_t>(port);
            }
            at = end + 1;
        }
    }
    return s;
}

int dnsHandlerTtl(const json& entry, int fallback)
{
    if (entry.is_object() && entry.contains("ttl"))
        return entry["ttl"].get<int32_t>();
    return fallback;
}

std::string dnsHandlerNumber(const json& entry, const char* key)
{
    return std::to_string(entry.at(key).get<int64_t>());
}

const std::string& dnsHandlerText(const json& entry, const char* key)
{
    return entry.at(key).get_ref<const std::string&>();
}

// Two names of record data that name the same host: a final dot and the
// case do not count. Compared as texts, a panel name written with its dot
// would be added and then deleted as "another" record in one update, and
// the owner would lose that name server.
bool dnsHandlerSameName(std::string a, std::string b)
{
    for (std::string* s : {&a, &b}) {
        if (!s->empty() && s->back() == '.')
            s->pop_back();
        for (char& c : *s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return a == b;
}

} // namespace

void DnsHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.dns.update", true, [](QvcpRequest& request, json& data) { dnsUpdate(request, data); });
}

std::string DnsHandler::txtPieces(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c;
    }
    std::string out;
    size_t at = 0;
    do {
        size_t len = std::min<size_t>(255, escaped.size() - at);
        // Every backslash of the escaped text opens a pair; a piece never
        // ends between the two.
        if (at + len < escaped.size()) {
            for (size_t i = at; i < at + len; i += escaped[i] == '\\' ? 2 : 1) {
                if (escaped[i] == '\\' && i == at + len - 1) {
                    len -= 1;
                    break;
                }
            }
        }
        if (!out.empty())
            out += ' ';
        out += '"' + escaped.substr(at, len) + '"';
        at += len;
    } while (at < escaped.size());
    return out;
}

void DnsHandler::addSimpleRecords(NsUpdate& update, int ttl, rrTypes type, const json& entries)
{
    auto one = [&](const json& v) {
        if (v.is_string()) {
            update.addRR(type, static_cast<uint32_t>(ttl), v.get<std::string>());
        } else if (v.is_object()) {
            const std::string data = v.contains("data") ? v["data"].get<std::string>() : std::string();
            update.addRR(type, static_cast<uint32_t>(dnsHandlerTtl(v, ttl)), data);
        } else {
            Log::log(Log::ERR, 0, nullptr, 0, "Unsupported JSON type in DNS update");
        }
    };
    if (entries.is_null())
        return;
    if (entries.is_array() || entries.is_object()) {
        for (const auto& v : entries)
            one(v);
    } else {
        one(entries);
    }
}

bool DnsHandler::updateSubdomain(const json& data)
{
    std::vector<unsigned char> secretBytes;
    Base64::decode(data.at("key").get<std::string>(), secretBytes);
    const std::string secret(secretBytes.begin(), secretBytes.end());
    const std::string zone = data.at("zone").get<std::string>();
    const std::string host = data.at("host").get<std::string>();
    const int ttl = data.contains("ttl") ? data["ttl"].get<int32_t>() : 3600;
    // The key's own HMAC, as the panel wrote it into the name server's key
    // list; panels that send none made md5 keys.
    std::string_view algorithm = NsUpdate::Algos::HMAC_MD5;
    if (data.contains("algorithm")) {
        const TsigKey::Algorithm* a = TsigKey::byName(data["algorithm"].get<std::string>());
        if (!a)
            throw std::invalid_argument("unknown TSIG algorithm");
        algorithm = a->name;
    }
    NsUpdate update(zone, host, dnsHandlerServer());
    static const std::string keyName = "Quintovale";
    if (!data.contains("data")) {
        update.remove(algorithm, keyName, secret);
        return true;
    }
    const json& sets = data["data"];
    if (sets.is_object()) {
        // The record data of each list entry, by the type's fields.
        auto joined = [](const json& e, std::initializer_list<const char*> numbers) {
            std::string out;
            for (const char* n : numbers)
                out += dnsHandlerNumber(e, n) + " ";
            return out;
        };
        auto perEntry = [&](const char* key, rrTypes type, auto build) {
            if (!sets.contains(key))
                return;
            update.delRR(type, "");
            const json& list = sets[key];
            if (list.is_null())
                return;
            for (const auto& e : list)
                update.addRR(type, static_cast<uint32_t>(dnsHandlerTtl(e, ttl)), build(e));
        };
        auto single = [&](const char* key, rrTypes type) {
            if (!sets.contains(key))
                return;
            update.delRR(type, "");
            const json& e = sets[key];
            if (e.is_null())
                return;
            update.addRR(type, static_cast<uint32_t>(dnsHandlerTtl(e, ttl)), dnsHandlerText(e, "data"));
        };
        auto simple = [&](const char* key, rrTypes type) {
            if (!sets.contains(key))
                return;
            update.delRR(type, "");
            addSimpleRecords(update, ttl, type, sets[key]);
        };
        simple("a", RR_A);
        simple("aaaa", RR_AAAA);
        perEntry("mx", RR_MX, [&](const json& e) { return joined(e, {"prio"}) + dnsHandlerText(e, "data"); });
        if (sets.contains("dnskey")) {
            // Only the removal of what an earlier signing left: the keys of a
            // signed zone reach named as key files, and named publishes them.
            if (!sets["dnskey"].is_null())
                throw std::runtime_error("DNSKEY records are published by the name server from its key files");
            update.delRR(RR_DNSKEY, "");
        }
        single("nsec3param", RR_NSEC3PARAM);
        perEntry("tlsa", RR_TLSA,
            [&](const json& e) { return joined(e, {"usage", "selector", "matchtype"}) + dnsHandlerText(e, "data"); });
        perEntry("txt", RR_TXT, [&](const json& e) { return txtPieces(dnsHandlerText(e, "data")); });
        single("cname", RR_CNAME);
        perEntry("caa", RR_CAA, [&](const json& e) {
            // The value between quotes with its quotes and backslashes
            // escaped: bare, "a\b" would reach the name server as "ab".
            std::string value = "\"";
            for (char c : dnsHandlerText(e, "data")) {
                if (c == '\\' || c == '"')
                    value += '\\';
                value += c;
            }
            return dnsHandlerNumber(e, "flag") + " " + dnsHandlerText(e, "property") + " " + value + "\"";
        });
        perEntry("srv", RR_SRV,
            [&](const json& e) { return joined(e, {"prio", "weight", "port"}) + dnsHandlerText(e, "data"); });
        perEntry("sshfp", RR_SSHFP,
            [&](const json& e) { return joined(e, {"algorithm", "type"}) + dnsHandlerText(e, "data"); });
        if (sets.contains("ns")) {
            // The NS set is compared with the server's: a name server that
            // stays is never deleted, so the owner is never without one.
            json wanted = sets["ns"];
            std::vector<NsUpdate::RR> current = update.query(RR_NS, "");
            std::vector<NsUpdate::RR> left;
            for (const auto& rr : current) {
                bool found = false;
                json keep = json::array();
                for (const auto& w : wanted) {
                    if (dnsHandlerSameName(dnsHandlerText(w, "data"), rr.data))
                        found = true;
                    else
                        keep.push_back(w);
                }
                if (found)
                    wanted = keep;
                else
                    left.push_back(rr);
            }
            if (!wanted.is_null() && !wanted.empty())
                addSimpleRecords(update, ttl, RR_NS, wanted);
            for (const auto& rr : left)
                update.delRR(RR_NS, rr.data);
        }
        simple("ptr", RR_PTR);
    }
    update.send(algorithm, keyName, secret);
    return true;
}

void DnsHandler::dnsUpdate(QvcpRequest& request, json& data)
{
    std::string cmd;
    if (data.is_object() && data.contains("cmd"))
        cmd = data["cmd"].get<std::string>();
    json answer = json::object();
    // The members each command takes are declared with the zone commands'
    // reader (bind.lua's members).
    if (data.is_object() && data.contains("id"))
        answer["id"] = data["id"];
    if (cmd == "updateSubdomain") {
        try {
            answer["status"] = updateSubdomain(data);
        } catch (const std::runtime_error& e) {
            answer["status"] = false;
            answer["detail"] = e.what();
            // The panel keeps only the status: the name server's own refusal
            // is otherwise lost, and with it why a host never got served.
            // The names as the panel sent them, which may be what was
            // refused: bounded, and no control character splits the line.
            const auto text = [&](const char* key) {
                const std::string v =
                    data.contains(key) && data[key].is_string() ? data[key].get<std::string>() : "?";
                return StringUtil::hexEscapeNonPrintable(v.substr(0, 253));
            };
            Log::log(Log::ERR, 0, nullptr, 0,
                "DNS update of host \"" + text("host") + "\" in zone \"" + text("zone") +
                    "\" failed: " + StringUtil::hexEscapeNonPrintable(e.what()));
        }
        HandlerUtils::answerPanel(request, answer);
        return;
    }
    if (data.is_object() && data.contains("logposMax"))
        answer["logposMax"] = data["logposMax"];
    QvLua::State& lua = HandlerUtils::workerLua();
    HandlerUtils::execLua(answer, "QV.dns.update()", lua, lua["QV"]["dns"]["update"], {HandlerUtils::LuaArg::json(data)});
    HandlerUtils::answerPanel(request, answer);
}
