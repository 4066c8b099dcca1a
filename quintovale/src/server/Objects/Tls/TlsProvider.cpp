#include "server/Objects/Tls/TlsProvider.h"

#include "server/Certwright.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Process.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

using nlohmann::json;

const char* const kProviderBad = "Invalid input";
const char* const kText255 = "(*UTF8)(?s)^(?=.{1,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText64 = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kWebsite =
    "(*UTF8)(?is)(?=^.{0,255}$)^(https?://[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:["
    "0-9A-Za-z]|-){0,61}[0-9A-Za-z])?)*(:([1-9]|[1-8][0-9]|9[0-9]|[1-8][0-9]{2}|9[0-8][0-9]|99[0-9]|[1-8][0-9]{3}|9["
    "0-8][0-9]{2}|99[0-8][0-9]|999[0-9]|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]))?"
    "(/[^\\p{Cc}]*)?)"
    "?$";
// A rule the framework knows (so the key is not "Unexpected input") but
// neither reads, writes nor shows: the configuration, taken whole.
constexpr uint8_t kTypeWhole = 2;
constexpr double kRegisterTimeout = 15.0;

} // namespace

void TlsProvider::declare()
{
    _rules = {
        {"autoRegister", TYPE_BOOL, "SP_AUTOREGISTER", 0, kProviderBad, &_autoRegister, &TlsProvider::autoRegister,
         FormCheck::none(), {}},
        {"configuration", kTypeWhole, nullptr, 0, kProviderBad, nullptr, {}, FormCheck::none(), {}},
        {"description", TYPE_STRING, "SP_DESCRIPTION", FLAG_REQUIRED, kProviderBad, &_description, &TlsProvider::description,
         FormCheck::regex(kText255), {}},
        {"enabled", TYPE_BOOL, "SP_ENABLED", 0, kProviderBad, &_enabled, &TlsProvider::enabled, FormCheck::none(), {}},
        {"freeDV", TYPE_BOOL, "SP_FREE_DV", 0, kProviderBad, &_freeDV, &TlsProvider::freeDV, FormCheck::none(), {}},
        {"ari", TYPE_BOOL, "SP_ARI", 0, kProviderBad, &_ari, &TlsProvider::ari, FormCheck::none(), {}},
        {"logo", TYPE_STRING, "SP_LOGO", FLAG_REQUIRED, kProviderBad, &_logo, &TlsProvider::logo, FormCheck::regex(kText64),
         {}},
        {"logoDark", TYPE_STRING, "SP_LOGO_DARK", 0, kProviderBad, &_logoDark, &TlsProvider::logoDark,
         FormCheck::regex(kText64), {}},
        {"name", TYPE_STRING, "SP_NAME", FLAG_REQUIRED, kProviderBad, &_name, &TlsProvider::name, FormCheck::regex(kText64),
         {}},
        {"priority", TYPE_UINT, "SP_PRIO", FLAG_REQUIRED, kProviderBad, &_priority, &TlsProvider::priority,
         FormCheck::urange(0, 100), {}},
        {"website", TYPE_STRING, "SP_WEBSITE", FLAG_REQUIRED, kProviderBad, &_website, &TlsProvider::website,
         FormCheck::regex(kWebsite), {}},
    };
}

bool TlsProvider::flag(const char* field, bool& member, bool v)
{
    if (v != member || markAllModified) {
        member = v;
        setModified(field);
    }
    return true;
}

bool TlsProvider::priority(unsigned long v)
{
    if (v > 100) {
        setError("priority", std::vector<const char*>{}, tr(kProviderBad));
        return false;
    }
    if (v != _priority || markAllModified) {
        _priority = v;
        setModified("priority");
    }
    return true;
}

TlsProvider::TlsProvider(std::string module, const json& entry) : DbObject(_rules, "en"), _module(std::move(module))
{
    declare();
    fromJson(entry);
    if (entry.is_object() && entry.contains("configuration"))
        _configuration = entry["configuration"];
}

