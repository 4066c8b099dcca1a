// The REST API of the running service on loopback (the real program as
// root with a temporary state, SQLite, plain HTTP), measured against the
// library's tiny routed GET served on a loop thread of this process, all
// over keep-alive connections of one blocking client:
//
//   BM_AccountGet   GET /api/v1/accounts/{account} as JSON, checked once by
//                   a browser session (cookie) and once by an API key,
//                   against the panel's own cheapest answer (the not-found
//                   answer of a path no route takes) and the tiny GET.
//                   Goals: each account GET at most 2x the not-found
//                   answer's server processor time ("session_per_notfound",
//                   "apikey_per_notfound"), and the not-found answer at most
//                   1.3x the tiny GET ("notfound_per_tiny"). Run it with
//                   QV_BENCH_JOURNAL=WAL as well (an installation's
//                   database): only there do the caller's check and the
//                   answer's reads share one read transaction, on one of
//                   the read-only connections. Every request of every
//                   lane carries an id of its own, as a client's requests
//                   differ, so that each answer is made for it.
//   BM_AccountList  GET /api/v1/accounts?count=100&page=N over 100,000
//                   accounts of the caller, against the list's own page
//                   statement without its total run directly on the same
//                   database file (the rows fetched, no objects built): the
//                   total, the objects and the answer are what the ratio
//                   shows. Goal: at most 1.2x ("ratio_cpu"). The first page
//                   is measured in the same turns: "deep_per_first_cpu"
//                   is what the rows before page N add.
//   BM_ReaderUnderMakers  GET /api/v1/customers/{cid} and GET /api/v1/panel
//                   by an API key on one keep-alive connection, first alone,
//                   then while 8 clients make customers with a user and a
//                   password at full speed (run with QV_BENCH_JOURNAL=WAL:
//                   an installation's database). Goal: the reader's p99
//                   under the makers at most 2x its p99 alone
//                   ("loaded_per_quiet_p99"); "made_per_s" is the makers'
//                   rate.
//
// The server side is given as processor time per request (the service's
// processes, the tiny server's loop thread); wall times beside it. A loaded
// machine makes the wall times mostly waiting. With QV_BENCH_BASELINE set
// (see ServiceBench.h), BM_AccountGet also measures that earlier build's
// service in the same rounds ("base_" counters, and "<lane>_per_base" for
// this build's processor time over the baseline's): before and after side
// by side under the same load.
#include "BenchSmoke.h"
#include "ServiceBench.h"

#include "server/Lists/Accounts.h"
#include "server/Session/ApiSession.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/TableQuery.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace servicebench;

const std::string kKey = "benchkeybenchkeybenchkeybenchk01";
constexpr int kAccounts = 100000;

std::string driverDir()
{
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string();
}

// The service with an API key and the provider's rights for its
// administrator, a browser session of it, and one account made over the
// API. Made once.
struct Road {
    Service& service;
    std::string sessionId, cookie;

