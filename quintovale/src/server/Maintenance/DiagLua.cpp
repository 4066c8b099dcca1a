// The Lua section of the diagnostics report: what the service modules'
// detect functions find on this host, printed without a running agent.

#include "server/Maintenance/Diag.h"

#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"

#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <iostream>

using nlohmann::json;

namespace {

// A detect result's entries: an object's values by ascending key, an
// array's elements in order, nothing for null, any other value alone.
std::vector<json> entries(const json& result)
{
    // Brings the shapes a detect function may return to one list, so the callers need a single
    // loop. A lone value is kept as an entry on purpose: a result of false reaches serverLines()
    // and is reported as "expected table, got boolean" instead of vanishing.
    std::vector<json> out;
    if (result.is_null())
        return out;
    // Iterating over a JSON object yields its values and drops the keys.
    if (result.is_object() || result.is_array()) {
        for (const auto& v : result)
            out.push_back(v);
        return out;
    }
    out.push_back(result);
    return out;
}

// Throws if the key is missing or its value is not a string. The checks rely on this: they read
// required members without testing, and their handlers log the exception.
std::string str(const json& entry, const char* key)
{
    return entry.at(key).get<std::string>();
}

// One server entry's common lines; false (and the error line) for an entry
// that is no object.
bool serverLines(const json& entry, const char* label)
{
    // A bad entry is reported and skipped, and the loop in serverCheck() goes on; a missing member
    // in a proper entry throws and ends the check.
    if (!entry.is_object()) {
        std::cerr << "ERROR: expected table, got " << entry.type_name() << std::endl;
        return false;
    }
    // The label brings the closing quote of the type with it, as in "' FTP server", so a label
    // without one leaves the quote open.
    std::cout << " - Found '" << str(entry, "type") << label << std::endl;
    std::cout << "   Version: '" << str(entry, "binversion") << "'" << std::endl;
    std::cout << "   Package version: '" << str(entry, "pkgversion") << "'" << std::endl;
    return true;
}

void logError(const std::exception& e)
{
    // The message is passed as an argument, not as the format, so percent signs in it are printed
    // as they are.
    Log::logf(Log::ERR, 0, nullptr, 0, "Error: %s", e.what());
}

// A server check: its header, then each entry with the check's own lines.
// Any failure ends this check only.
template <class Extra>
void serverCheck(QvLua::State& state, const char* module, const char* header, const char* label, Extra&& extra)
{
    try {
        std::cout << header << std::endl;
        // Converted to JSON in one go, so the entries no longer depend on the Lua state while they
        // are printed.
        const json result = state["QV"][module]["detect"].call<json>();
        for (const auto& entry : entries(result))
            if (serverLines(entry, label))
                extra(entry);
    } catch (const std::exception& e) {
        logError(e);
    }
}

// For modules whose detect function describes one service instead of a list. Any result that is no
// object, null included, counts as not found and is no error.
void singleService(QvLua::State& state, const char* module, const char* name)
{
    try {
        const json result = state["QV"][module]["detect"].call<json>();
        if (!result.is_object()) {
            std::cout << " - " << name << ": NOT FOUND" << std::endl;
            return;
        }
        std::cout << " - found " << name << " (package version: '" << str(result, "pkgversion") << "')" << std::endl;
        std::cout << "   configured: " << (result.at("configured").get<bool>() ? "yes" : "no") << std::endl;
    } catch (const std::exception& e) {
        logError(e);
    }
}

} // namespace

bool Diag::lua()
{
    // The web check runs first and is the one that passes Lua errors on, so such an error skips
    // all the checks after it; the other checks handle their failures themselves and the next one
    // follows.
    std::cout << "Running Lua diagnostics..." << std::endl;
    try {
        QvLua::State state;
        // The state knows the script directory (QV_LUA_PATH, else the
        // installed one); the report loads the agent's own main script.
        state.doFile(state["QV"]["quintovale"]["lua_path"].to<std::string>() + "/quintovale.lua");
        // The labels are padded to line up and end in an opening quote, which the loop closes
        // after the value.
        static const std::pair<const char*, const char*> kDistribution[] = {
            {"       Distribution name: '", "name"},
            {"   Distribution codename: '", "codename"},
            {"     Distribution family: '", "family"},
            {"    Distribution version: '", "version"},
            {"Distribution description: '", "description"},
        };
        for (const auto& [label, member] : kDistribution)
            std::cout << label << state["QV"]["distribution"][member].to<std::string>() << "'" << std::endl;
        luaWeb(state);
        luaFtp(state);
        luaSmtp(state);
        luaSpamassassin(state);
        luaDkim(state);
        luaPopImap(state);
        luaDb(state);
        luaDns(state);
    } catch (const QvLua::exception& e) {
        // Handled apart from other exceptions because it also carries the Lua traceback, which is
        // logged as a second entry.
        Log::logf(Log::ERR, 0, nullptr, 0, "LUA Error: %s", e.what());
        Log::log(Log::ERR, 0, nullptr, 0, ("LUA Stack: " + e.traceback).c_str());
        return false;
    } catch (const std::exception& e) {
        logError(e);
        return false;
    }
    // The state was destroyed at the end of the try block, so these cleanups run when no Lua state
    // of this function is left.
    lua_qv_qvs_lib_cleanup();
    lua_qv_mutexlib_cleanup();
    return true;
}

