#include "server/Certwright.h"

#include "server/Objects/Tls/TlsProvider.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <glob.h>
#include <iterator>
#include <list>
#include <sstream>
#include <stdexcept>

namespace {

using nlohmann::json;

// Set by the tests; empty: from the configuration.
std::string g_moduleDirectory;

bool secretKey(const std::string& key)
{
    return key == "account" || key == "key" || key == "privateKey" || key == "eab-hmac";
}

// Provider files are small; one larger than this is not one.
constexpr std::streamsize kMaxProviderFile = 1 << 20;

} // namespace

void Certwright::setModuleDirectory(std::string directory)
{
    g_moduleDirectory = std::move(directory);
}

std::string Certwright::moduleDirectory()
{
    if (!g_moduleDirectory.empty())
        return g_moduleDirectory;
    // A program that loaded no configuration (or one without these items)
    // has the installation's directory.
    auto setting = [](const char* key) {
        const std::list<std::string> values = cfg->getStringList(key);
        return values.empty() ? std::string() : values.front();
    };
    // Joined, not resolved: a directory that is missing is the run's
    // failure to start, which names the path.
    const std::string base = setting("base_path");
    auto absolute = [&base](const std::string& p) { return p[0] == '/' || base.empty() ? p : base + "/" + p; };
    const std::string own = setting("tls_module_path");
    if (!own.empty())
        return absolute(own);
    const std::string libexec = setting("libexec_path");
    return (libexec.empty() ? std::string("/usr/lib/quintovale") : absolute(libexec)) + "/tls";
}

std::string Certwright::modulePath(const std::string& module)
{
    const std::string name = module == "ssl-letsencrypt" ? "vevi" : module;
    bool ok = !name.empty() && name.size() <= 64 && name.find("..") == std::string::npos;
    for (char c : name)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
    if (!ok)
        throw std::runtime_error("Invalid TLS module name");
    return moduleDirectory() + "/certwright." + name;
}

int Certwright::timeBudget(double limitSeconds)
{
    return std::max(1, static_cast<int>(limitSeconds * 2 / 3));
}

json Certwright::budgeted(const json& configuration, double limitSeconds)
{
    if (!configuration.is_object() && !configuration.is_null())
        return configuration;
    json out = configuration.is_null() ? json::object() : configuration;
    const int budget = timeBudget(limitSeconds);
    auto own = out.find("timeBudget");
    if (own == out.end() || !own->is_number_integer() || own->get<int64_t>() < 1 || own->get<int64_t>() > budget)
        out["timeBudget"] = budget;
    return out;
}

std::string Certwright::compactJson(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Certwright::emptyJson(const json& value)
{
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

json Certwright::redact(const json& value)
{
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = secretKey(it.key()) ? json("(redacted)") : redact(it.value());
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value)
            out.push_back(redact(element));
        return out;
    }
    return value;
}

std::string Certwright::redactForLog(const std::string& text)
{
    try {
        return redact(json::parse(text)).dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 4000);
    } catch (const json::exception&) {
    }
    // Free text (a module's error output): cut short, and no PEM block of
    // a key survives into the log.
    std::string out = text.substr(0, 2000);
    for (size_t begin; (begin = out.find("-----BEGIN")) != std::string::npos;) {
        size_t end = out.find("-----END", begin);
        end = end == std::string::npos ? out.size() : out.find("-----", end + 8);
        end = end == std::string::npos ? out.size() : end + 5;
        out.replace(begin, end - begin, "(redacted)");
    }
    return out;
}

void Certwright::loadProvider(DB::Connection& db, EventLoop& loop, const char* path)
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Loading TLS provider configuration: '%s'", path);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("Failed to open Provider file: ") + strerror(errno));
    std::string text;
    text.resize(static_cast<size_t>(kMaxProviderFile) + 1);
    in.read(text.data(), kMaxProviderFile + 1);
    if (in.gcount() > kMaxProviderFile)
        throw std::runtime_error("Provider file too large");
    text.resize(static_cast<size_t>(in.gcount()));
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // Not a reason to refuse the whole start: the file is skipped like
        // one with any other fault.
        throw std::runtime_error(std::string("not a JSON document: ") + e.what());
    }
    if (!doc.is_object() || !doc.contains("module") || !doc["module"].is_string())
        throw std::runtime_error("element 'module' missing or invalid");
    if (!doc.contains("providers") || !doc["providers"].is_array())
        throw std::runtime_error("element 'providers' missing or invalid");
    const std::string module = doc["module"].get<std::string>();
    modulePath(module); // refuses a name that is no module before anything runs
    const Date fileTime = FileUtil::modified(path);
    for (const json& entry : doc["providers"]) {
        Objects::TlsProvider provider(module, entry);
        if (!provider.isEnabled()) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "skipping '%s' (disabled)", provider.getName().c_str());
            continue;
        }
        provider.save(db, loop, fileTime);
    }
}

int Certwright::loadProviders(DB::Connection& db, EventLoop& loop, std::string directory)
{
    const std::string pattern = directory + "/tls-*.json";
    glob_t found{};
    const int rc = glob(pattern.c_str(), 0, nullptr, &found);
    if (rc == GLOB_NOMATCH) {
        globfree(&found);
        return 0;
    }
    if (rc != 0) {
        Log::log(Log::ERR, 0, nullptr, 0,
                 "Can't get file list for '" + pattern + "' (" + std::to_string(rc) + ")");
        globfree(&found);
        return 0;
    }
    std::vector<std::string> paths(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    for (const std::string& path : paths) {
        // The guard has rolled the file back before a handler runs.
        try {
            DB::Transaction tx(db);
            loadProvider(db, loop, path.c_str());
            tx.commit();
        } catch (const std::runtime_error& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "%s: %s", path.c_str(), e.what());
        } catch (const json::exception& e) {
            // A module whose answer (or whose stored cache) is no JSON fails
            // its file, not the whole start.
            Log::logf(Log::ERR, 0, nullptr, 0, "%s: not a JSON answer: %s", path.c_str(), e.what());
        }
    }
    return 0;
}
