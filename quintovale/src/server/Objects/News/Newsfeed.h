#pragma once
// A customer's news feed (a row of NEWSFEEDS): a named JSON document of news
// entries that the panel fetches once its refresh interval has passed and
// imports as news items of the feed (News), with the state of the last
// fetch. Feeds are addressed by name within their customer.
//
// Fetching: one cycle at a time works through a process-wide list of
// pending feeds, one request after the other on the core library's
// asynchronous HTTP client. The transfer runs on the event loop; its
// callbacks only queue a job on the server job queue, and that job imports
// the answer in one transaction, records the outcome and starts the next
// fetch. No worker waits for a feed server and no transaction is open while
// one is asked.
//
// What a fetch accepts (the feed's owner names the address, so the panel
// treats the peer as a stranger): https:// only (plain http:// to a
// loopback address while plainHttpToLoopback is set), no redirect is
// followed, the whole request is bounded by fetchTimeoutSeconds and the
// answer by maxDocumentBytes, and the document's nesting by
// maxDocumentDepth. A failure records its text, cut to the column's 255
// bytes, and changes no news. The CA bundle is the system's, or the file
// the setting "news.caFile" names.
//
// Threads: the static fetch state is guarded by one mutex; everything else
// lives for one request or one job on one worker.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

class EventLoop;
class EventWatcher;
class HttpClient;
class HttpResult;
class QvServerJobQueue;
class UserInfo;
namespace DB {
class Connection;
class Row;
} // namespace DB

namespace Objects {

class Newsfeed : public DbObject<Newsfeed> {
public:
    // Only the field rules, for the API document.
    explicit Newsfeed(DescribeRules);
    // The caller's customer's feed of that name; NotFoundException.
    Newsfeed(DB::Connection& conn, const std::string& name, const UserInfo& user);
    Newsfeed(DB::Row* row, const std::string& language);
    // A new feed from a request body; InputException.
    Newsfeed(const nlohmann::json& input, const std::string& language);
    Newsfeed(const Newsfeed&) = delete;
    Newsfeed& operator=(const Newsfeed&) = delete;
    ~Newsfeed() override = default;

    void load(DB::Row* row);
    void edit(const nlohmann::json& input);
    void save(DB::Connection& conn, const UserInfo& user);
    void remove(DB::Connection& conn, const UserInfo& user);
    operator nlohmann::json() const override;

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool enabled(bool v) { return set("enabled", {}, _enabled, v); }
    bool url(const std::string& v) { return set("url", {}, _url, v); }
    bool refreshInterval(uint64_t v) { return set("refreshInterval", {}, _refresh, v); }

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    const std::string& getUrl() const { return _url; }
    bool isEnabled() const { return _enabled; }
    uint64_t getRefreshInterval() const { return _refresh; }
    const Date& getLastUpdate() const { return _lastUpdate; }

    // The caller's customer's feeds.
    static std::list<Newsfeed> getList(DB::Connection& conn, const UserInfo& user);

    // ---- fetching (worker threads of the server job queue)

    // The regular refresh: every enabled feed that is due joins the list.
    static void updateNewsfeeds(QvServerJobQueue& queue, DB::Connection& conn);
    // This feed joins the list now, whatever its state.
    static void fetchNewsfeed(DB::Connection& conn, QvServerJobQueue* queue, const Newsfeed& feed);
    // Starts the next pending fetch, or ends the cycle (expired news go).
    static void startFetch(DB::Connection& conn, QvServerJobQueue* queue);
    // Imports one document: a JSON array of news entries; anything else
    // imports nothing. Throws on an entry that is no news item.
    static void parseFeedJson(DB::Connection& conn, uint64_t feedId, const nlohmann::json& document);
    // The scheme a fetch of this address uses ("https", or "http" to
    // loopback while plainHttpToLoopback is set), or empty with the reason in
    // why: an address no fetch would ask is refused when it is stored.
    static std::string fetchScheme(const std::string& url, std::string& why);
    // Records a failed fetch (the text cut to 255 bytes).
    static void setError(DB::Connection& conn, uint64_t feedId, const std::string& message);
    // The answer of one fetch, in its job: import and record.
    static void handleResult(DB::Connection& conn, uint64_t feedId, const HttpResult& result, bool tooLarge);

    // The panel server's timers: the refresh soon after start and then
    // periodically ("news.firstRefresh", 10 s; "news.refreshInterval",
    // 900 s). The watchers go to timers.
    static void armTimers(EventLoop& loop, QvServerJobQueue& queue, std::vector<std::unique_ptr<EventWatcher>>& timers);
    // True while a cycle runs.
    static bool fetchRunning();
    // Drops the shared client; only while no fetch runs (process end,
    // tests that end their loop).
    static void dropHttpClient();

    // Puts a database job on the server job queue. The job queue's own unit
    // sets it: this floor does not include the process.
    static void (*queueJob)(QvServerJobQueue* queue, std::function<void(DB::Connection&)> job);

    static long fetchTimeoutSeconds;
    static size_t maxDocumentBytes;
    static int maxDocumentDepth;
    static bool plainHttpToLoopback;

private:
    void makeRules();

    uint64_t _id = 0;
    std::string _name;
    bool _enabled = false;
    std::string _url;
    uint64_t _refresh = 900;
    Date _lastUpdate{static_cast<time_t*>(nullptr)};
    Date _lastError{static_cast<time_t*>(nullptr)};
    std::string _lastErrorMsg;
    std::vector<FormRules> _rules;

    static std::list<std::tuple<uint64_t, std::string, std::string>> _feedsToUpdate;
    static std::mutex _feedsMutex;
    static bool _fetchRunning;
    static std::unique_ptr<HttpClient> _httpClient;
};

} // namespace Objects