    explicit Road(Service& s) : service(s)
    {
        {
            DB::Driver driver("sqlite", driverDir().c_str());
            std::unique_ptr<DB::Connection> c(
                driver.connect("", (service.dir() + "/db/panel.db").c_str(), "", "", ""));
            Crypt::init(*c);
            const std::string stored = Crypt::encrypt(kKey);
            auto s = c->prepare(
                "INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (1, 0, 'bench', :1, 15)");
            s->bindString(stored.c_str());
            s->execute();
            s.reset();
            for (const char* pair : {"1, 3", "1, 6", "1, 7", "2, 0", "2, 1", "2, 10", "3, 1"})
                c->exec((std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                                     "CP_NEG) VALUES (1, ") +
                         pair + ", 0)")
                            .c_str());
        }
        Client c(service.port);
        const std::string body =
            nlohmann::json{{"login", "admin"}, {"passwd", kPassword}, {"auth", {{"confirm", true}}}}.dump();
        std::string answer, head;
        if (c.roundTrip("POST /quintovale/app/login HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        &answer, &head) != 200)
            throw std::runtime_error("login refused: " + answer);
        sessionId = nlohmann::json::parse(answer).at("id");
        const size_t at = head.find("\r\nSet-Cookie: id=");
        if (at == std::string::npos)
            throw std::runtime_error("no session cookie");
        cookie = head.substr(at + 17, head.find(';', at) - at - 17);
        const std::string account = nlohmann::json{{"name", "bench1"}, {"comment", "b"}}.dump();
        if (c.roundTrip("POST /quintovale/api/v1/accounts HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + kKey +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(account.size()) +
                            "\r\n\r\n" + account,
                        &answer) != 201)
            throw std::runtime_error("account not made: " + answer);
    }

    static Road& get()
    {
        static Road r(Service::get());
        return r;
    }
    // The same on the baseline's service; null without one.
    static Road* baseline()
    {
        static std::unique_ptr<Road> r = Service::baseline() ? std::make_unique<Road>(*Service::baseline()) : nullptr;
        return r.get();
    }

    // Each made anew carries an id of its own (ownId).
    std::string byKey(const std::string& path) const
    {
        return "GET /quintovale/api/v1" + path + " HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\n"
               "Authorization: Bearer " + kKey + "\r\n" + ownId() + "\r\n";
    }
    std::string bySession(const std::string& path) const
    {
        return "GET /quintovale/api/v1" + path + (path.find('?') == std::string::npos ? "?" : "&") + "id=" +
               sessionId + " HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\nCookie: id=" + cookie +
               "\r\n" + ownId() + "\r\n";
    }

    // A header line no other request carries, as a browser's or a script's
    // request id: no two requests of a lane are byte-equal, so that no
    // figure can be an answer kept for the one before.
    static std::string ownId()
    {
        static std::atomic<uint64_t> n{0};
        return "X-Request-Id: " + std::to_string(++n) + "\r\n";
    }
};

std::string tinyRequest()
{
    return "GET /tiny HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\n" + Road::ownId() + "\r\n";
}

std::string notFoundRequest()
{
    return "GET /no/such/page HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\n" + Road::ownId() + "\r\n";
}

// One kind of request measured in blocks: its client, its requests (each
// made anew) and the processor time of the side that serves it.
struct Lane {
    std::string name;
    Client client;
    std::function<std::string()> request;
    std::function<double()> cpuUs;
    double cpu = 0, wall = 0;
    int status = 200;
};

// Runs a block of each lane in turn, so that the load of the machine falls
// on all of them alike; false after a failed request.
bool runBlocks(benchmark::State& state, std::vector<std::unique_ptr<Lane>>& lanes, int block)
{
    std::vector<std::string> requests(static_cast<size_t>(block));
    for (auto& lane : lanes) {
        // Made before the clock starts: the client's own work stays out of
        // the wall time.
        for (std::string& r : requests)
            r = lane->request();
        const double c0 = lane->cpuUs();
        const auto t0 = Clock::now();
        for (const std::string& r : requests)
            if (lane->client.roundTrip(r) != lane->status) {
                state.SkipWithError((lane->name + " failed").c_str());
                return false;
            }
        lane->wall += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        lane->cpu += lane->cpuUs() - c0;
    }
    return true;
}

void BM_AccountGet(benchmark::State& state)
{
    TinyServer tinyServer;
    std::vector<std::unique_ptr<Lane>> lanes;
    auto addRoad = [&](Road& road, const std::string& prefix) {
        Service* service = &road.service;
        auto cpu = [service] { return service->cpuUs(); };
        lanes.push_back(std::make_unique<Lane>(Lane{prefix + "session", Client(service->port),
                                                    [&road] { return road.bySession("/accounts/bench1"); }, cpu}));
        lanes.push_back(std::make_unique<Lane>(Lane{prefix + "apikey", Client(service->port),
                                                    [&road] { return road.byKey("/accounts/bench1"); }, cpu}));
        lanes.push_back(
            std::make_unique<Lane>(Lane{prefix + "notfound", Client(service->port), notFoundRequest, cpu, 0, 0, 404}));
    };
    // A set-up that fails ends the benchmark, not the program: the services
    // are stopped at exit only when it returns normally.
    try {
        addRoad(Road::get(), "");
        if (Road* base = Road::baseline())
            addRoad(*base, "base_");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    lanes.push_back(std::make_unique<Lane>(
        Lane{"tiny", Client(tinyServer.port), tinyRequest, [&tinyServer] { return tinyServer.cpuUs(); }}));
    for (auto& lane : lanes) {
        std::string body;
        if (lane->client.roundTrip(lane->request(), &body) != lane->status) {
            state.SkipWithError((lane->name + " refused: " + body).c_str());
            return;
        }
    }
    constexpr int kBlock = 200;
    uint64_t calls = 0;
    for (auto _ : state) {
        if (!runBlocks(state, lanes, kBlock))
            return;
        calls += kBlock;
    }
    const double n = static_cast<double>(calls);
    const double tinyCpu = lanes.back()->cpu;
    std::map<std::string, double> cpuOf;
    for (auto& lane : lanes) {
        cpuOf[lane->name] = lane->cpu;
        state.counters[lane->name + "_cpu_us"] = lane->cpu / n;
        state.counters[lane->name + "_wall_us"] = lane->wall / n;
        if (lane != lanes.back())
            state.counters[lane->name + "_share"] = tinyCpu / lane->cpu;
    }
    for (const std::string prefix : {"", "base_"}) {
        if (!cpuOf.count(prefix + "notfound"))
            continue;
        const double notFound = cpuOf[prefix + "notfound"];
        state.counters[prefix + "session_per_notfound"] = cpuOf[prefix + "session"] / notFound;
        state.counters[prefix + "apikey_per_notfound"] = cpuOf[prefix + "apikey"] / notFound;
        state.counters[prefix + "notfound_per_tiny"] = notFound / tinyCpu;
    }
    // This build against the baseline's, request for request.
    if (cpuOf.count("base_notfound"))
        for (const std::string lane : {"session", "apikey", "notfound"})
            state.counters[lane + "_per_base"] = cpuOf[lane] / cpuOf["base_" + lane];
}
BENCHMARK(BM_AccountGet)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(5.0))->UseRealTime();

// 100,000 accounts of the administrator's customer with the object rights
// that saving an account writes, put straight into the database.
void fillAccounts(const std::string& file)
{
    DB::Driver driver("sqlite", driverDir().c_str());
    std::unique_ptr<DB::Connection> c(driver.connect("", file.c_str(), "", "", ""));
    c->begin();
    auto s = c->prepare(
        "INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_COMMENT, HC_WEBSPACE, HC_SORT1, "
        "HC_SORT2) VALUES (1, 1, :1, 'bench', 100, 'web', :2)");
    // The values are read at each execute.
    char name[32];
    uint32_t i = 0;
    s->bindString(name);
    s->bindUInt32(&i);
    for (; i < kAccounts; i++) {
        std::snprintf(name, sizeof name, "web%u", i);
        s->execute();
    }
    s.reset();
    c->exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
            "CP_NEG) SELECT 1, 2, 0, 1, HC_ID, 0 FROM HOSTINGCONTRACTS WHERE HC_COMMENT='bench'");
    c->commit();
}

