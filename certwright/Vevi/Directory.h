#pragma once
// The entry document of a VEVI certificate authority and the process-wide
// cache of fetched directories. Each run is a new process, so the cache
// travels through the caller: it comes in with the request and goes back
// with the result, and a directory is fetched at most once a day per URL.
// Single-threaded: the static members are not guarded.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace Vevi {

class Directory {
public:
    struct DirEntry {
        int64_t tsExpire = 0;
        std::unique_ptr<Directory> dir;
        operator nlohmann::json() const;
    };

    explicit Directory(const nlohmann::json& document);
    // Fetches the document, lays the override's top-level members over it.
    Directory(const std::string& url, nlohmann::json override);

    // Owned by the cache; valid until the entry of the same URL is replaced.
    static Directory* get(const std::string& url, nlohmann::json override);
    static void loadCache(const nlohmann::json& cache);
    // Writes "directory" into out only when this run fetched a directory.
    static void dumpCache(nlohmann::json& out);
    // Back to the state of a fresh process.
    static void clearCache();

    void loadJson(const nlohmann::json& document);
    operator nlohmann::json() const;

    const std::string& getNewNonce() const { return newNonce; }
    const std::string& getNewAccount() const { return newAccount; }
    const std::string& getNewOrder() const { return newOrder; }
    const std::string& getNewAuthz() const { return newAuthz; }
    const std::string& getRevokeCert() const { return revokeCert; }
    const std::string& getKeyChange() const { return keyChange; }
    const std::string& getRenewalInfo() const { return renewalInfo; }
    const std::string& getTermsOfService() const { return termsOfService; }
    const std::string& getWebsite() const { return website; }
    const std::list<std::string>& getCaaIdentities() const { return caaIdentities; }
    bool isExternalAccountRequired() const { return externalAccountRequired; }
    bool hasProfile(const std::string& name) const;
    const std::string& operator[](const std::string& resource) const;

private:
    std::string newNonce;
    std::string newAccount;
    std::string newOrder;
    std::string newAuthz;
    std::string revokeCert;
    std::string keyChange;
    std::string renewalInfo;
    std::string termsOfService;
    std::string website;
    std::list<std::string> caaIdentities;
    std::list<std::string> profiles;
    bool externalAccountRequired = false;

    static std::map<std::string, DirEntry> _cache;
    static bool _cacheChanged;
};

} // namespace Vevi