TlsProvider::TlsProvider(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

TlsProvider::TlsProvider(DB::Connection& db, const std::string& providerName, std::string language)
    : DbObject(_rules, language)
{
    declare();
    auto s = db.prepare("SELECT * FROM SSLPROVIDERS WHERE SP_NAME=:1");
    s->bindString(providerName.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(language, "TlsProvider", providerName);
    load(row);
}

TlsProvider::TlsProvider(DB::Row* row, std::string language) : DbObject(_rules, language)
{
    declare();
    load(row);
}

void TlsProvider::load(DB::Row* row)
{
    _id = row->uint64("SP_ID");
    setValues(row, "");
    if (!row->isNull("SP_CONFIG"))
        _configuration = json::parse(row->string("SP_CONFIG"));
    if (!row->isNull("SP_CACHE"))
        _cache = json::parse(row->string("SP_CACHE"));
    if (!row->isNull("SP_CFG_NEWACCOUNT"))
        _newAccount = json::parse(row->string("SP_CFG_NEWACCOUNT"));
    if (!row->isNull("SP_MODULE"))
        _module = row->string("SP_MODULE");
}

std::list<TlsProvider> TlsProvider::getList(DB::Connection& db, const UserInfo& user)
{
    auto s = db.prepare(
        "SELECT * FROM SSLPROVIDERS WHERE SP_ENABLED=1 AND SP_CONFIG_TS IS NOT NULL ORDER BY SP_PRIO, SP_NAME");
    s->execute();
    std::list<TlsProvider> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, user.getLanguage());
    return out;
}

void TlsProvider::save(DB::Connection& db, EventLoop& loop, const Date& fileTime)
{
    {
        auto s =
            db.prepare("SELECT SP_ID, SP_CONFIG, SP_CACHE, SP_MODULE, SP_CONFIG_TS FROM SSLPROVIDERS WHERE SP_NAME=:1");
        s->bindString(_name.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            const std::string stored = row->isNull("SP_MODULE") ? "" : row->string("SP_MODULE");
            if (stored != _module && stored != "ssl-letsencrypt" && _module != "vevi")
                throw std::runtime_error("TLS provider '" + _name + "' already registered with another module (" +
                                         stored + ")");
            _id = row->uint64("SP_ID");
            if (!row->isNull("SP_CACHE"))
                _cache = json::parse(row->string("SP_CACHE"));
            if (!row->isNull("SP_CONFIG_TS") && !fileTime.empty() && !(fileTime > Date(row->datetime("SP_CONFIG_TS"))))
                return;
        }
    }

    json request = {{"configuration", Certwright::budgeted(_configuration, kRegisterTimeout)}};
    if (!Certwright::emptyJson(_cache))
        request["cache"] = _cache;
    const std::string path = Certwright::modulePath(_module);
    std::string out, err;
    try {
        const int code = Process::runCommand(loop, path, {"register"}, kRegisterTimeout, out, Certwright::compactJson(request), &err);
        if (!err.empty())
            Log::log(Log::WARNING, 0, nullptr, 0, path + ": error output: " + Certwright::redactForLog(err));
        if (!out.empty() && Log::wants(Log::DEBUG, 0))
            Log::log(Log::DEBUG, 0, nullptr, 0, path + ": output: " + Certwright::redactForLog(out));
        if (code != 0)
            throw std::runtime_error(path + ": returned with exit code " + std::to_string(code));
        const json answer = json::parse(out);
        if (answer.is_object() && answer.contains("success") && answer["success"].is_boolean() &&
            answer["success"].get<bool>()) {
            if (answer.contains("cache"))
                _cache = answer["cache"];
            if (answer.contains("inputs") && answer["inputs"].is_object() && answer["inputs"].contains("newAccount"))
                _newAccount = answer["inputs"]["newAccount"];
        } else {
            std::string text = path + ": call not successful.";
            if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string())
                text += " (" + answer["detail"].get<std::string>().substr(0, 500) + ")";
            throw std::runtime_error(text);
        }
    } catch (const json::exception&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Error while registering " + _name + ": " + e.what());
    }

    ExtraValues extra;
    extra["SP_CONFIG"] = Certwright::compactJson(_configuration);
    extra["SP_CACHE"] = Certwright::compactJson(_cache);
    extra["SP_CFG_NEWACCOUNT"] = Certwright::compactJson(_newAccount);
    extra["SP_CONFIG_TS"] = fileTime;
    if (_id == 0) {
        extra["SP_MODULE"] = _module;
        // Every rule column is written; an absent dark logo as empty text.
        if (_logoDark.empty())
            extra["SP_LOGO_DARK"] = std::string();
        _id = addRecord(db, "SSLPROVIDERS", extra, true, false);
        Log::log(Log::INFO, 0, nullptr, 0, "registered new TLS provider: " + _name);
    } else {
        updateRecord(db, "SSLPROVIDERS", "SP_ID", _id, extra, false);
    }
}

TlsProvider::operator json() const
{
    json out = toJson(_rules, {});
    if (!Certwright::emptyJson(_newAccount))
        out["inputs"] = {{"newAccount", _newAccount}};
    if (_configuration.is_object() && _configuration.contains("authorization"))
        out["authorization"] = _configuration["authorization"];
    return out;
}

} // namespace Objects
