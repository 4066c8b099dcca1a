// The fetch chain of the screenshots: one list, one render at a time, and
// the storing of a picture in a short transaction after the render.

#include "server/Objects/Web/Screenshot.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Web/SiteRenderer.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace Objects {

void (*Screenshot::queueJob)(QvServerJobQueue* queue, std::function<void()> job) = nullptr;

namespace {

struct Entry {
    std::string account;
    uint64_t id = 0;
    std::string language;
};

std::mutex g_fetchMtx;
std::deque<Entry> g_toFetch;
bool g_fetchRunning = false;

// A failure whose text the screenshot's record keeps as it is.
class FetchFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the request's page is: the contract's main host, its scheme, and
// the address of the contract's own web server that serves it. A short
// read without a transaction; nothing is held while the page renders.
SiteRenderer::Target targetOf(DB::Connection& db, uint64_t id, const std::string& language)
{
    auto s = db.prepare(
        "SELECT SD_HOST, D_NAME, SD_WEBCONFIG, SD_SSL_WEBCONFIG, IP_ADDRESS FROM SCREENSHOTS, SUBDOMAINS, DOMAINS, "
        "HOSTINGCONTRACTS, IPGROUPS, WEBSERVERS, IPGROUPADDRS, IPS WHERE S_ID=:1 AND SD_ID=S_SUBDOMAINID AND "
        "D_ID=SD_DOMAINID AND HC_ID=D_CONTRACTID AND HC_DELETED=0 AND HC_MAINDOMAIN=SD_ID AND IG_ID=SD_IPGROUPID AND "
        "WS_ID=IG_SERVERID AND WS_SERVERID=HC_SERVERID AND IGA_GROUPID=IG_ID AND IP_ID=IGA_IPID ORDER BY IP_VERSION, "
        "IP_ID");
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("IP_ADDRESS"))
        throw FetchFailure("the site has no address on its web server");
    const auto on = [row](const char* column) { return !row->isNull(column) && row->int64(column) != 0; };
    SiteRenderer::Target t;
    t.tls = on("SD_SSL_WEBCONFIG");
    if (!t.tls && !on("SD_WEBCONFIG"))
        throw FetchFailure("the main domain has no web space");
    const std::string host = row->isNull("SD_HOST") ? "" : row->string("SD_HOST");
    t.host = (host.empty() ? "" : host + ".") + row->string("D_NAME");
    t.address = row->string("IP_ADDRESS");
    t.port = static_cast<uint16_t>(t.tls ? QvDefaults::getUInt32("webspace.screenshots.httpsPort", "443")
                                         : QvDefaults::getUInt32("webspace.screenshots.httpPort", "80"));
    t.language = language;
    return t;
}

// The cache directory, made on first use; only the panel reads it.
void makeCacheDirectory(const std::string& dir)
{
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw FetchFailure("Failed to open screenshot in cache!");
    ::chmod(dir.c_str(), 0700);
}

// Writes the picture to a new file of the cache, named with the suffix of
// its kind (".png" or ".avif"); its name.
std::string writePicture(const std::string& png, const std::string& suffix)
{
    const std::string dir = Screenshot::cacheDirectory();
    makeCacheDirectory(dir);
    std::string path = dir + "/XXXXXX" + suffix;
    const int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        throw FetchFailure("Failed to open screenshot in cache!");
    size_t done = 0;
    bool ok = true;
    while (done < png.size()) {
        const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A full disk must not leave a cut picture behind a stored row.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        ::unlink(path.c_str());
        throw FetchFailure("Failed to save screenshot in cache!");
    }
    return path.substr(path.rfind('/') + 1);
}

// Stores the picture and the row; the picture goes again when the row was
// removed meanwhile (expired, or its host's screenshots dropped).
void store(DB::Connection& db, const std::string& account, uint64_t id, const std::string& png,
           const std::string& suffix)
{
    const std::string name = writePicture(png, suffix);
    const std::string path = Screenshot::cacheDirectory() + "/" + name;
    uint64_t changed = 0;
    try {
        DB::Transaction tx(db);
        {
            auto s = db.prepare("UPDATE SCREENSHOTS SET S_FILENAME=:1, S_FETCHED=:2, S_STATUS=1, S_MESSAGE=NULL "
                                "WHERE S_ID=:3 AND S_STATUS=0");
            const DB_TIME now = Date().toDbTime();
            s->bindString(name.c_str());
            s->bindDateTime(&now);
            s->bindUInt64(&id);
            s->execute();
            changed = s->affectedRows();
        }
        tx.commit();
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    if (changed == 0) {
        ::unlink(path.c_str());
        return;
    }
    Log::logf(Log::INFO, 0, nullptr, 0, "Screenshot %lu successfully fetched.", static_cast<unsigned long>(id));
    msgBus.send(MessageBusTypes::ScreenshotFetched, UUID(), {{"id", id}, {"account", account}, {"filename", name}});
}

// The picture's suffix by its first bytes: the renderer's own PNG, or
// what a rendering service answers (AVIF by default; PNG, JPEG and WebP
// named as what they are, so that the file is served as its kind).
std::string suffixOf(const std::string& picture)
{
    if (picture.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
        return ".png";
    if (picture.compare(0, 3, "\xff\xd8\xff") == 0)
        return ".jpg";
    if (picture.size() >= 12 && picture.compare(0, 4, "RIFF") == 0 && picture.compare(8, 4, "WEBP") == 0)
        return ".webp";
    return ".avif";
}

// The rendering service the provider configured ("webspace.screenshots.url"):
// one POST of the page's address and language, with the service's password
// when one is set; any 2xx answer's body is the picture. Blocks the worker
// for at most the time limit, as the browser's render does; the answer is
// bounded as the browser's picture is.
SiteRenderer::Result renderByService(const std::string& service, const SiteRenderer::Target& target,
                                     const SiteRenderer::Limits& limits)
{
    nlohmann::json body = {{"url", std::string(target.tls ? "https" : "http") + "://" + target.host + "/"},
                           {"language", target.language}};
    const char* pass = QvDefaults::get("webspace.screenshots.passwd", "");
    if (pass && *pass)
        body["pass"] = pass;
    HttpClient client;
    client.setUrl(service, Http::POST);
    client.setContentType("application/json");
    client.setUserAgent("Quintovale 3.3.0");
    client.setTimeout(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limits.time).count()));
    client.setFollowRedirect(false);
    client.setProtocols("http,https");
    client.setData(body.dump(), true);
    BoundedHttpResult answer(limits.maxBytes);
    SiteRenderer::Result out;
    try {
        client.execute(&answer);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Curl error while fetching screenshot: %.300s", e.what());
        out.error = answer.over() ? "the picture is larger than " + std::to_string(limits.maxBytes) + " bytes" : "";
        return out;
    }
    if (answer.getStatus() < 200 || answer.getStatus() > 299) {
        out.error = std::to_string(answer.getStatus()) + ": " + answer.getStatusTxt().substr(0, 200);
        return out;
    }
    out.ok = true;
    out.png = answer.getBody();
    return out;
}

} // namespace

