// The fetch cycle of the news feeds: which feeds are due, one bounded
// request at a time on the event loop, and the job that imports an answer.

#include "server/Objects/News/News.h"
#include "server/Objects/News/Newsfeed.h"

#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <strings.h>

namespace Objects {

// Id, address and name of each pending feed, as they were when it was queued: an address edited
// afterwards is not seen by that fetch.
std::list<std::tuple<uint64_t, std::string, std::string>> Newsfeed::_feedsToUpdate;
std::mutex Newsfeed::_feedsMutex;
// Stays true across jobs, from the caller that starts a cycle until startFetch() finds the list
// empty. If it were left true with no fetch under way, no later refresh would start one.
bool Newsfeed::_fetchRunning = false;
std::unique_ptr<HttpClient> Newsfeed::_httpClient;

// The limits are read anew for each fetch, so a changed value counts from the next request on.
long Newsfeed::fetchTimeoutSeconds = 30;
size_t Newsfeed::maxDocumentBytes = 1024 * 1024;
int Newsfeed::maxDocumentDepth = 16;
bool Newsfeed::plainHttpToLoopback = false;
// Must be set before the first timer fires or a feed is fetched, or pushJob() throws.
void (*Newsfeed::queueJob)(QvServerJobQueue*, std::function<void(DB::Connection&)>) = nullptr;

namespace {

// NF_LAST_ERROR_MSG holds 255: a longer text (a parser's message quotes
// the document) is cut there, never inside a UTF-8 sequence.
std::string fitErrorColumn(const std::string& text)
{
    if (text.size() <= 255)
        return text;
    size_t end = 255;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. If a three-byte
    // character fills bytes 254 to 256, byte 255 is a continuation and byte 254 its lead, so end
    // stops at 254 and the whole character goes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Shortens text for logs and messages by bytes. The dots come on top of n, so the result can have
// n + 3 bytes: "abcdef" cut to 4 gives "abcd...".
std::string cut(const std::string& text, size_t n)
{
    return text.size() <= n ? text : text.substr(0, n) + "...";
}

// A document nested deeper than the news entries can be is refused while
// it is read, before the parser builds it.
nlohmann::json parseBounded(const std::string& body)
{
    const int limit = Newsfeed::maxDocumentDepth;
    // The callback throws because returning false would only discard the value and let the parser
    // read on. std::length_error is not one of the library's exceptions, which is why
    // handleResult() catches it separately.
    return nlohmann::json::parse(body, [limit](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > limit)
            throw std::length_error("Newsfeed JSON nested deeper than " + std::to_string(limit) + " levels");
        return true;
    });
}

void pushJob(QvServerJobQueue* queue, std::function<void(DB::Connection&)> job)
{
    if (!Newsfeed::queueJob)
        throw std::logic_error("news feed job without a job queue");
    Newsfeed::queueJob(queue, std::move(job));
}

} // namespace

// The field rule already allows only http and https addresses.
std::string Newsfeed::fetchScheme(const std::string& url, std::string& why)
{
    if (url.empty()) {
        why = "No address set";
        return {};
    }
    if (strncasecmp(url.c_str(), "https://", 8) == 0)
        return "https";
    if (strncasecmp(url.c_str(), "http://", 7) == 0 && Newsfeed::plainHttpToLoopback) {
        const std::string rest = url.substr(7);
        for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
            const size_t n = strlen(host);
            // The host must end right after the match. "localhost:8080/n" has ':' at index 9 and
            // is accepted, while "localhost.example/" has '.' there and is refused. The comparison
            // is case-sensitive, unlike that of the scheme.
            if (rest.compare(0, n, host) == 0 && (rest.size() == n || rest[n] == ':' || rest[n] == '/'))
                return "http";
        }
    }
    why = "Only https:// addresses are fetched";
    return {};
}

bool Newsfeed::fetchRunning()
{
    std::lock_guard<std::mutex> lock(_feedsMutex);
    return _fetchRunning;
}

void Newsfeed::dropHttpClient()
{
    // Takes no lock and does not look at _fetchRunning; the caller must know that no fetch is
    // under way.
    _httpClient.reset();
}

