// How soon a change made through REST reaches the agent's Lua function: the
// real service as root with its SQLite database and the panel host's own
// agent, which runs the Lua main script of the source tree in its journal
// mode (every call appends a line to the journal, the moment the function
// runs). A hosting account on the local server is changed 1,000 times, one
// change at a time, over one kept HTTPS connection; for each the time from
// the REST answer to the "QV.web.configureVHost" line of the journal is
// taken, and the next change waits until the agent's answer has cleared the
// account's update mark, so that no change waits behind another. Figures:
// p50, p99 and the largest delay (goal: p99 below 50 ms), and the REST
// answer time itself.

#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "Rest/RestAgentService.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;


// The fixture of the REST road tests, driven by hand.
class Panel : public servicetest::RestAgentService {
public:
    void TestBody() override {}

    void begin()
    {
        SetUp();
        mkdir((tmp / "lua").c_str(), 0755);
        std::ifstream src(QV_LUA_SCRIPT, std::ios::binary);
        std::ofstream(tmp / "lua/quintovale.lua", std::ios::binary) << src.rdbuf();
        journal = tmp / "lua/quintovale.journal";
        setenv("QV_LUA_PATH", (tmp / "lua").c_str(), 1);
        setenv("QV_LUA_JOURNAL", journal.c_str(), 1);
        // Each request logs at debug level: measure the service, not its log.
        extraConfig = "log_level = warning\n";
        start();
        addKey();
    }
    void end()
    {
        if (pidFromFile() > 0 && servicetest::alive(pidFromFile()))
            stop();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        TearDown();
    }

    // The customer and its account on the local server, configured once.
    void makeAccount()
    {
        json contact = api("POST", "/contacts", {{"type", "person"}, {"firstName", "Bench"}, {"lastName", "Mark"},
                                                 {"email", "bench@example.org"}, {"countryCode", "DE"}});
        if (contact["status"] != 201)
            throw std::runtime_error("contact: " + contact.dump());
        const std::string contactId = contact["body"]["data"]["id"];
        json customer = api("POST", "/customers",
            {{"id", "B100"}, {"contact", contactId},
             {"user", {{"login", "bench"}, {"password", "Bench!Secret42"}, {"contact", contactId}}}});
        if (customer["status"] != 201)
            throw std::runtime_error("customer: " + customer.dump());
        json made = api("POST", "/customers/B100/accounts",
            {{"name", "b100web"}, {"webspace", 100}, {"webserver", "localhost"}});
        if (made["status"] != 201)
            throw std::runtime_error("account: " + made.dump());
    }

    std::string panelDb() const { return tmp / "db/panel.db"; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1"; }
    static std::string key() { return kKey; }
    std::string logText() { return log(); }

    std::string journal;
};

// The account's update mark, read beside the service in WAL mode.
class UpdateMark {
public:
    explicit UpdateMark(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the panel's database");
        sqlite3_busy_timeout(_db, 5000);
        sqlite3_prepare_v2(_db, "SELECT COALESCE(HC_UPDATESTATUS, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='b100web'",
            -1, &_st, nullptr);
    }
    ~UpdateMark()
    {
        sqlite3_finalize(_st);
        sqlite3_close(_db);
    }
    bool clear()
    {
        sqlite3_reset(_st);
        bool done = sqlite3_step(_st) == SQLITE_ROW && sqlite3_column_int64(_st, 0) == 0;
        sqlite3_reset(_st);
        return done;
    }

private:
    sqlite3* _db = nullptr;
    sqlite3_stmt* _st = nullptr;
};

// Waits for the journal to grow past `from` with a line naming `fn`; the
// journal's new size, or 0 after `seconds`.
size_t awaitJournalLine(int inotify, const std::string& path, size_t from, const std::string& fn, double seconds)
{
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        std::string text = testsupport::readFile(path);
        if (text.size() > from && text.find(fn, from) != std::string::npos)
            return text.size();
        if (Clock::now() > end)
            return 0;
        pollfd p{inotify, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buf[4096];
            (void)!::read(inotify, buf, sizeof buf);
        }
    }
}

size_t keepBody(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

using benchfigures::percentile;

void BM_RestChangeToLua(benchmark::State& state)
{
    if (geteuid() != 0) {
        state.SkipWithError("the program runs as root only");
        return;
    }
    Panel panel;
    panel.begin();
    std::vector<double> delays, answers;
    try {
        panel.makeAccount();
        UpdateMark mark(panel.panelDb());
        if (!testsupport::waitUntil([&] { return mark.clear(); }, 60))
            throw std::runtime_error("the new account was not configured: " + panel.logText());

        int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (testsupport::readFile(panel.journal).empty())
            std::ofstream(panel.journal, std::ios::app).flush();
        inotify_add_watch(inotify, panel.journal.c_str(), IN_MODIFY);

        CURL* curl = curl_easy_init();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, ("Authorization: Bearer " + Panel::key()).c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        const std::string url = panel.base() + "/customers/B100/accounts/b100web";
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // The service's certificate is the test's self-signed one, on loopback.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

        const int changes = benchsmoke::size(1000, 3);
        for (auto _ : state) {
            for (int i = 0; i < changes; ++i) {
                const std::string change = json{{"webspace", 200 + i % 2}}.dump();
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, change.c_str());
                body.clear();
                size_t from = testsupport::readFile(panel.journal).size();
                auto t0 = Clock::now();
                CURLcode rc = curl_easy_perform(curl);
                auto t1 = Clock::now();
                long status = 0;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                if (rc != CURLE_OK || (status != 200 && status != 204))
                    throw std::runtime_error("change " + std::to_string(i) + ": " + curl_easy_strerror(rc) +
                                             " status " + std::to_string(status) + " " + body);
                if (awaitJournalLine(inotify, panel.journal, from, "QV.web.configureVHost", 30) == 0)
                    throw std::runtime_error("change " + std::to_string(i) + " did not reach the agent");
                auto t2 = Clock::now();
                answers.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                delays.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
                if (!testsupport::waitUntil([&] { return mark.clear(); }, 30))
                    throw std::runtime_error("the agent's answer did not clear the mark");
            }
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        ::close(inotify);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    panel.end();
    state.counters["changes"] = static_cast<double>(delays.size());
    state.counters["to_lua_p50_ms"] = percentile(delays, 0.5);
    state.counters["to_lua_p99_ms"] = percentile(delays, 0.99);
    state.counters["to_lua_max_ms"] = percentile(delays, 1.0);
    state.counters["rest_answer_p50_ms"] = percentile(answers, 0.5);
    state.counters["rest_answer_p99_ms"] = percentile(answers, 0.99);
}

} // namespace

BENCHMARK(BM_RestChangeToLua)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