// An API-key session of the administrator in this process, on its own pool
// over the service's database file, and a request for one list page.
struct ListFixture {
    explicit ListFixture(const std::string& file, const std::string& target)
        : pool(file),
          parsed("GET " + target + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + kKey + "\r\n\r\n"),
          request(parsed.request)
    {
    }
    ~ListFixture() { DbPool::cleanup(); }

    // The pool is ready before the request is parsed.
    struct Pool {
        explicit Pool(const std::string& file) { DbPool::init("", file, "", "", "sqlite", "", driverDir()); }
    } pool;
    servicebench::ParsedRequest parsed;
    HttpRequest* request;
};

void BM_AccountList(benchmark::State& state)
{
    Road* made = nullptr;
    try {
        made = &Road::get();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    Road& road = *made;
    const std::string file = road.service.dir() + "/db/panel.db";
    fillAccounts(file);
    const std::string page = "/accounts?count=100&page=" + std::to_string(kAccounts / 200);
    Client panel(road.service.port);
    std::string body;
    if (panel.roundTrip(road.byKey(page), &body) != 200) {
        state.SkipWithError(("list refused: " + body).c_str());
        return;
    }
    const nlohmann::json first = nlohmann::json::parse(body);
    if (first["data"].size() != 100 || first["count"] < kAccounts) {
        state.SkipWithError(("unexpected page: " + body.substr(0, 200)).c_str());
        return;
    }
    ListFixture f(file, "/quintovale/api/v1" + page);
    ApiSession session(*f.request);
    TableQuery query(*f.request, Lists::Accounts::showOptions, Lists::Accounts::sortOptions,
                     Lists::Accounts::filterOptions);
    constexpr int kBlock = 10;
    const std::string firstPage = "/accounts?count=100&page=1";
    double apiWall = 0, apiCpu = 0, sqlWall = 0, firstCpu = 0;
    uint64_t calls = 0, rows = 0;
    for (auto _ : state) {
        // The first page in the same turns: what a deep page costs beyond it
        // is what skipping the rows before it costs.
        const double f0 = road.service.cpuUs();
        for (int k = 0; k < kBlock; k++)
            if (panel.roundTrip(road.byKey(firstPage)) != 200) {
                state.SkipWithError("first page GET failed");
                return;
            }
        firstCpu += road.service.cpuUs() - f0;
        const double c0 = road.service.cpuUs();
        const auto t0 = Clock::now();
        for (int k = 0; k < kBlock; k++)
            if (panel.roundTrip(road.byKey(page)) != 200) {
                state.SkipWithError("list GET failed");
                return;
            }
        const auto t1 = Clock::now();
        apiCpu += road.service.cpuUs() - c0;
        {
            DB::Connection conn = DbPool::getConnection();
            for (int k = 0; k < kBlock; k++) {
                Lists::Accounts list(conn, &session, query);
                std::unique_ptr<DB::Statement> st = list.pageStatement(conn, Lists::Accounts::PageTotal::Omitted);
                while (DB::Row* row = st->fetchRow()) {
                    benchmark::DoNotOptimize(row);
                    rows++;
                }
            }
        }
        const auto t2 = Clock::now();
        apiWall += std::chrono::duration<double, std::micro>(t1 - t0).count();
        sqlWall += std::chrono::duration<double, std::micro>(t2 - t1).count();
        calls += kBlock;
    }
    const double n = static_cast<double>(calls);
    state.counters["api_cpu_us"] = apiCpu / n;
    state.counters["api_wall_us"] = apiWall / n;
    state.counters["sql_us"] = sqlWall / n;
    state.counters["rows_per_page"] = static_cast<double>(rows) / n;
    state.counters["ratio_cpu"] = apiCpu / sqlWall;
    state.counters["ratio_wall"] = apiWall / sqlWall;
    state.counters["first_page_cpu_us"] = firstCpu / n;
    state.counters["deep_per_first_cpu"] = apiCpu / firstCpu;
}
BENCHMARK(BM_AccountList)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(5.0))->UseRealTime();