// Collects the due feeds without holding the mutex, then appends them in one step. The query's
// block ends before startFetch() uses the same connection.
void Newsfeed::updateNewsfeeds(QvServerJobQueue& queue, DB::Connection& conn)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "Refreshing Newsfeeds");
    std::list<std::tuple<uint64_t, std::string, std::string>> due;
    {
        auto s = conn.prepare("SELECT * FROM NEWSFEEDS WHERE NF_ENABLED=1");
        s->execute();
        const Date now;
        while (DB::Row* row = s->fetchRow()) {
            Newsfeed feed(row, "en");
            // A feed without an address (the initial one until the
            // installation names its service) has nothing to fetch.
            if (feed._url.empty())
                continue;
            // With an interval of 900 s and a last update at 12:00:00, the feed is skipped at
            // 12:14:59 and due at 12:15:00. A feed whose last fetch failed has no update time, as
            // setError() clears it, so it is tried again on the next refresh whatever its
            // interval.
            if (!feed._lastUpdate.empty() &&
                feed._lastUpdate > now - DateDiff(0, 0, 0, static_cast<long>(feed._refresh)))
                continue;
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Refreshing Newsfeed %s", feed._name.c_str());
            due.emplace_back(feed._id, feed._url, feed._name);
        }
    }
    if (due.empty())
        return;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(_feedsMutex);
        _feedsToUpdate.splice(_feedsToUpdate.end(), due);
        // Reading and setting the flag under one lock lets a single caller start the cycle; others
        // only append. startFetch() must run after the lock is released, because it takes the same
        // non-recursive mutex.
        start = !_fetchRunning;
        _fetchRunning = true;
    }
    if (start)
        startFetch(conn, &queue);
}

void Newsfeed::fetchNewsfeed(DB::Connection& conn, QvServerJobQueue* queue, const Newsfeed& feed)
{
    if (!queue)
        throw std::logic_error("news feed fetch without a job queue");
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(_feedsMutex);
        // Neither the interval nor the enabled flag is looked at, so a disabled feed can be
        // fetched this way.
        _feedsToUpdate.emplace_back(feed._id, feed._url, feed._name);
        start = !_fetchRunning;
        _fetchRunning = true;
    }
    if (start)
        startFetch(conn, queue);
}

