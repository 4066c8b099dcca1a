// Propagation of a DNS record change: a zone of 10,000 records made through
// REST in one request and served by the real BIND 9 the panel host's own
// agent configured (its Lua scripts under a private root), then 200 changes
// of one A record's address each, PATCHed through REST and timed from the
// REST answer (curl's exit) to the primary serving the new address, seen by
// a UDP probe of this program and then by dig, with the CPU the panel and
// its agent spent per change (/proc/<pid>/stat of the service's process
// tree, with the programs it waited for). Against the same changes sent by
// nsupdate with a TSIG key to a second named configured by hand with the
// same 10,000 records and an update-policy, timed from nsupdate's exit the
// same way, and nsupdate's own CPU per change. Reported: p50, p90 and p99
// of both and their ratios, CPU per change of both and their ratio, and how
// long the zone took to be served after its REST answer.
//
// The PATCH alone is timed once more over one kept-alive connection (no
// client start, no TLS handshake): from the request to its answer, against
// its reference, the transaction of the same SQL statements the handler
// writes (DOMAINDATA, OBJECTLOG, LOG, the zone's serial and lock, the
// host's flags) committed bare on the same database file through the same
// driver and options ("patch_p50_ms", "bare_commit_p50_ms",
// "patch_per_bare_commit"). The panel's database runs in the journal mode
// its installed configuration names (WAL). Run as root; the load average
// is printed beside.
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "ServiceBench.h"
#include "WebRoadFixture.h"

#include "common/Crypt.h"
#include "common/TsigKey.h"

#include "libtessel/DB/DB.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using benchfigures::percentile;

// The zone's records (the smoke run: a hundred).
const int kRecords = benchsmoke::size(10000, 100);
// QV_BENCH_CHANGES sets another number of changes (a short trial run).
int changeCount()
{
    const char* n = std::getenv("QV_BENCH_CHANGES");
    return n && std::atoi(n) > 0 ? std::atoi(n) : benchsmoke::size(200, 3);
}
const std::string kZone = "bench.test";
// The panel's database options, as its installed configuration names them
// (QV_BENCH_JOURNAL names another journal mode, for a comparison).
const std::string kDbOptions = "create,journal_mode=" +
    std::string(std::getenv("QV_BENCH_JOURNAL") && *std::getenv("QV_BENCH_JOURNAL") ? std::getenv("QV_BENCH_JOURNAL")
                                                                                      : "WAL");

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double childrenCpu()
{
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

std::string host(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "h%05d", i);
    return name;
}

std::string address(int i, int generation)
{
    return std::to_string(10 + generation % 200) + "." + std::to_string(i / 256 % 256) + "." +
        std::to_string(i % 256) + ".1";
}

// Whether the name server at 127.0.0.1:port answers `name` A with exactly
// the one address `want`: one UDP query without recursion, waited for up to
// a second. Far finer than a dig run (a process start, some 30 ms on a
// loaded machine), so the moment a change is served is seen to within a
// round trip; dig then confirms what it saw.
bool answersWith(int port, const std::string& name, const std::string& want)
{
    in_addr wanted{};
    if (::inet_pton(AF_INET, want.c_str(), &wanted) != 1)
        return false;
    std::string query("\x51\x7e\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    for (size_t at = 0; at <= name.size();) {
        const size_t dot = std::min(name.find('.', at), name.size());
        query += static_cast<char>(dot - at);
        query += name.substr(at, dot - at);
        at = dot + 1;
    }
    query += std::string("\x00\x00\x01\x00\x01", 5);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char buf[512];
    ssize_t n = -1;
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
        static_cast<ssize_t>(query.size()))
        n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    // Our id, a response, no error, one answer: the question as sent, then
    // a compressed owner name, type A, class IN, TTL, length 4.
    const size_t answer = query.size();
    if (n < static_cast<ssize_t>(answer + 16) || buf[0] != 0x51 || buf[1] != 0x7e || !(buf[2] & 0x80) ||
        (buf[3] & 0x0f) != 0 || buf[6] != 0 || buf[7] != 1)
        return false;
    const unsigned char* rr = buf + answer;
    return rr[0] == 0xc0 && rr[2] == 0 && rr[3] == 1 && rr[4] == 0 && rr[5] == 1 && rr[10] == 0 && rr[11] == 4 &&
        std::memcmp(rr + 12, &wanted, 4) == 0;
}