// The reader's wall times, in milliseconds, sorted.
double percentile(std::vector<double>& ms, double p)
{
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
}

std::string post(const std::string& path, const std::string& body)
{
    return "POST /quintovale/api/v1" + path + " HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\n"
           "Authorization: Bearer " + kKey + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A customer with a contact of its own and a main user with a password;
// false when either was refused.
bool makeCustomer(Client& c, const std::string& cid)
{
    std::string answer;
    if (c.roundTrip(post("/contacts", nlohmann::json{{"type", "person"}, {"firstName", "Load"}, {"lastName", cid},
                                                     {"countryCode", "DE"}}.dump()),
                    &answer) != 201)
        return false;
    const std::string contact = nlohmann::json::parse(answer)["data"]["id"];
    const nlohmann::json customer{{"id", cid},
                                  {"contact", contact},
                                  {"user", {{"login", cid}, {"password", "Load!Secret42"}, {"contact", contact}}}};
    return c.roundTrip(post("/customers", customer.dump()), &answer) == 201;
}

struct ReaderFigures {
    double quietP99 = 0, quietP50 = 0, loadedP99 = 0, loadedP50 = 0, madePerSecond = 0;
    bool ok = true;
};

ReaderFigures readerUnderMakers(Road& road, const std::string& prefix, int makers, int perMaker)
{
    ReaderFigures f;
    Client reader(road.service.port);
    const std::string cid = prefix + "READ";
    if (!makeCustomer(reader, cid)) {
        f.ok = false;
        return f;
    }
    const std::string requests[] = {road.byKey("/customers/" + cid), road.byKey("/panel")};
    auto readOnce = [&](size_t i, std::vector<double>& into) {
        const auto t0 = Clock::now();
        if (reader.roundTrip(requests[i % 2]) != 200)
            f.ok = false;
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    std::vector<double> quiet, loaded;
    for (size_t i = 0; i < 400; i++)
        readOnce(i, quiet);
    std::atomic<bool> done{false};
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int m = 0; m < makers; m++)
        threads.emplace_back([&, m] {
            Client c(road.service.port);
            for (int k = 0; k < perMaker; k++)
                if (makeCustomer(c, prefix + std::to_string(m) + "x" + std::to_string(k)))
                    made++;
        });
    std::thread reading([&] {
        for (size_t i = 0; !done; i++)
            readOnce(i, loaded);
    });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    reading.join();
    f.ok = f.ok && made == makers * perMaker;
    f.madePerSecond = made / seconds;
    f.quietP50 = percentile(quiet, 0.5);
    f.quietP99 = percentile(quiet, 0.99);
    f.loadedP50 = percentile(loaded, 0.5);
    f.loadedP99 = percentile(loaded, 0.99);
    return f;
}

void BM_ReaderUnderMakers(benchmark::State& state)
{
    std::vector<std::pair<std::string, Road*>> roads;
    try {
        roads.emplace_back("", &Road::get());
        if (Road* base = Road::baseline())
            roads.emplace_back("base_", base);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    int round = 0;
    for (auto _ : state) {
        // Each service in turn, so that the machine's load falls on both.
        for (auto& [prefix, road] : roads) {
            const ReaderFigures f =
                readerUnderMakers(*road, "L" + std::to_string(round) + (prefix.empty() ? "n" : "b"), 8, 6);
            if (!f.ok) {
                state.SkipWithError((prefix + "a request was refused").c_str());
                return;
            }
            state.counters[prefix + "quiet_p50_ms"] = f.quietP50;
            state.counters[prefix + "quiet_p99_ms"] = f.quietP99;
            state.counters[prefix + "loaded_p50_ms"] = f.loadedP50;
            state.counters[prefix + "loaded_p99_ms"] = f.loadedP99;
            state.counters[prefix + "loaded_per_quiet_p99"] = f.loadedP99 / f.quietP99;
            state.counters[prefix + "made_per_s"] = f.madePerSecond;
        }
        round++;
    }
}
BENCHMARK(BM_ReaderUnderMakers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
