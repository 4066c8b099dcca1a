#pragma once
// The application catalogue: one entry per application of a repository
// source (APPREPO with its one APPVERSIONS row and its APPTEXTS), read in a
// language with English as the fall-back, and the repository update that
// alone writes those tables.
//
// Threads: objects are plain values of their caller. The update runs on a
// job-queue worker with that worker's connection; its downloads (document,
// icons) all happen before the one short transaction that applies a
// source's document, so no transaction waits on the network.
//
// What a repository may hand the panel is bounded: the document's size and
// nesting, each icon's size, the time of every transfer. Only https://
// sources are fetched; a source under the default repository base (same
// scheme, host and port, and a path below the base's at a "/") is verified
// against the repository CA set alone and may announce the product
// version, any other source against the system's trust store.
//
// Extension programs as the panel server process calls them at start stay
// a least form until the extension registry lands here.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
}
class EventLoop;
class QvServerJobQueue;
class UserInfo;

namespace Objects {

class WebApp : public DbObject<WebApp> {
public:
    // The entry of that id that the catalogue offers; NotFoundException
    // (no suffix) for a missing or disabled one, or one without a version
    // the panel can install.
    WebApp(DB::Connection& conn, unsigned long id, const std::string& lang);
    WebApp(DB::Row* row, const std::string& lang);
    ~WebApp() override = default;

    void load(DB::Row* row);
    // The whole catalogue in the caller's language, by name.
    static std::list<WebApp> getList(DB::Connection& conn, const UserInfo& user);

    operator nlohmann::json() const override;

    // Where a repository update takes a connection: only while it reads
    // or writes, never across a fetch.
    using ConnectionSource = std::function<DB::Connection()>;
    // Every due source, each on its own; a failing one is logged and the
    // next one goes on. Runs outside any transaction; the first form takes
    // the pool's connections, the second holds conn throughout.
    static void updateRepos();
    static void updateRepos(DB::Connection& conn);
    static void updateRepos(const ConnectionSource& take);
    // One source. Throws on a transport failure, an HTTP status other than
    // 200, a JSON type error, a database error and an icon that cannot be
    // written; a document that is refused is logged and changes nothing but
    // a legacy address.
    static void updateRepo(const ConnectionSource& take, std::string url, unsigned long sourceId);
    // Fetches the icon unless a non-empty file of that name is there;
    // throws when the fetched icon cannot be written.
    static void checkIcon(const std::string& repoUrl, const std::string& icon);

    // Whether url lies under base: same scheme, host and port (the
    // scheme's default port counts as given), and the base's path is the
    // url's or one of its directories. Either one unparsable: false.
    static bool underBase(const std::string& url, const std::string& base);
    // The repository directory an installer is fetched from: the source
    // address up to, not including, its last "/".
    static std::string repoDirectory(const std::string& sourceUrl);

    // Tunables (tests shorten them). The repository base and its CA file
    // come from the settings "apps.repo.baseUrl" and "apps.repo.caFile".
    static std::string defaultBaseUrl;
    static std::string defaultCaFile;
    static std::string iconDirectory;
    // Points iconDirectory at the panel's own files (the icons are served
    // from there; `configured` is taken from `base` when relative) and
    // makes that directory for the service user when it is missing: the
    // update writes icons as that user, and an icon it cannot write fails
    // the whole source. Runs as root, before the workers start.
    static void prepareIconDirectory(const std::string& configured, const std::string& base, const std::string& user,
                                     const std::string& group);
    static size_t maxDocumentBytes;
    static size_t maxIconBytes;
    static int maxDocumentDepth;
    static long transferSeconds;

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    const std::string& getInstallerName() const { return _installerName; }
    const std::string& getInstallerSha1() const { return _installerSha1; }
    const std::string& getSourceUrl() const { return _sourceUrl; }
    const std::string& getPhpMin() const { return _phpMin; }
    bool requiresDatabase() const { return _requiresDatabase; }

private:
    explicit WebApp(const std::string& lang);

    // Class-wide and empty: the catalogue takes no JSON input.
    static std::vector<FormRules> _rules;
    uint64_t _id = 0;
    int32_t _rev = -1;
    std::string _name, _icon, _version, _installerName, _installerSha1;
    Date _releaseDate{static_cast<time_t*>(nullptr)};
    bool _requiresDatabase = false;
    std::string _mysqlMin, _mysqlMax, _phpMin, _phpMax;
    std::string _title, _descriptionShort, _descriptionLong, _vendorUrl;
    std::string _sourceUrl;
};

} // namespace Objects