// Each pass takes one feed. A request that got under way ends the call, and its callbacks queue
// the job that calls this method again; a feed that cannot be asked is recorded and the loop goes
// on to the next. Only an empty list ends the cycle.
void Newsfeed::startFetch(DB::Connection& conn, QvServerJobQueue* queue)
{
    for (;;) {
        std::tuple<uint64_t, std::string, std::string> next;
        bool empty = false;
        {
            std::lock_guard<std::mutex> lock(_feedsMutex);
            empty = _feedsToUpdate.empty();
            if (!empty) {
                next = std::move(_feedsToUpdate.front());
                _feedsToUpdate.pop_front();
            }
        }
        if (empty) {
            // A failed cleanup is only logged, since an exception leaving here would skip the
            // reset of _fetchRunning.
            try {
                News::cleanupExpired(conn);
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Failed to delete expired news: %s", e.what());
            }
            std::lock_guard<std::mutex> lock(_feedsMutex);
            _fetchRunning = false;
            return;
        }
        const auto& [feedId, url, feedName] = next;
        std::string why;
        const std::string scheme = fetchScheme(url, why);
        if (scheme.empty()) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Not fetching newsfeed %s: %s", cut(feedName, 50).c_str(), why.c_str());
            // Failing to record the error must not end the loop either, or the feeds behind this
            // one would wait with the cycle still marked as running.
            try {
                setError(conn, feedId, why);
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "DB Error: %s", e.what());
            }
            continue;
        }
        try {
            // One client serves all fetches. It is used without the mutex, which works because
            // requests follow one another; the reset comes before the settings, so that each
            // request starts from its own.
            if (!_httpClient)
                _httpClient = std::make_unique<HttpClient>();
            HttpClient& client = *_httpClient;
            client.reset();
            Log::log(Log::INFO, 0, nullptr, 0, "Fetching Newsfeed: " + feedName);
            client.setUrl(url, Http::GET);
            client.setContentType("application/json");
            client.setUserAgent("Quintovale 3.3.0");
            client.setTimeout(fetchTimeoutSeconds);
            // A redirect is answered as what it is (a 3xx status): it could
            // lead to another scheme or host than the owner named.
            client.setFollowRedirect(false);
            // Narrows the transfer to the one scheme fetchScheme() chose, so plain http is
            // possible only for the loopback addresses it accepts.
            client.setProtocols(scheme);
            client.sslVerifyPeer(true);
            client.sslVerifyHost(true);
            if (const char* ca = QvDefaults::get("news.caFile", nullptr); ca && *ca)
                client.setCaStore(std::string(ca));
            // Shared by the progress callback and both completion callbacks, which run after this
            // call has returned; a local variable would be gone by then.
            auto tooLarge = std::make_shared<std::atomic<bool>>(false);
            const size_t limit = maxDocumentBytes;
            client.setProgressCallback([tooLarge, limit](long total, long now, long, long) {
                // Checks the announced size and the bytes received so far, since an answer without
                // a stated length has a total of 0. With the default limit, 1048576 bytes pass and
                // 1048577 do not. A nonzero return makes libcurl abort, so the error callback
                // needs the flag to tell this case from a network failure.
                if ((total > 0 && static_cast<size_t>(total) > limit) || (now > 0 && static_cast<size_t>(now) > limit)) {
                    *tooLarge = true;
                    return 1;
                }
                return 0;
            });
            // The callbacks outlive next, which feedId refers to, so they get a copy of the id.
            const uint64_t id = feedId;
            client.execute(
                [queue, id, tooLarge](const HttpResult& result) {
                    // Runs on the event loop, so it only queues; the result is copied into the job
                    // because the reference need not outlast the callback.
                    pushJob(queue, [queue, id, result, tooLarge](DB::Connection& c) {
                        try {
                            handleResult(c, id, result, *tooLarge);
                        } catch (const std::exception& e) {
                            Log::logf(Log::ERR, 0, nullptr, 0, "Newsfeed %lu: %s", static_cast<unsigned long>(id),
                                      e.what());
                        }
                        // Stands outside the try so that it runs whether or not the import failed.
                        // Without this call the cycle would stop with _fetchRunning still true.
                        startFetch(c, queue);
                    });
                },
                [queue, id, tooLarge](CURLcode code, const char* message) {
                    const bool big = *tooLarge;
                    // The feed's owner reads why (no answer in time, a host
                    // that does not resolve, a certificate refused), not
                    // only that it failed.
                    const std::string why =
                        message && *message ? message : "transfer error " + std::to_string(static_cast<int>(code));
                    if (!big)
                        Log::logf(Log::ERR, 0, nullptr, 0, "Curl error while fetching newsfeed: %s", why.c_str());
                    pushJob(queue, [queue, id, big, why](DB::Connection& c) {
                        try {
                            setError(c, id,
                                     big ? "Answer larger than " + std::to_string(maxDocumentBytes) + " bytes"
                                         : "Fetch failed: " + why);
                        } catch (const std::exception& e) {
                            Log::logf(Log::ERR, 0, nullptr, 0, "DB Error: %s", e.what());
                        }
                        startFetch(c, queue);
                    });
                });
            // The request is under way and this job is done; the worker and its connection are
            // free while the feed server is asked.
            return;
        } catch (const std::exception& e) {
            // The request could not even start: recorded like a failed one,
            // and the cycle goes on.
            Log::logf(Log::ERR, 0, nullptr, 0, "Curl error while fetching newsfeed: %s", e.what());
            try {
                setError(conn, feedId, std::string("Fetch failed: ") + e.what());
            } catch (const std::exception& e2) {
                Log::logf(Log::ERR, 0, nullptr, 0, "DB Error: %s", e2.what());
            }
        }
    }
}

