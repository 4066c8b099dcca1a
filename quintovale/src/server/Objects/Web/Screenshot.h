#pragma once
// A preview picture of the site a contract serves on its main host: one
// row of SCREENSHOTS per request, and the PNG of a fetched one in the
// screenshot cache directory.
//
// A request starts "none" (0); its fetch makes it "ok" (1) with a file
// name and a fetch time, or "error" (2) with a message; a new request is
// always a new row. Fetched rows live the configured lifetime from their
// fetch, the others two hours from their request.
//
// Fetching: the requests wait in one process-wide list and are rendered
// one at a time, in the order they came, on a worker of the server job
// queue (SiteRenderer: the contract's own web server, bounded in time and
// size). No connection is held while a page renders: the job reads what it
// needs, gives the connection back, renders, and then stores the picture
// and the row in a short transaction of its own. A stored picture is announced on the message bus
// (ScreenshotFetched) with the screenshot's id; the WebSocket relay finds
// the contract from it.
//
// Threads: the objects live for one request or job, on its worker's
// connection. The list and its running mark are guarded by one mutex,
// never held across rendering, files or the database.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "libtessel/Util/Date.h"

class QvServerJobQueue;
class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class Account;

class Screenshot {
public:
    enum Status : uint32_t {
        kRequested = 0,
        kFetched = 1,
        kFailed = 2,
    };

    // The servable screenshot of that file name: fetched, not marked
    // deleted, of the main host of a contract the caller holds (2, 0) on.
    // NotFoundException otherwise.
    Screenshot(DB::Connection& db, const std::string& name, const UserInfo& caller);
    // A new request for the contract's main host, created now.
    Screenshot(const Account& account, const UserInfo& caller);
    explicit Screenshot(DB::Row* row);

    void load(DB::Row* row);
    // The cache directory and the file name.
    std::string filename() const;
    // Stores a new request; ObjectExistsException for one already stored.
    void save(DB::Connection& db, const UserInfo& caller);
    // Deletes the cached file and the row; NotAvailableException (row
    // kept) when the file cannot be deleted.
    void remove(DB::Connection& db);
    operator nlohmann::json() const;

    uint64_t getId() const { return _id; }
    uint64_t getSubdomainId() const { return _subdomainId; }
    const std::string& getName() const { return _fileName; }
    bool hasFetched() const { return _hasFetched; }
    uint32_t getStatus() const { return _status; }

    // ObjectExistsException once the caller's customer requested 10 in
    // the last 60 seconds, over all its contracts and states.
    static void checkRateLimit(DB::Connection& db, const UserInfo& caller);
    static void cleanupExpired(DB::Connection& db);
    // Whether cleanupExpired has a row to remove: a read, for a caller that
    // asks inside its own read transaction and sweeps only when due.
    static bool expiredDue(DB::Connection& db);
    static void cleanupBySubdomainId(DB::Connection& db, uint64_t subdomainId);
    static void setError(DB::Connection& db, uint64_t id, const std::string& message);
    // The newest fetched picture of the contract's main host as
    // {"fetched", "name"}; null when there is none.
    static nlohmann::json latestOf(DB::Connection& db, uint64_t contractId);
    // The live contract whose main host a fetched or failed screenshot
    // shows, with the picture's name or the failure's reason; contract 0
    // when there is none (a request still waiting counts as none).
    struct Shown {
        uint64_t contract = 0;
        std::string account;
        uint32_t status = kRequested;
        std::string file;
        std::string reason;
    };
    static Shown shownBy(DB::Connection& db, uint64_t id);

    // The directory the pictures are kept in (configuration item
    // "screenshot_cache_path").
    static std::string cacheDirectory();

    // Queues the fetch of a stored request and starts the chain when it is
    // idle. Called after the request's transaction committed.
    static void startDownload(QvServerJobQueue* queue, const std::string& account, uint64_t id,
                              const std::string& language);
    // Set by the job queue's unit: how a job reaches a worker.
    static void (*queueJob)(QvServerJobQueue* queue, std::function<void()> job);
    // Before the panel gives up root: the cache directory, owned by the
    // panel's user. A failure is logged; fetches then record it.
    static void prepareCacheDirectory(const std::string& user, const std::string& group);

private:
    static void startFetch(QvServerJobQueue* queue);
    static void fetchOne(QvServerJobQueue* queue, const std::string& account, uint64_t id,
                         const std::string& language);

    uint64_t _id = 0;
    uint64_t _subdomainId = 0;
    std::string _fileName;
    bool _deleted = false;
    Date _created;
    Date _fetched;
    bool _hasFetched = false;
    uint32_t _status = kRequested;
    std::string _message;
    std::string _language = "en";
};

} // namespace Objects
