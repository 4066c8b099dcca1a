// Parts of the agent that need no running service: the panel address, the
// CPU identification and counters read from files in the kernel's form,
// the system information document built from a Lua state, and the lane
// that keeps jobs in their order on the agent's job queue.

#include "common/Lua/LuaConfig.h"
#include "common/Lua/QvLua.h"
#include "common/Lua/os_facts.h"
#include "agent/handlers/AppInstaller.h"
#include "agent/handlers/BasicHandler.h"
#include "agent/transfer/TransferClient.h"
#include "agent/ClientChild.h"
#include "agent/JobLane.h"
#include "agent/QvClientJobQueue.h"

#include "LoopThread.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>
#include <map>
#include <memory>
#include <set>
#include <string>

using nlohmann::json;

namespace {

TEST(AgentAddress, DefaultPortAndSupervisorPid)
{
    struct Case {
        const char* what;
        const char* setting;
        const char* expected;
    } cases[] = {
        {"IPv4 without port", "10.0.0.1", "10.0.0.1:788"},
        {"IPv4 with port", "10.0.0.1:900", "10.0.0.1:900"},
        {"name without port", "panel.example.org", "panel.example.org:788"},
        {"IPv6 ending in ':' gets brackets", "2001:db8::", "[2001:db8::]:788"},
        {"bracketed IPv6 is taken as having a port", "[2001:db8::1]", "[2001:db8::1]"},
        {"Unix socket stays, pid filled in", "socket:/run/qv-#pid#.sock", "socket:/run/qv-4242.sock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClientChild::panelAddress(c.setting, 4242), c.expected) << c.what;
    const std::string internal = std::string("socket:") + '\0' + "qvclient-internal-#pid#";
    EXPECT_EQ(ClientChild::panelAddress(internal, 77), std::string("socket:") + '\0' + "qvclient-internal-77");
}

// What each login's "AUTH_OK" leaves of the panel's server configuration,
// in order (each row sees what the rows before it stored), and the data
// address the agent's transfers then go to: a login without a
// configuration keeps the stored one, a port that does not fit or a value
// that is no text refuses the login.
TEST(AgentPanelLogin, TheServerConfigurationIsKeptAndTheDataPortChecked)
{
    struct Case {
        const char* what;
        json authOk;
        const char* server;
        const char* address; // nullptr: refused with refusal
        const char* refusal;
    } cases[] = {
        {"an offset of one", {{"serverConfig", {{"qvcp_data_port_offset", "1"}}}}, "192.0.2.7:788", "192.0.2.7:789",
         nullptr},
        {"no configuration keeps the offset", json::object(), "192.0.2.7:788", "192.0.2.7:789", nullptr},
        {"a configuration that is no object keeps it", {{"serverConfig", "x"}}, "203.0.113.5", "203.0.113.5:789",
         nullptr},
        {"an IPv6 panel", {{"serverConfig", {{"qvcp_data_port_offset", "1"}}}}, "[2001:db8::10]:7000",
         "[2001:db8::10]:7001", nullptr},
        {"the panel's own host", json::object(), "socket:/run/qv.sock", "socket:", nullptr},
        {"a data port past 65535", {{"serverConfig", {{"qvcp_data_port_offset", "64748"}}}}, "192.0.2.7:788",
         nullptr, "Invalid port 65536 for QVCP data socket"},
        {"the refused offset is what is stored", json::object(), "192.0.2.7:788", nullptr,
         "Invalid port 65536 for QVCP data socket"},
        {"a data port of 0", {{"serverConfig", {{"qvcp_data_port_offset", "-788"}}}}, "192.0.2.7:788", nullptr,
         "Invalid port 0 for QVCP data socket"},
        {"a value that is no text", {{"serverConfig", {{"qvcp_data_port_offset", 1}}}}, "192.0.2.7:788", nullptr,
         "type must be string"},
        {"which left the stored one", json::object(), "192.0.2.7:900", "192.0.2.7:112", nullptr},
        {"a configuration without an offset", {{"serverConfig", json::object()}}, "192.0.2.7:788", "", nullptr},
    };
    for (const auto& c : cases) {
        if (c.address) {
            const std::string got = BasicHandler::takeAuthOk(c.authOk, c.server, 4242);
            if (std::string(c.server).rfind("socket:", 0) == 0)
                EXPECT_EQ(got, std::string("socket:") + '\0' + "qvclient-internal-transfer-4242") << c.what;
            else
                EXPECT_EQ(got, c.address) << c.what;
            continue;
        }
        try {
            BasicHandler::takeAuthOk(c.authOk, c.server, 4242);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.what << ": " << e.what();
        }
    }
    EXPECT_EQ(BasicHandler::serverConfig(), json::object());
}

// Whether the agent's dumps and follows end with an end mark follows each
// login's answer, in order: a panel that says it reads them, then one from
// before them (a mark would reach its browsers as data), and values that
// are no true.
TEST(AgentPanelLogin, EachLoginSaysWhetherThePanelReadsEndMarks)
{
    const struct {
        json authOk;
        bool marks;
    } rows[] = {
        {{{"serverConfig", {{"qvcp_data_port_offset", "1"}}}, {"transferEndMark", true}}, true},
        {{{"serverConfig", {{"qvcp_data_port_offset", "1"}}}}, false},
        {{{"transferEndMark", true}}, true},
        {json::object(), false},
        {{{"transferEndMark", true}}, true},
        {{{"transferEndMark", "yes"}}, false},
        {{{"transferEndMark", true}}, true},
        {{{"transferEndMark", false}}, false},
    };
    for (const auto& row : rows) {
        BasicHandler::takeAuthOk(row.authOk, "192.0.2.7:788", 4242);
        EXPECT_EQ(TransferClient::panelReadsEndMarks(), row.marks) << row.authOk.dump();
    }
    TransferClient::setPanelReadsEndMarks(false);
}

TEST(AgentTask, UnknownKeys)
{
    ClientTask::removeTask(1, 2);
    EXPECT_THROW(ClientTask::getTask(1, 2), std::out_of_range);
    auto task = std::make_shared<ClientTask>();
    ClientTask::addTask(1, 2, task);
    EXPECT_EQ(ClientTask::getTask(1, 2), task.get());
    EXPECT_THROW(ClientTask::getTask(2, 1), std::out_of_range);
    ClientTask::removeTask(1, 2);
}

struct Handle {
    Handle() : h(os_init()) {}
    ~Handle() { os_free(h); }
    os_handle* h;
};

std::unique_ptr<os_cpu_ident, decltype(&os_cpu_ident_free)> identOf(const std::string& text)
{
    Handle handle;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    os_cpu_ident* ident = os_cpu_ident_read(handle.h, f);
    fclose(f);
    return {ident, os_cpu_ident_free};
}

std::string repeat(const std::string& entry, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "processor\t: " + std::to_string(i) + "\n" + entry + "\n";
    return out;
}

TEST(CpuIdent, TableOfHosts)
{
    struct Case {
        const char* what;
        std::string cpuinfo;
        unsigned flags;
        const char* vendor;
        const char* model;
        int physical, cores, extra, ht;
    } cases[] = {
        {"ARM host with known implementer and part",
            repeat("CPU implementer\t: 0x41\nCPU part\t: 0xd08", 4), 7, "ARM", "Cortex-A72", 4, 0, 0, 0},
        {"unknown implementer still counts a CPU", "processor : 0\nCPU implementer : 0x99\nCPU part : 0x1\n", 4, "",
            "", 1, 0, 0, 0},
        {"two physical ids among three entries",
            "processor : 0\nphysical id : 0\nprocessor : 1\nphysical id : 0\nprocessor : 2\nphysical id : 1\n", 4, "",
            "", 2, 0, 0, 0},
        {"hyper-threading", repeat("cpu cores\t: 4\nsiblings\t: 8", 2), 8 | 16 | 64, "", "", 0, 4, 4, 1},
        {"no processor line", "model name : ignored\n", 0, "", "", 0, 0, 0, 0},
        {"32-bit ARM named by its model", "processor : 0\nmodel name : ARMv7 Processor rev 4 (v7l)\n", 3, "ARM",
            "ARMv7 Processor rev 4 (v7l)", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto ident = identOf(c.cpuinfo);
        ASSERT_TRUE(ident) << c.what;
        EXPECT_EQ(ident->flags, c.flags) << c.what;
        EXPECT_STREQ(ident->vendor, c.vendor) << c.what;
        EXPECT_STREQ(ident->model, c.model) << c.what;
        EXPECT_EQ(ident->physical, c.physical) << c.what;
        EXPECT_EQ(ident->cores, c.cores) << c.what;
        EXPECT_EQ(ident->extraLogical, c.extra) << c.what;
        EXPECT_EQ(ident->hyperThreading, c.ht) << c.what;
    }
    // A model text longer than the record keeps its first 79 characters.
    auto longModel = identOf("processor : 0\nvendor_id : GenuineIntel\nmodel name : " + std::string(120, 'x') + "\n");
    EXPECT_EQ(std::string(longModel->model), std::string(79, 'x'));
    EXPECT_STREQ(longModel->vendor, "GenuineIntel");
}

TEST(CpuCounters, LinesOfTheKernelsForm)
{
    std::string stat = "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8\nintr 5 6 7\nctxt 99\n";
    Handle handle;
    FILE* f = fmemopen(stat.data(), stat.size(), "r");
    os_cpu* list = os_cpu_read(handle.h, f);
    fclose(f);
    ASSERT_TRUE(list);
    EXPECT_STREQ(list->name, "cpu");
    EXPECT_EQ(list->flags, 511);
    EXPECT_EQ(list->steal, 8u);
    EXPECT_EQ(list->guest, 19u);
    ASSERT_TRUE(list->next);
    EXPECT_EQ(list->next->flags, 255);
    EXPECT_EQ(list->next->guest, 0u);
    EXPECT_FALSE(list->next->next);
    os_cpu_free(list);
}

TEST(OsFacts, LongErrorTextIsCut)
{
    Handle handle;
    os_errorstr(handle.h, "%s", std::string(300, 'e').c_str());
    EXPECT_EQ(std::string(os_error_get(handle.h)), std::string(250, 'e') + "[...]");
}

TEST(OsFacts, ThisHost)
{
    Handle handle;
    char* name = os_hostname_get(handle.h);
    ASSERT_TRUE(name);
    EXPECT_GT(strlen(name), 0u);
    os_hostname_free(name);
    os_if* list = os_if_get(handle.h);
    bool loopback = false;
    for (os_if* i = list; i; i = i->next)
        if (std::string(i->name) == "lo")
            for (os_if_addr* a = i->addrs; a; a = a->next)
                loopback = loopback || std::string(a->addr) == "127.0.0.1";
    EXPECT_TRUE(loopback);
    os_if_free(list);
    os_mem* mem = os_mem_get(handle.h);
    ASSERT_TRUE(mem);
    EXPECT_GT(mem->total, 0u);
    os_mem_free(mem);
    EXPECT_GT(os_uptime(handle.h), 0);
}

// At start-up the application installer takes the PHP program the scripts
// name, and only a text: anything else leaves it as it was and does not
// stop the start.
TEST(AgentStartup, TheScriptsPhpProgramIsTakenWhenItIsAText)
{
    struct Case {
        const char* script;
        const char* expected;
    } cases[] = {
        {"QV.web = {PHPCLI = '/usr/bin/php8.2'}", "/usr/bin/php8.2"},
        {"QV.web = {PHPCLI = 82}", "<before>"},
        {"QV.web = {PHPCLI = function() return '/bin/php' end}", "<before>"},
        {"QV.web = {}", "<before>"},
        {"QV.web = 'no table'", "<before>"},
        {"QV.web = nil", "<before>"},
    };
    for (const auto& c : cases) {
        AppInstaller::setPhpBinary("<before>");
        QvLua::State state;
        state(c.script);
        const int top = lua_gettop(state.getLuaState());
        EXPECT_NO_THROW(ClientChild::takePhpBinary(state)) << c.script;
        EXPECT_EQ(AppInstaller::phpBinary(), c.expected) << c.script;
        EXPECT_EQ(lua_gettop(state.getLuaState()), top) << c.script;
    }
    AppInstaller::setPhpBinary("");
}

// The detection with scripts given as text: what the document makes of
// their answers.
json detect(const std::string& script, bool withLoopback = false)
{
    QvLua::State state;
    state("QVS.web = {}\nQV.distribution = {name = 'debian', version = 12, description = 'Debian 12'}\n"
          "QV.sys = {get_name = function() return 'Linux' end, get_release = function() return nil, 'no uname' end}\n"
          "QV.quintovale.getSysconfig = function(k) if k then return false end return true end\n"
          "for _, m in ipairs({'web','dns','smtp','popimap','db','ftp','backup'}) do QV[m] = {detect = function() "
          "return {} end} end\nQV.web.getPHP = function() return {} end\n" +
          script);
    return LuaConfig::detect(state, withLoopback);
}

// The addresses of an interface report ("interfaces"), by interface name.
std::map<std::string, std::set<std::string>> reportedAddresses(const json& doc)
{
    std::map<std::string, std::set<std::string>> out;
    if (!doc.contains("interfaces") || !doc["interfaces"].is_object())
        return out;
    for (const auto& [name, itf] : doc["interfaces"].items()) {
        out[name];
        if (itf.contains("ips"))
            for (const auto& ip : itf["ips"])
                out[name].insert(ip["addr"].get<std::string>());
    }
    return out;
}

TEST(SystemInformation, WhatTheScriptsAnswer)
{
    json doc = detect("QV.web.detect = function() return {{type='apache', configfile='/etc/a.conf'}, {type='x', "
                      "config='c', configfile='f'}} end\n"
                      "QV.web.getPHP = function() return {{version='8.2'}, {version='8.3'}} end\n"
                      "QV.popimap.detect = function() return {{config='d', disable_cram=nil}, {config='e', "
                      "disable_cram=false}} end\n"
                      "QV.dns.detect = function() error('broken') end\n");
    EXPECT_EQ(doc["sysname"], "Linux");
    EXPECT_EQ(doc["sysrelease"], "?");
    EXPECT_EQ(doc["distribution"], "debian");
    EXPECT_FALSE(doc.contains("distversion")) << "a number is no version text";
    EXPECT_EQ(doc["sysconfig"], true);
    EXPECT_EQ(doc["sysconfig.web"], "?");
    EXPECT_EQ(doc["webserver"],
        json::parse(R"([{"type":"apache","config":"/etc/a.conf"},{"type":"x","config":"c","configfile":"f"}])"));
    EXPECT_EQ(doc["webruntimes"], json::parse(R"([{"version":"8.2","lang":1},{"version":"8.3","lang":1}])"));
    EXPECT_EQ(doc["popimapserver"], json::parse(R"([{"config":"d"},{"config":"e","disable_cram":false}])"));
    EXPECT_FALSE(doc.contains("dnsserver"));
    EXPECT_TRUE(doc.contains("smtpserver"));
    EXPECT_FALSE(doc.contains("lac"));
    EXPECT_TRUE(doc.contains("hostname"));
}

TEST(SystemInformation, FailuresOfSingleDetections)
{
    // A raising web detection leaves out the runtimes too; a missing FTP
    // module only the FTP servers.
    json doc = detect("QV.web.detect = function() error('no web') end\nQV.ftp = nil\n");
    EXPECT_FALSE(doc.contains("webserver"));
    EXPECT_FALSE(doc.contains("webruntimes"));
    EXPECT_FALSE(doc.contains("ftpserver"));
    EXPECT_TRUE(doc.contains("dbserver"));
    // Without a distribution table the detection ends.
    EXPECT_THROW(detect("QV.distribution = nil\n"), std::exception);
}

// This host's own interfaces: a server keeps its loopback address out of
// what web and mail may be set up on; a development host offers it beside
// the others.
TEST(SystemInformation, LoopbackIsOfferedOnlyWhenTheHostSaysSo)
{
    const auto server = reportedAddresses(detect(""));
    for (const auto& [name, addresses] : server) {
        EXPECT_EQ(addresses.count("127.0.0.1"), 0u) << name;
        EXPECT_EQ(addresses.count("::1"), 0u) << name;
    }
    const auto development = reportedAddresses(detect("", true));
    bool offered = false;
    for (const auto& [name, addresses] : development) {
        offered = offered || addresses.count("127.0.0.1") > 0;
        for (const auto& a : addresses)
            EXPECT_NE(a.rfind("fe80:", 0), 0u) << name << ": a link-local address stays out";
    }
    EXPECT_TRUE(offered) << json(development).dump();
    // The other interfaces are reported as before.
    for (const auto& [name, addresses] : server)
        EXPECT_EQ(development.count(name), 1u) << name;
}

} // namespace

// A lane's jobs run one at a time in the order they were admitted, however
// long each takes and whether it throws; while the oldest one is held, the
// queue's other jobs run beside it on the workers the lane does not take.
TEST(JobLane, JobsRunOneAtATimeInTheirOrderAndTheQueueGoesOnBeside)
{
    LoopThread lt;
    // The lane outlives the queue's workers, as in the agent: the end of
    // its last job still reaches into it.
    QvClientJobQueue* queued = nullptr;
    JobLane lane([&queued](PlainJob job) { queued->push(Payload(std::move(job))); });
    QvClientJobQueue queue(&lt.loop, 3, 3, 10);
    queued = &queue;
    queue.run([] { return std::make_unique<QvClientJobQueueWorker>(); });

    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    // Opened on every way out, before the queue joins its workers.
    struct Opener {
        std::promise<void>& gate;
        bool open = false;
        void operator()()
        {
            if (!std::exchange(open, true))
                gate.set_value();
        }
        ~Opener() { (*this)(); }
    } opener{gate};
    std::mutex mtx;
    std::vector<int> ran;
    std::atomic<int> inLane{0};
    std::atomic<int> mostAtOnce{0};
    const int jobs = 60;
    for (int i = 0; i < jobs; ++i) {
        lane.admit([&, i] {
            const int now = ++inLane;
            int seen = mostAtOnce.load();
            while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
            }
            if (i == 0)
                released.wait();
            // Unequal lengths: on parallel workers later jobs would
            // overtake earlier ones.
            thread_local std::minstd_rand rng(std::random_device{}());
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            {
                std::lock_guard<std::mutex> lock(mtx);
                ran.push_back(i);
            }
            --inLane;
            if (i == jobs / 2)
                throw std::runtime_error("a job that fails");
        });
    }
    // The first lane job holds its worker; the jobs of others are done
    // meanwhile.
    std::atomic<int> others{0};
    for (int i = 0; i < 3; ++i)
        queue.push(Payload(PlainJob([&others] { ++others; })));
    ASSERT_TRUE(testsupport::waitUntil([&] { return others == 3; }));
    {
        std::lock_guard<std::mutex> lock(mtx);
        EXPECT_TRUE(ran.empty());
    }
    opener();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mtx);
        return ran.size() == static_cast<size_t>(jobs);
    }));
    std::vector<int> order(jobs);
    for (int i = 0; i < jobs; ++i)
        order[i] = i;
    std::lock_guard<std::mutex> lock(mtx);
    EXPECT_EQ(ran, order);
    EXPECT_EQ(mostAtOnce.load(), 1);
}