void Diag::luaWeb(QvLua::State& state)
{
    // A Lua error here (the web module missing or failing) cuts the whole
    // Lua section short; a result of the wrong shape ends this check only.
    try {
        std::cout << "Checking for web server software:" << std::endl;
        // Does not go through serverCheck(), which would swallow the Lua error that has to reach
        // lua(), and which has no place for the PHP lines after the entries.
        const json result = state["QV"]["web"]["detect"].call<json>();
        for (const auto& entry : entries(result)) {
            std::cout << " - Found '" << str(entry, "type") << "' web server" << std::endl;
            std::cout << "   Version: '" << str(entry, "binversion") << "'" << std::endl;
            std::cout << "   Package version: '" << str(entry, "pkgversion") << "'" << std::endl;
            // The module list is optional: if it is missing or no array, the line is left out and
            // the entry still counts.
            if (auto m = entry.find("modules"); m != entry.end() && m->is_array()) {
                std::cout << "   Modules:";
                for (const auto& name : *m)
                    std::cout << " " << name.get<std::string>();
                std::cout << std::endl;
            }
        }
        // Comes from the QVS table, not from the detect result, so PHP versions are listed even if
        // no web server was found.
        const json runtimes = state["QVS"]["web"]["phpVersions"].to<json>();
        if (!runtimes.is_null() && !runtimes.empty()) {
            for (const auto& php : entries(runtimes)) {
                // The version with priority 0 is marked as the default.
                std::cout << " - PHP " << str(php, "version") << " "
                          << (php.at("prio").get<long long>() == 0 ? "[DEFAULT] " : "") << "(code='"
                          << str(php, "code") << "'";
                // The date may be absent or null; both mean that no end of life is shown.
                if (auto eol = php.find("eol-date"); eol != php.end() && !eol->is_null())
                    std::cout << ", eol='" << eol->get<std::string>() << "'";
                std::cout << ")" << std::endl;
                // A bit mask, so one version can print both blocks: 3 shows CGI/FastCGI and FPM, 2
                // only FPM. The "fpm" object is required only if its bit is set, and "bin" only
                // with bit 1.
                const long long api = php.at("api").get<long long>();
                if (api & 1)
                    std::cout << "   CGI/FastCGI: " << str(php, "bin") << std::endl;
                if (api & 2) {
                    std::cout << "   FPM: " << str(php.at("fpm"), "bin") << std::endl;
                    std::cout << "        pool config: " << str(php.at("fpm"), "pool") << std::endl;
                }
                if (php.contains("ini"))
                    std::cout << "   default php.ini: " << str(php, "ini") << std::endl;
            }
        }
        // Tested as JSON first, because an unset value is null and has no text to convert.
        if (!state["QV"]["web"]["PHPCLI"].to<json>().is_null())
            std::cout << " - default PHP CLI: " << state["QV"]["web"]["PHPCLI"].to<std::string>() << std::endl;
    } catch (const QvLua::exception&) {
        // Has to stand before the general handler, which would otherwise log the error here and
        // let the remaining checks run.
        throw;
    } catch (const std::exception& e) {
        logError(e);
    }
}

void Diag::luaFtp(QvLua::State& state)
{
    serverCheck(state, "ftp", "Checking for FTP server software:", "' FTP server", [](const json&) {});
}

void Diag::luaSmtp(QvLua::State& state)
{
    serverCheck(state, "smtp", "Checking for SMTP server software:", "' SMTP server", [](const json& e) {
        // "dane" is required, and a missing one ends the check after the common lines are out; the
        // two filters below may be absent and then show as NOT FOUND.
        std::cout << "   DANE/TLSA support: '" << (e.at("dane").get<bool>() ? "yes" : "no") << "'" << std::endl;
        std::cout << "   ClamAV: '" << (e.contains("clamav") ? str(e, "clamav") : "NOT FOUND") << "'" << std::endl;
        std::cout << "   Postgrey: '" << (e.contains("postgrey") ? str(e, "postgrey") : "NOT FOUND") << "'"
                  << std::endl;
    });
}

void Diag::luaSpamassassin(QvLua::State& state)
{
    singleService(state, "spamassassin", "SpamAssassin");
}

void Diag::luaDkim(QvLua::State& state)
{
    singleService(state, "dkim", "OpenDKIM");
}

void Diag::luaPopImap(QvLua::State& state)
{
    serverCheck(state, "popimap", "Checking for POP/IMAP server software:", "' POP/IMAP server", [](const json&) {});
}

void Diag::luaDb(QvLua::State& state)
{
    serverCheck(state, "db", "Checking for database server software:", "' database server", [](const json&) {});
}

void Diag::luaDns(QvLua::State& state)
{
    serverCheck(state, "dns", "Checking for DNS server software:", "' DNS server", [](const json& e) {
        // Only the lowest bit of the features is looked at: 3 prints yes, 2 prints no.
        std::cout << "   DNSSEC support: " << ((e.at("features").get<long long>() & 1) ? "yes" : "no") << std::endl;
    });
}
