/*
 * Fetches an authority's directory of resource URLs and keeps it in a process-wide cache keyed by
 * directory URL. get() is the usual way in: it returns a cached entry or fetches, stores and marks
 * the cache as changed. loadCache() and dumpCache() carry the entries between runs as JSON, so
 * loadJson() and the JSON operator must agree on the member names. The cache owns the directories;
 * pointers from get() end with their entry.
 */
#include "Vevi/Directory.h"

#include "Vevi/Transfer.h"

#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/Log.h"

#include <ctime>
#include <stdexcept>

using json = nlohmann::json;

namespace Vevi {

std::map<std::string, Directory::DirEntry> Directory::_cache;
bool Directory::_cacheChanged = false;

namespace {
constexpr int64_t cacheSeconds = 86400;

int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

// Only null, {} and [] count as empty; an empty string, 0 or false does not.
bool isEmptyValue(const json& value)
{
    return value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty());
}
} // namespace

// Dereferences "dir", so each cache entry must hold a directory. get() and loadCache() keep to
// this by building the directory before they touch the map.
Directory::DirEntry::operator json() const
{
    return json{{"tsExpire", tsExpire}, {"dir", static_cast<json>(*dir)}};
}

Directory::Directory(const json& document)
{
    loadJson(document);
}

Directory::Directory(const std::string& url, json override)
{
    // The directory URL is the configuration's own: a test authority on this
    // machine may be named with plain http. Every URL the directory hands
    // out is https-only.
    Transfer::Request request;
    request.url = url;
    request.plain = Transfer::Plain::LOOPBACK_ALLOWED;
    HttpResult result = Transfer::ofRun().exchange(request);
    if (result.getStatus() != 200)
        throw std::runtime_error("Failed to query VEVI directory at URL " + url);
    json document = Transfer::parse(result.getBody());
    if (isEmptyValue(document))
        throw std::runtime_error("Empty directory result from URL " + url);
    // Members are replaced whole, not merged: an override {"meta": {"website": "x"}} drops the
    // fetched termsOfService along with the rest of "meta".
    if (override.is_object() && document.is_object())
        for (auto& [name, value] : override.items())
            document[name] = value;
    loadJson(document);
}

// The cache is looked up by URL alone, so "override" has an effect only when the directory is
// fetched. Refreshing an expired entry destroys its old directory, so a pointer from an earlier
// call must not be used after that.
Directory* Directory::get(const std::string& url, json override)
{
    auto it = _cache.find(url);
    if (it != _cache.end() && now() < it->second.tsExpire) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Using cached directory");
        return it->second.dir.get();
    }
    // Fetched before _cache[url] is touched: if this throws, no entry without a directory is left
    // behind and an expired one stays as it was.
    auto fetched = std::make_unique<Directory>(url, std::move(override));
    DirEntry& entry = _cache[url];
    entry.dir = std::move(fetched);
    entry.tsExpire = now() + cacheSeconds;
    _cacheChanged = true;
    return entry.dir.get();
}

void Directory::loadCache(const json& cache)
{
    if (!cache.is_object())
        return;
    auto dirs = cache.find("directory");
    if (dirs == cache.end() || isEmptyValue(*dirs))
        return;
    for (auto& [url, entry] : dirs->items()) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Cache entry: %s", url.c_str());
        // at() throws on an entry without this member, which ends the loading; entries read before
        // it stay in the cache.
        int64_t expire = entry.at("tsExpire").get<int64_t>();
        // An entry that expires this very second is still loaded, but get() fetches it anew, as it
        // asks for now() < tsExpire.
        if (expire < now()) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "Cache entry is expired");
            continue;
        }
        Log::log(Log::DEBUG, 0, nullptr, 0, "Cache entry is valid");
        auto dir = std::make_unique<Directory>(entry.at("dir"));
        DirEntry& slot = _cache[url];
        slot.dir = std::move(dir);
        // The stored expiry is kept, so reloading does not prolong an entry: one fetched 20 hours
        // ago has 4 hours left.
        slot.tsExpire = expire;
    }
}

void Directory::dumpCache(json& out)
{
    // Loading does not set the flag, only a fetch does. An untouched "out" therefore means nothing
    // new to store, not an empty cache.
    if (!_cacheChanged)
        return;
    json dirs = json::object();
    for (const auto& [url, entry] : _cache)
        dirs[url] = static_cast<json>(entry);
    if (!dirs.empty())
        out["directory"] = std::move(dirs);
}

void Directory::clearCache()
{
    // Destroys the directories too, so pointers obtained from get() are invalid from here on.
    _cache.clear();
    _cacheChanged = false;
}

void Directory::loadJson(const json& document)
{
    if (!document.is_object())
        return;
    // Absent members leave the field as it is, while a member that is present but not a string
    // throws.
    auto text = [&document](const char* name, std::string& field) {
        if (auto it = document.find(name); it != document.end())
            field = it->get<std::string>();
    };
    text("newNonce", newNonce);
    text("newAccount", newAccount);
    text("newOrder", newOrder);
    text("newAuthz", newAuthz);
    text("revokeCert", revokeCert);
    text("keyChange", keyChange);
    text("renewalInfo", renewalInfo);
    auto meta = document.find("meta");
    if (meta == document.end() || !meta->is_object())
        return;
    if (auto it = meta->find("termsOfService"); it != meta->end())
        termsOfService = it->get<std::string>();
    if (auto it = meta->find("website"); it != meta->end())
        website = it->get<std::string>();
    if (auto it = meta->find("caaIdentities"); it != meta->end())
        caaIdentities = it->get<std::list<std::string>>();
    if (auto it = meta->find("externalAccountRequired"); it != meta->end())
        externalAccountRequired = it->get<bool>();
    // Only the names are kept, and they are appended, so this expects a newly constructed object.
    if (auto it = meta->find("profiles"); it != meta->end() && it->is_object())
        for (auto& [name, description] : it->items())
            profiles.push_back(name);
}

Directory::operator json() const
{
    // loadJson() reads profiles as object keys, so the names are written as keys with a filler
    // value: {"short": "some text"} is kept as "short" and written as {"short": true}.
    json profileMap = json::object();
    for (const auto& name : profiles)
        profileMap[name] = true;
    return json{
        {"newNonce", newNonce},
        {"newAccount", newAccount},
        {"newOrder", newOrder},
        {"newAuthz", newAuthz},
        {"revokeCert", revokeCert},
        {"keyChange", keyChange},
        {"renewalInfo", renewalInfo},
        {"meta",
         {{"termsOfService", termsOfService},
          {"website", website},
          {"caaIdentities", caaIdentities},
          {"externalAccountRequired", externalAccountRequired},
          {"profiles", profileMap}}},
    };
}

bool Directory::hasProfile(const std::string& name) const
{
    for (const auto& p : profiles)
        if (p == name)
            return true;
    return false;
}

// A known resource the authority did not list gives an empty string, not an exception; only an
// unknown name throws.
const std::string& Directory::operator[](const std::string& resource) const
{
    if (resource == "newNonce")
        return newNonce;
    if (resource == "newAccount")
        return newAccount;
    if (resource == "newOrder")
        return newOrder;
    if (resource == "newAuthz")
        return newAuthz;
    if (resource == "revokeCert")
        return revokeCert;
    if (resource == "keyChange")
        return keyChange;
    throw std::runtime_error("Vevi::Directory Invalid url requested!");
}

} // namespace Vevi