// The road's fixture, driven outside a test run.
class Road : public servicetest::WebRoad {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }

    // A request as a client sends it, the body from a file; the status code
    // (the answer's body is kept in `answer`).
    std::string send(const std::string& method, const std::string& path, const json& body)
    {
        const std::string file = tmp / "request.json";
        std::ofstream(file, std::ios::trunc) << body.dump();
        auto r = testsupport::run({"/usr/bin/curl", "-sk", "-o", tmp / "answer.json", "-w", "%{http_code}", "-X",
            method, "-H", "Authorization: Bearer " + kKey, "-H", "Content-Type: application/json", "--data-binary",
            "@" + file, "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path});
        answer = testsupport::readFile(tmp / "answer.json");
        return r.out;
    }

    // Waits until dig at `ns` answers `want` for the host; false after the
    // deadline.
    static bool seen(const RealService::Named& ns, const std::string& name, const std::string& want,
        std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        const auto start = Clock::now();
        while (ns.dig(name + "." + kZone, "A") != want + "\n")
            if (Clock::now() - start > deadline)
                return false;
        return true;
    }

    // Times from `from` until the name server serves the host's new
    // address: first seen by the probe, then by a dig run (at its exit);
    // `within` counts the changes served already at the first probe.
    // False after a minute.
    static bool timeChange(const RealService::Named& ns, const std::string& name, const std::string& want,
        Clock::time_point from, std::vector<double>& probeMs, std::vector<double>& digMs, int& within)
    {
        const bool quick = answersWith(ns.port, name + "." + kZone, want);
        within += quick ? 1 : 0;
        const auto deadline = from + std::chrono::seconds(60);
        while (!quick && !answersWith(ns.port, name + "." + kZone, want))
            if (Clock::now() > deadline)
                return false;
        probeMs.push_back(ms(Clock::now() - from));
        if (!seen(ns, name, want))
            return false;
        digMs.push_back(ms(Clock::now() - from));
        return true;
    }

    void fail(benchmark::State& state, const std::string& what)
    {
        state.SkipWithError(what.c_str());
        std::cerr << what << "\n" << answer << "\n" << log().substr(log().size() > 4000 ? log().size() - 4000 : 0)
                  << "\n";
        down();
    }

    // The primary's zone of the panel: the template with the host's own
    // name server, the contract, and the zone with its records in one POST.
    bool zoneThroughRest(benchmark::State& state, const json& records)
    {
        const std::string ids = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        if (ids.empty()) {
            fail(state, "no server of the panel host");
            return false;
        }
        const std::string server = ids.substr(0, ids.find('\n'));
        if (!servicetest::waitFor([&] {
                return query("SELECT COUNT(*) FROM NAMESERVERS WHERE NS_FOUND=1 AND NS_SERVERID=" + server) == "1\n";
            })) {
            fail(state, "the agent reported no name server");
            return false;
        }
        // The provider manages its host's name server: as the name server's
        // own save does, it gets the key of the panel's dynamic updates
        // (hmac-sha256), stored encrypted, and the keys go out again.
        std::string tsig;
        {
            DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
            std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
            Crypt::init(*c);
            tsig = Crypt::encrypt(static_cast<std::string>(TsigKey(3)));
        }
        sql("UPDATE NAMESERVERS SET NS_MANAGED=1, NS_TSIG='" + tsig + "', NS_TSIG_ALGO=3, NS_UPDATEKEYS=1 WHERE "
            "NS_SERVERID=" + server);
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
            "CP_OBJECTID) VALUES (1, 3, 3, 2, " + server + ")");
        // The template wants a secondary: an external one that is never
        // asked (nothing listens on its port 53).
        if (send("POST", "/dns/ext-servers",
                {{"name", "ns2.secondary.test"}, {"ips", json::array({"127.0.0.1"})}, {"tsig", {{"enabled", false}}}})
            != "201") {
            fail(state, "the external secondary was refused");
            return false;
        }
        if (send("POST", "/dns/templates",
                {{"name", "bench"},
                    {"primary", {{"id", "localhost"}, {"name", "ns1." + kZone}, {"ttl", 3600}, {"hidden", false}}},
                    {"secondaries", json::array({{{"id", "ns2.secondary.test"}, {"name", "ns2.secondary.test"},
                                        {"ttl", 3600}, {"external", true}}})},
                    {"soa", {{"email", "hostmaster@" + kZone}, {"refresh", 7200}, {"retry", 900},
                                {"expire", 1209600}, {"negativeTtl", 300}, {"ttl", 3600}}}})
            != "201") {
            fail(state, "the template was refused");
            return false;
        }
        const std::string contract = uniqueName("dnsb");
        if (send("POST", "/accounts", {{"name", contract}}) != "201") {
            fail(state, "the contract was refused");
            return false;
        }
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
            "CP_OBJECTID, CP_NEG) SELECT 1, 2, 3, 1, HC_ID, 0 FROM HOSTINGCONTRACTS WHERE HC_NAME='" + contract + "'");

        const auto asked = Clock::now();
        const std::string status = send("POST", "/domains",
            {{"account", contract}, {"domain", kZone}, {"dnsTemplate", "bench"}, {"dns", {{"rr", records}}}});
        const auto answered = Clock::now();
        if (status != "201") {
            fail(state, "the zone was refused (" + status + ")");
            return false;
        }
        const auto& primary = svc.named(0);
        // Served: the first and the last record are there.
        if (!seen(primary, host(kRecords - 1), address(kRecords - 1, 0), std::chrono::seconds(600)) ||
            !seen(primary, host(1), address(1, 0))) {
            fail(state, "the zone was never served: " + primary.dig(kZone, "SOA", {"+norec"}));
            return false;
        }
        state.counters["zone_rest_ms"] = ms(answered - asked);
        state.counters["zone_served_after_answer_ms"] = ms(Clock::now() - answered);
        // All of it: a transfer (the external secondary's address is
        // loopback's, so dig may ask for one) holds every A record.
        const std::string all = primary.dig(kZone, "AXFR", {"+noall", "+answer"});
        size_t addresses = 0;
        for (size_t at = all.find("\tA\t"); at != std::string::npos; at = all.find("\tA\t", at + 1))
            ++addresses;
        if (addresses != static_cast<size_t>(kRecords)) {
            fail(state, "the zone holds " + std::to_string(addresses) + " A records: " + all.substr(0, 300));
            return false;
        }
        // The changes begin once the primary has acknowledged all of its
        // journal: a host update journalled while the zone's addZone is
        // unanswered waits for the zone to arrive first.
        if (!servicetest::waitFor([&] { return query("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SRVTYPE=1") == "0\n"; },
                600)) {
            fail(state, "the primary's journal was never acknowledged");
            return false;
        }
        return true;
    }

    // The same zone by hand on the second named: a zone file, a key and an
    // update-policy for it, read with rndc reconfig.
    bool zoneByHand(benchmark::State& state, const std::string& keyFile)
    {
        const auto& ns = svc.named(1);
        const std::string secret = testsupport::run({"/usr/bin/openssl", "rand", "-base64", "32"}).out;
        const std::string key =
            "key \"bench-ref\" { algorithm hmac-sha256; secret \"" + secret.substr(0, secret.find('\n')) + "\"; };\n";
        std::ofstream(keyFile) << key;
        ::chmod(keyFile.c_str(), 0600);
        const std::string zoneFile = ns.root + "/var/lib/bind/" + kZone + ".zone";
        {
            std::ofstream z(zoneFile);
            z << "$TTL 3600\n@ IN SOA ns1 hostmaster 1 7200 900 1209600 300\n@ IN NS ns1\n"
              << "ns1 300 IN A 192.0.2.53\n";
            for (int i = 1; i < kRecords; ++i)
                z << host(i) << " 300 IN A " << address(i, 0) << "\n";
        }
        testsupport::run({"/bin/chown", "bind:bind", zoneFile});
        std::ofstream(ns.root + "/etc/bind/named.conf.local", std::ios::app)
            << key << "zone \"" << kZone << "\" { type primary; file \"" << zoneFile
            << "\"; update-policy { grant \"bench-ref\" zonesub ANY; }; };\n";
        const auto asked = Clock::now();
        const auto reconfig = ns.rndc({"reconfig"});
        if (reconfig.status != 0 || !seen(ns, host(kRecords - 1), address(kRecords - 1, 0))) {
            fail(state, "the hand-made zone was not served: " + reconfig.out);
            return false;
        }
        state.counters["by_hand_zone_served_ms"] = ms(Clock::now() - asked);
        return true;
    }

    // The PATCH over one kept-alive plain connection, each a real change
    // served before the next, beside the bare commit of its statements.
    bool keptAlive(benchmark::State& state, const RealService::Named& primary, const std::vector<int>& hosts)
    {
        const int rounds = benchsmoke::size(200, 5);
        servicebench::Client client(httpPort);
        std::vector<double> patchMs, bareMs;
        std::vector<double> unusedProbe, unusedDig;
        int unusedFirst = 0;
        for (int i = 0; i < rounds; ++i) {
            const int h = hosts[static_cast<size_t>(i) % hosts.size()];
            const std::string name = host(h), value = address(h, 2 + i);
            const std::string body =
                json{{"dns", {{"rr", json::array({{{"host", name}, {"type", "A"}, {"ttl", 300}, {"address", value}}})}}}}
                    .dump();
            const std::string request = "PATCH /quintovale/api/v1/domains/" + kZone + "/" + name +
                " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + kKey +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body;
            const auto asked = Clock::now();
            const int status = client.roundTrip(request, &answer);
            const auto answered = Clock::now();
            if (status != 204) {
                fail(state, "the kept-alive change was refused (" + std::to_string(status) + ")");
                return false;
            }
            patchMs.push_back(ms(answered - asked));
            if (!timeChange(primary, name, value, answered, unusedProbe, unusedDig, unusedFirst)) {
                fail(state, "the kept-alive change was never served: " + name);
                return false;
            }
        }
        if (!bareCommits(state, rounds, bareMs))
            return false;
        const double p50 = percentile(patchMs, 0.5), bare = percentile(bareMs, 0.5);
        state.counters["patch_p50_ms"] = p50;
        state.counters["patch_p99_ms"] = percentile(patchMs, 0.99);
        state.counters["bare_commit_p50_ms"] = bare;
        state.counters["patch_per_bare_commit"] = bare > 0 ? p50 / bare : 0;
        return true;
    }

    // The writes of one record's PATCH as the handler runs them (in its
    // order, with values of the same shapes), as one transaction on the
    // panel's database through the driver and options the panel uses; the
    // rows go again at the end.
    bool bareCommits(benchmark::State& state, int rounds, std::vector<double>& out)
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", kDbOptions.c_str()));
        const std::string zone = query("SELECT D_ID FROM DOMAINS WHERE D_NAME='" + kZone + "'");
        const std::string sub = query("SELECT SD_ID FROM SUBDOMAINS WHERE SD_HOST='" + host(1) + "' AND SD_DOMAINID=" +
                                      zone.substr(0, zone.find('\n')));
        if (zone.empty() || sub.empty()) {
            fail(state, "no zone or host for the bare commits");
            return false;
        }
        const uint64_t zoneId = std::stoull(zone), subId = std::stoull(sub);
        const std::string data = "{\"rr\":\"" + host(1) + " 300 IN A 10.0.0.1\"}";
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            c->begin();
            {
                auto lock = c->prepare("UPDATE DOMAINS SET D_ID=D_ID WHERE D_ID=:1");
                lock->bindUInt64(&zoneId);
                lock->execute();
                auto flags = c->prepare("UPDATE SUBDOMAINS SET SD_FLAGS=SD_FLAGS WHERE SD_ID=:1");
                flags->bindUInt64(&subId);
                flags->execute();
                auto rr = c->prepare("INSERT INTO DOMAINDATA (DD_DATA1, DD_DOMAINID, DD_HOST, DD_STATUS, DD_TTL, "
                                     "DD_TYPE) VALUES ('10.0.0.1', :1, 'bare-bench', 0, 300, 1)");
                rr->bindUInt64(&zoneId);
                rr->execute();
                for (int line = 0; line < 3; ++line) {
                    auto log = c->prepare("INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_REALUSERID, "
                                          "LOG_TIMESTAMP, LOG_MODULEID, LOG_EVENTID, LOG_MESSAGE, LOG_DATA) VALUES "
                                          "(1, 1, 1, 1, '2026-01-01 00:00:00', 3, 1, 'bare-bench', :1)");
                    log->bindString(data.c_str());
                    log->execute();
                }
                auto journal = c->prepare("INSERT INTO OBJECTLOG (OL_OBJTYPE, OL_OBJID, OL_SRVTYPE, OL_SRVID, OL_EVENT, "
                                          "OL_TS, OL_DATA, OL_DATATYPE) VALUES (2, :1, 2, 0, 4, '2026-01-01 00:00:00', "
                                          ":2, 1)");
                journal->bindUInt64(&subId);
                journal->bindString(data.c_str());
                journal->execute();
                auto serial = c->prepare("UPDATE DOMAINS SET D_SERIAL=D_SERIAL WHERE D_ID=:1");
                serial->bindUInt64(&zoneId);
                serial->execute();
            }
            c->commit();
            out.push_back(ms(Clock::now() - start));
        }
        // External secondaries' journal rows are never sent (server type 2):
        // the bare rows reach no name server, and go here.
        c->begin();
        c->prepare("DELETE FROM DOMAINDATA WHERE DD_HOST='bare-bench'")->execute();
        c->prepare("DELETE FROM LOG WHERE LOG_MESSAGE='bare-bench'")->execute();
        c->prepare("DELETE FROM OBJECTLOG WHERE OL_SRVTYPE=2 AND OL_SRVID=0")->execute();
        c->commit();
        return true;
    }

    void run(benchmark::State& state)
    {
        up();
        // As the installed configuration has it (conf/dev.conf.in).
        extraConfig += "db_options = " + kDbOptions + "\n";
        svc.startNamed();
        // The scripts reach the primary's named on its own ports.
        const std::string ports = svc.namedPorts(0) + ",953=" + std::to_string(svc.named(0).controlPort);
        setenv("QV_LUA_PORTS", ports.c_str(), 1);
        startPanel();

        // ns1 (the primary's own name, which named wants an address of) and
        // 9,999 hosts with one A record each.
        json records = json::array({{{"host", "ns1"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.53"}}});
        for (int i = 1; i < kRecords; ++i)
            records.push_back({{"host", host(i)}, {"type", "A"}, {"ttl", 300}, {"address", address(i, 0)}});
        if (!zoneThroughRest(state, records))
            return;
        const std::string keyFile = tmp / "bench-ref.key";
        if (!zoneByHand(state, keyFile))
            return;
        const auto& primary = svc.named(0);
        const auto& reference = svc.named(1);

        // The hosts changed, spread over the zone, each once.
        const int changes = changeCount();
        std::vector<int> changed;
        for (int i = 0; i < changes; ++i)
            changed.push_back(1 + (i * 7919) % (kRecords - 1));
        std::vector<double> panelMs, handMs, panelDigMs, handDigMs, restMs;
        // Changes already served at the first probe after the answer.
        int panelFirst = 0, handFirst = 0;
        double panelCpu = 0, handCpu = 0;
        for (auto _ : state) {
            std::vector<int> tree = benchfigures::processTree(pidFromFile());
            auto treeCpu = [&] {
                double sum = 0;
                for (int pid : tree)
                    sum += benchfigures::processCpuSeconds(pid);
                return sum;
            };
            for (int i = 0; i < changes; ++i) {
                const std::string name = host(changed[static_cast<size_t>(i)]);
                const std::string value = address(changed[static_cast<size_t>(i)], 1);

                // Through the panel.
                const double before = treeCpu();
                const auto asked = Clock::now();
                const std::string status = send("PATCH", "/domains/" + kZone + "/" + name,
                    {{"dns", {{"rr", json::array({{{"host", name}, {"type", "A"}, {"ttl", 300},
                                                   {"address", value}}})}}}});
                const auto answered = Clock::now();
                if (status != "204") {
                    fail(state, "the change was refused (" + status + ")");
                    return;
                }
                if (!timeChange(primary, name, value, answered, panelMs, panelDigMs, panelFirst)) {
                    fail(state, "the change was never served: " + name);
                    return;
                }
                restMs.push_back(ms(answered - asked));
                panelCpu += treeCpu() - before;

                // By hand: nsupdate with the key.
                const std::string script = "server " + reference.address + " " + std::to_string(reference.port) +
                    "\nzone " + kZone + "\nupdate delete " + name + "." + kZone + " A\nupdate add " + name + "." +
                    kZone + " 300 A " + value + "\nsend\n";
                const double handBefore = childrenCpu();
                const auto sent = testsupport::run({"/usr/bin/nsupdate", "-k", keyFile}, script);
                const auto exited = Clock::now();
                handCpu += childrenCpu() - handBefore;
                if (sent.status != 0) {
                    fail(state, "nsupdate failed: " + sent.out);
                    return;
                }
                if (!timeChange(reference, name, value, exited, handMs, handDigMs, handFirst)) {
                    fail(state, "nsupdate's change was never served: " + name);
                    return;
                }
            }
            if (benchfigures::processTree(pidFromFile()) != tree)
                std::cerr << "note: the service's processes changed during the run\n";
        }
        if (!keptAlive(state, primary, changed))
            return;
        const double p50 = percentile(panelMs, 0.5), p99 = percentile(panelMs, 0.99);
        const double h50 = percentile(handMs, 0.5), h99 = percentile(handMs, 0.99);
        const double cpu = panelCpu / changes * 1000, hand = handCpu / changes * 1000;
        // The PATCH itself, from the request to its answer (curl included).
        state.counters["patch_rest_p50_ms"] = percentile(restMs, 0.5);
        state.counters["patch_rest_p99_ms"] = percentile(restMs, 0.99);
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = p99;
        state.counters["nsupdate_p50_ms"] = h50;
        state.counters["nsupdate_p99_ms"] = h99;
        state.counters["ratio_p50"] = h50 > 0 ? p50 / h50 : 0;
        state.counters["ratio_p99"] = h99 > 0 ? p99 / h99 : 0;
        state.counters["p90_ms"] = percentile(panelMs, 0.9);
        state.counters["nsupdate_p90_ms"] = percentile(handMs, 0.9);
        state.counters["served_at_first_probe"] = static_cast<double>(panelFirst) / changes;
        state.counters["nsupdate_served_at_first_probe"] = static_cast<double>(handFirst) / changes;
        // The same, as dig saw it (one dig run more).
        const double d50 = percentile(panelDigMs, 0.5), d99 = percentile(panelDigMs, 0.99);
        const double hd50 = percentile(handDigMs, 0.5), hd99 = percentile(handDigMs, 0.99);
        state.counters["dig_p50_ms"] = d50;
        state.counters["dig_p99_ms"] = d99;
        state.counters["nsupdate_dig_p50_ms"] = hd50;
        state.counters["nsupdate_dig_p99_ms"] = hd99;
        state.counters["dig_ratio_p50"] = hd50 > 0 ? d50 / hd50 : 0;
        state.counters["dig_ratio_p99"] = hd99 > 0 ? d99 / hd99 : 0;
        state.counters["cpu_ms_per_change"] = cpu;
        state.counters["nsupdate_cpu_ms_per_change"] = hand;
        state.counters["ratio_cpu"] = hand > 0 ? cpu / hand : 0;
        benchfigures::labelWithLoad(state);
        down();
    }

    std::string answer;
};

void BM_DnsRecordPropagation(benchmark::State& state)
{
    Road road;
    road.run(state);
}
BENCHMARK(BM_DnsRecordPropagation)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