void Screenshot::startDownload(QvServerJobQueue* queue, const std::string& account, uint64_t id,
                               const std::string& language)
{
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(g_fetchMtx);
        g_toFetch.push_back({account, id, language});
        if (!g_fetchRunning)
            start = g_fetchRunning = true;
    }
    if (start)
        startFetch(queue);
}

void Screenshot::startFetch(QvServerJobQueue* queue)
{
    Entry next;
    {
        std::lock_guard<std::mutex> lock(g_fetchMtx);
        if (g_toFetch.empty()) {
            g_fetchRunning = false;
            return;
        }
        next = std::move(g_toFetch.front());
        g_toFetch.pop_front();
    }
    auto job = [queue, next] { fetchOne(queue, next.account, next.id, next.language); };
    if (!queueJob) {
        // Without a job queue (a program that only stores requests) the
        // chain ends here; the rows expire as unfetched ones do.
        std::lock_guard<std::mutex> lock(g_fetchMtx);
        g_toFetch.clear();
        g_fetchRunning = false;
        return;
    }
    try {
        queueJob(queue, std::move(job));
    } catch (...) {
        std::lock_guard<std::mutex> lock(g_fetchMtx);
        g_fetchRunning = false;
        throw;
    }
}

// A pooled connection is taken for each short step and given back before
// the page renders: with SQLite the pool's connection is the one every
// request waits for.
void Screenshot::fetchOne(QvServerJobQueue* queue, const std::string& account, uint64_t id,
                          const std::string& language)
{
    const auto fail = [&](const std::string& message) {
        try {
            DB::Connection db = DbPool::getConnection();
            setError(db, id, message);
            // A page that asked for the picture waits for it: it learns of
            // the failure as it would of the picture.
            msgBus.send(MessageBusTypes::ScreenshotFailed, UUID(), {{"id", id}});
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Could not record the failed screenshot %lu: %s",
                      static_cast<unsigned long>(id), e.what());
        }
    };
    try {
        SiteRenderer::Target target;
        {
            DB::Connection db = DbPool::getConnection();
            target = targetOf(db, id, language);
        }
        SiteRenderer::Limits limits;
        limits.time = std::chrono::seconds(QvDefaults::getUInt32("webspace.screenshots.timeout", "30"));
        limits.maxBytes = QvDefaults::getUInt32("webspace.screenshots.maxBytes", "8388608");
        Log::logf(Log::INFO, 0, nullptr, 0, "Fetching screenshot for URL: %s://%s/", target.tls ? "https" : "http",
                  target.host.c_str());
        // A rendering service the provider named takes the place of the
        // panel's own browser.
        const char* service = QvDefaults::get("webspace.screenshots.url", "");
        const bool byService = service && *service;
        const SiteRenderer::Result shot =
            byService ? renderByService(service, target, limits) : SiteRenderer::render(target, limits);
        if (!shot.ok) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to fetch screenshot %lu: %s", static_cast<unsigned long>(id),
                      shot.error.c_str());
            // The service's own status is the record's text as it stands;
            // no answer at all is "Failed to fetch".
            fail(byService ? (shot.error.empty() ? std::string("Failed to fetch") : shot.error)
                           : "Failed to fetch: " + shot.error);
        } else {
            DB::Connection db = DbPool::getConnection();
            store(db, account, id, shot.png, suffixOf(shot.png));
        }
    } catch (const FetchFailure& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to fetch screenshot %lu: %s", static_cast<unsigned long>(id),
                  e.what());
        fail(e.what());
    } catch (const std::invalid_argument& e) {
        // A host or address that cannot go into the browser's rules.
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to fetch screenshot %lu: %s", static_cast<unsigned long>(id),
                  e.what());
        fail(std::string("Failed to fetch: ") + e.what());
    } catch (const DB::DBException& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "DB Error: %s", e.what());
        fail("Internal database error");
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while saving screenshot to cache: %s", e.what());
        fail("Error while saving screenshot to cache");
    }
    startFetch(queue);
}

} // namespace Objects