// Sorts an answer into success or one failure text. An empty failure at the end means the import
// was committed along with the new update time; otherwise the text is stored by setError().
void Newsfeed::handleResult(DB::Connection& conn, uint64_t feedId, const HttpResult& result, bool tooLarge)
{
    const int status = result.getStatus();
    std::string failure;
    try {
        if (tooLarge) {
            failure = "Answer larger than " + std::to_string(maxDocumentBytes) + " bytes";
        } else if (status < 200 || status > 299) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to fetch newsfeed json %d: %s", status,
                      cut(result.getStatusTxt(), 200).c_str());
            if (Log::wants(Log::DEBUG, 0))
                Log::logf(Log::DEBUG, 0, nullptr, 0, "Body: %s", cut(result.getBody(), 1024).c_str());
            failure = std::to_string(status) + ": " + result.getStatusTxt();
        } else {
            Log::logf(Log::INFO, 0, nullptr, 0, "Newsfeed %lu successfully fetched.", static_cast<unsigned long>(feedId));
            nlohmann::json document;
            // Every parser failure leaves as std::invalid_argument, which the outermost handler
            // turns into the failure text. parse_error has to be caught before the library's
            // general exception, its base class, or the byte position would be lost.
            try {
                document = parseBounded(result.getBody());
            } catch (const nlohmann::json::parse_error& e) {
                char text[400];
                // The buffer holds the longest case: 46 fixed characters, 303 from cut() and up to
                // 20 digits make 369.
                snprintf(text, sizeof text, "Failed to parse Newsfeed JSON: '%s' near byte '%zu'",
                         cut(e.what(), 300).c_str(), e.byte);
                throw std::invalid_argument(text);
            } catch (const std::length_error& e) {
                throw std::invalid_argument(std::string("Failed to parse Newsfeed JSON: '") + e.what() + "'");
            } catch (const nlohmann::json::exception& e) {
                // A number beyond a double's range is the library's
                // out_of_range, not a parse error: the feed is as unreadable.
                throw std::invalid_argument("Failed to parse Newsfeed JSON: '" + cut(e.what(), 300) + "'");
            }
            try {
                // All entries and the feed's new state are committed together, so one invalid
                // entry discards the whole document. The transaction ends with this block, before
                // setError() runs, so the recorded failure is not undone with the import.
                DB::Transaction tx(conn);
                parseFeedJson(conn, feedId, document);
                const Date now;
                auto s = conn.prepare("UPDATE NEWSFEEDS SET NF_LAST_UPDATE_TS=:1, NF_LAST_ERROR_TS=NULL, "
                                      "NF_LAST_ERROR_MSG=NULL WHERE NF_ID=:2");
                s->bindDateTime(now);
                s->bindUInt64(&feedId);
                s->execute();
                s.reset();
                tx.commit();
            } catch (const DB::DBException& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "DB Error: %s", e.what());
                if (e.sql())
                    Log::logf(Log::DEBUG, 0, nullptr, 0, "%s", e.sql());
                // The feed's owner reads only this general text; the database's message and its
                // SQL go to the server log.
                failure = "Internal database error";
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Invalid JSON received: %s", cut(e.what(), 500).c_str());
                failure = "Invalid JSON received";
            }
        }
    } catch (const std::invalid_argument& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "%s", e.what());
        failure = e.what();
    }
    if (failure.empty())
        return;
    try {
        setError(conn, feedId, failure);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "DB Error: %s", e.what());
    }
}

// Needs the caller's transaction, since items are saved one by one and a later entry may throw.
// Items that the document no longer lists are not touched here.
void Newsfeed::parseFeedJson(DB::Connection& conn, uint64_t feedId, const nlohmann::json& document)
{
    if (!document.is_array()) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Feed %lu fetched contents contain no array!",
                  static_cast<unsigned long>(feedId));
        // Returns without throwing, so handleResult() goes on to record the fetch as successful.
        return;
    }
    for (const auto& entry : document) {
        News item(entry, "en");
        item.save(conn, feedId);
    }
}

void Newsfeed::setError(DB::Connection& conn, uint64_t feedId, const std::string& message)
{
    const Date now;
    const std::string text = fitErrorColumn(message);
    // Clearing the update time makes the feed due at the next refresh; a successful import clears
    // the error columns in turn.
    auto s = conn.prepare(
        "UPDATE NEWSFEEDS SET NF_LAST_UPDATE_TS=NULL, NF_LAST_ERROR_TS=:1, NF_LAST_ERROR_MSG=:2 WHERE NF_ID=:3");
    s->bindDateTime(now);
    s->bindString(text.c_str());
    s->bindUInt64(&feedId);
    s->execute();
}

void Newsfeed::armTimers(EventLoop& loop, QvServerJobQueue& queue, std::vector<std::unique_ptr<EventWatcher>>& timers)
{
    uint32_t first = QvDefaults::getUInt32("news.firstRefresh", "10");
    uint32_t every = QvDefaults::getUInt32("news.refreshInterval", "900");
    if (first == 0)
        first = 10;
    // A period of 0 would run the refresh on every loop iteration.
    if (every == 0)
        every = 900;
    // The timers keep this pointer, so the queue must outlive them.
    QvServerJobQueue* q = &queue;
    // The timer itself only queues a job; the feeds are read on a worker with that job's
    // connection.
    auto refresh = [q](int) { pushJob(q, [q](DB::Connection& c) { updateNewsfeeds(*q, c); }); };
    timers.emplace_back(loop.watchTimerOneShot(first, refresh));
    timers.emplace_back(loop.watchTimer(every, refresh, true, true));
}

} // namespace Objects
