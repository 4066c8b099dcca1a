#pragma once
// The panel and managed servers on hosts of their own (HostBed): the
// program as root on the host "panel" with its control-protocol listener on
// that host's address, an administrator's API key and a REST client that
// runs on the panel's host, and on every other host the whole program as
// root with its state in a directory of its own, whose agent logs in to the
// panel over the bed with TLS and a client certificate of a CA made for
// the test. A managed agent runs the Lua main script of the source tree in
// journal mode (its calls are recorded in its host's journal, which says
// what that host was asked and how often), or for real under the private
// root of a RealService of its host, where the test prepares Debian's
// daemons from their packages as the roads do; the daemons the agent
// starts run on its host.
//
// The test program must define QV_LUA_SCRIPT (the main script of the
// source tree).

#include "AgentJournalCalls.h"
#include "HostBed.h"
#include "MailClients.h"
#include "RealService.h"
#include "ServiceApiKey.h"
#include "ServiceFixture.h"
#include "TlsTestUtil.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <signal.h>

namespace manyhosts {

using namespace servicetest;

class ManyHostsTest : public ServiceTest {
protected:
    static inline const std::string kKey = "manyhostskeymanyhostskeymanyhost";

    void SetUp() override
    {
        ServiceTest::SetUp();
        try {
            bed = std::make_unique<HostBed>();
            bed->add("panel");
        } catch (const std::exception& e) {
            bed.reset();
            GTEST_SKIP() << "no network namespaces on this machine: " << e.what();
        }
        ca = std::make_unique<tlstest::Pki>(tmp, "ca");
        const std::string panel = ca->issue("panel.example");
        // The panel's file holds its certificate and key together.
        std::ofstream(tmp / "qvcp.pem") << readFile(panel + ".pem") << readFile(panel + ".key");
        // Any number serves: nothing else listens on the panel's host.
        qvcpPort = freePort();
        dataPort = freePort();
    }

    void TearDown() override
    {
        // The logs go with the test's directory: a failed case prints them
        // first (their ends, where a failure shows), for its cause to be
        // read from the test's output.
        if (HasFailure()) {
            const auto tail = [](const std::string& text) {
                constexpr size_t kTail = 256 * 1024;
                return text.size() <= kTail ? text : "[...]\n" + text.substr(text.size() - kTail);
            };
            std::cerr << "----- panel log\n" << tail(panelLog()) << "\n";
            for (const auto& [name, host] : hosts)
                std::cerr << "----- log of host " << name << "\n" << tail(agentLog(name)) << "\n";
            std::cerr << "----- end of the logs" << std::endl;
        }
        // The managed servers first: their agents may still be reaching the
        // panel. Then the panel; the bed only once nothing runs on it.
        for (const auto& [name, host] : hosts) {
            int pid = atoi(readFile(host.dir + "/run/quintovale.pid").c_str());
            if (alive(pid))
                ::kill(pid, SIGTERM);
            waitFor([pid] { return !alive(pid); }, 15);
        }
        // The daemons the agents started (the users they made go with
        // their hosts' /etc); the roots in the reverse order of their
        // making, since a later one may stand on an earlier one.
        for (auto it = serviceOrder.rbegin(); it != serviceOrder.rend(); ++it)
            services.at(*it).reset();
        services.clear();
        ServiceTest::TearDown();
        bed.reset();
    }

    // The panel on its host, started (again); returns once the panel host's
    // own agent logged in. `database`: the configuration's database lines
    // instead of the fixture's SQLite file, whose administrator's key the
    // caller then adds.
    void startPanel(const std::string& database = "")
    {
        conf = tmp / "quintovale.conf";
        std::string c = config();
        // The fixture's empty qvcp_socket line is replaced by the listener.
        c.replace(c.find("qvcp_socket =\n"), 14, "");
        if (!database.empty()) {
            for (const char* key : {"db_driver = ", "db_name = ", "db_options = "}) {
                const size_t at = c.find(key);
                c.erase(at, c.find('\n', at) + 1 - at);
            }
            c += database;
            keyAdded = true;
        }
        std::ofstream(conf) << c << "qvcp_socket = " << bed->address("panel") << ":" << qvcpPort << "\n"
                            << "qvcp_data_port_offset = " << (dataPort - qvcpPort) << "\n"
                            << "qvcp_ssl_certificate = qvcp.pem\n"
                            << "qvcp_ssl_ca = " << ca->certPath() << "\n";
        const size_t from = panelLog().size();
        auto r = run(bed->in("panel", {QUINTOVALE_BIN, "-c", conf}));
        ASSERT_EQ(r.status, 0) << r.out << panelLog();
        ASSERT_TRUE(waitFor([&] {
            return panelLog().find("Incoming (internal) QVCP connection", from) != std::string::npos;
        })) << panelLog();
        // The key stays in the database across restarts.
        if (!keyAdded)
            addAdminApiKey(tmp / "db/panel.db", kKey, "manyhosts", 15, {"2, 0"});
        keyAdded = true;
    }

    void stopPanel()
    {
        const int pid = pidFromFile();
        ASSERT_EQ(run({QUINTOVALE_BIN, "-c", conf, "-k", "stop"}).status, 0) << panelLog();
        ASSERT_TRUE(waitFor([pid] { return !alive(pid); })) << panelLog();
    }

    // One REST request from the panel's own host (path below /api/v1): the
    // answer as peers/panel_client.py gives it, status and body.
    nlohmann::json api(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr)
    {
        nlohmann::json req{{"method", method},
            {"url", "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path},
            {"headers", {{"Authorization", "Bearer " + kKey}}}};
        if (!body.is_null())
            req["json"] = body;
        auto r = run(bed->in("panel", {"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"}), req.dump());
        nlohmann::json answer = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("status")) << r.out;
        return answer.is_object() ? answer : nlohmann::json::object();
    }

    // A managed server on a host of its own.
    struct Host {
        std::string dir;
        std::string address;
        // NAME=value lines for its agent's environment.
        std::vector<std::string> env;
    };

    // The managed server `id`, made through the panel's interface, and the
    // host `name` on the bed that is to run its agent.
    Host& managedServer(const std::string& name, const std::string& id)
    {
        nlohmann::json made = api("POST", "/servers", {{"id", id}});
        EXPECT_EQ(made["status"], 201) << made.dump() << panelLog();
        return addHost(name, id);
    }

    // Puts a new host on the bed with its state directory, its certificate
    // (for `cn`, its host id unless a test forges one) and its copy of the
    // main script.
    Host& addHost(const std::string& name, const std::string& cn = "")
    {
        Host h;
        h.address = bed->add(name);
        h.dir = tmp / ("host-" + name);
        mkdir(h.dir.c_str(), 0755);
        prepareStateDir(h.dir);
        mkdir((h.dir + "/lua").c_str(), 0755);
        std::ifstream src(QV_LUA_SCRIPT, std::ios::binary);
        std::ofstream(h.dir + "/lua/quintovale.lua", std::ios::binary) << src.rdbuf();
        const std::string cert = ca->issue(cn.empty() ? name : cn);
        std::ofstream(h.dir + "/agent.pem") << readFile(cert + ".pem") << readFile(cert + ".key");
        return hosts.emplace(name, std::move(h)).first->second;
    }

    // The private root of the host's daemons, made on first use: the
    // host's agent started after this runs the scripts for real there.
    RealService& service(const std::string& name)
    {
        auto& svc = services[name];
        if (!svc) {
            svc = std::make_unique<RealService>();
            serviceOrder.push_back(name);
        }
        return *svc;
    }

    // A contract or login name that no other test run uses at the same
    // time.
    std::string uniqueName(const std::string& stem)
    {
        return stem + std::to_string(::getpid() % 100000) + "n" + std::to_string(++names);
    }

    // Starts the program on the host with its agent logging in as hostId;
    // returns once the service runs (the login is the caller's to await).
    void startAgent(const std::string& name, const std::string& hostId)
    {
        const Host& h = hosts.at(name);
        std::vector<std::string> env = {"env"};
        if (services.count(name)) {
            const std::string script = QV_LUA_SCRIPT;
            env.insert(env.end(), {"-u", "QV_LUA_JOURNAL", "QV_LUA_PATH=" + script.substr(0, script.rfind('/')),
                "QV_LUA_ROOT=" + services.at(name)->root()});
        } else {
            // The journal answers with the host's own paths: no root below it.
            env.insert(env.end(), {"-u", "QV_LUA_ROOT", "QV_LUA_PATH=" + h.dir + "/lua",
                "QV_LUA_JOURNAL=" + journal(name)});
        }
        std::ofstream(h.dir + "/quintovale.conf")
            // The ports are the host's own: nothing else listens there.
            << serviceConfig(h.dir, 8080, 8443) << "server = " << bed->address("panel") << ":" << qvcpPort
            << "\nhost_id = " << hostId << "\nqvcp_ssl_certificate = agent.pem\nqvcp_ssl_ca = " << ca->certPath()
            << "\n";
        env.insert(env.end(), h.env.begin(), h.env.end());
        env.insert(env.end(), {QUINTOVALE_BIN, "-c", h.dir + "/quintovale.conf"});
        auto r = run(bed->in(name, env));
        ASSERT_EQ(r.status, 0) << r.out << agentLog(name);
    }

    // Starts the host's agent as hostId and waits until the panel took the
    // login (in its log from `from` on).
    void loggedIn(const std::string& name, const std::string& hostId)
    {
        const size_t from = panelLog().size();
        ASSERT_NO_FATAL_FAILURE(startAgent(name, hostId));
        ASSERT_TRUE(waitFor([&] {
            return panelLog().find("QVClient connected: " + hostId + " (", from) != std::string::npos;
        })) << agentLog(name) << panelLog().substr(from);
    }

    void stopAgent(const std::string& name)
    {
        const int pid = agentSupervisor(name);
        EXPECT_EQ(run({QUINTOVALE_BIN, "-c", hosts.at(name).dir + "/quintovale.conf", "-k", "stop"}).status, 0)
            << agentLog(name);
        EXPECT_TRUE(waitFor([pid] { return !alive(pid); })) << agentLog(name);
    }

    // Whether the host has the user: each host's users are its own.
    bool userOn(const std::string& host, const std::string& user) const
    {
        return run(bed->in(host, {"/usr/bin/getent", "passwd", user})).status == 0;
    }

    int agentSupervisor(const std::string& name) const
    {
        return atoi(readFile(hosts.at(name).dir + "/run/quintovale.pid").c_str());
    }

    std::string journal(const std::string& name) const { return hosts.at(name).dir + "/quintovale.journal"; }
    std::string agentLog(const std::string& name) const { return readFile(hosts.at(name).dir + "/quintovale.log"); }
    std::string panelLog() const { return readFile(tmp / "quintovale.log"); }

    // The host's agent's calls of that script function for the object
    // named `name` (their request objects), in order.
    std::vector<nlohmann::json> calls(const std::string& host, const std::string& fn, const std::string& name) const
    {
        return testsupport::journalCalls(readFile(journal(host)), fn, name);
    }

    // curl's status code and body for http://<name>/, asked from the
    // panel's host with the name resolved to the host's address.
    std::pair<std::string, std::string> fetchFromPanel(const std::string& host, const std::string& name)
    {
        auto r = run(bed->in("panel", {"/usr/bin/curl", "-s", "-m", "20", "--resolve",
            name + ":80:" + bed->address(host), "-w", "\n%{http_code}", "http://" + name + "/"}));
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {r.out, ""};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    // The files below the root whose text holds `text`.
    static std::vector<std::string> filesHolding(const std::string& root, const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream lines(run({"/usr/bin/grep", "-rlF", "--", text, root}).out);
        for (std::string line; std::getline(lines, line);)
            out.push_back(line);
        return out;
    }

    // Host b's mail services as the mail road has them: Postfix started and
    // Dovecot prepared under b's root, both on b's every address, the
    // agent's scripts told their ports; its agent logged in and both
    // services made managed through REST, their configuration taken.
    void mailServerOn(const std::string& host, const std::string& hostId)
    {
        RealService& svc = service(host);
        svc.listenOnEveryAddress();
        // Started from a thread on the host: the daemons run there.
        bed->inside(host, [&] {
            svc.startPostfix();
            svc.prepareDovecot();
        });
        hosts.at(host).env.push_back("QV_LUA_PORTS=" + svc.luaPortsEnv());
        ASSERT_NO_FATAL_FAILURE(loggedIn(host, hostId));
        ASSERT_TRUE(waitFor([&] {
            return api("GET", "/servers/" + hostId + "/mail/smtp")["status"] == 200 &&
                   api("GET", "/servers/" + hostId + "/mail/imap")["status"] == 200;
        })) << panelLog() << agentLog(host);
        nlohmann::json smtp = api("PATCH", "/servers/" + hostId + "/mail/smtp", {{"managed", true}});
        ASSERT_EQ(smtp["status"], 204) << smtp.dump() << panelLog();
        nlohmann::json imap = api("PATCH", "/servers/" + hostId + "/mail/imap", {{"managed", true}});
        ASSERT_EQ(imap["status"], 204) << imap.dump() << panelLog();
        const std::string server = "(SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='" + hostId + "')";
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT MS_CLIENTVERSION = MS_CONFIGVERSION FROM MAILSERVERS WHERE MS_SERVERID=" + server) ==
                       "1\n" &&
                   query("SELECT PI_CLIENTVERSION = PI_CONFIGVERSION FROM POP3IMAPSERVERS WHERE PI_SERVERID=" +
                       server) == "1\n";
        }, 90)) << query("SELECT MS_STATUS, MS_STATUSMSG FROM MAILSERVERS") << panelLog() << agentLog(host);
    }

    // The host's IMAP service with TLS the panel's way: a certificate for
    // `name` from the test's CA, uploaded and chosen through REST with TLS
    // required, its configuration taken by the agent; then Dovecot started
    // on the host. The fixture never writes Dovecot's files itself.
    void imapTlsOn(const std::string& host, const std::string& hostId, const std::string& name)
    {
        const std::string issued = ca->issue(name);
        nlohmann::json upload = api("POST", "/tls/certs",
            {{"cert", readFile(issued + ".pem")}, {"key", readFile(issued + ".key")}, {"comment", "IMAP of " + name}});
        ASSERT_EQ(upload["status"], 201) << upload.dump() << panelLog();
        const std::string location = upload.value("location", "");
        const std::string certId = location.substr(location.rfind('/') + 1);
        nlohmann::json tls = api("PATCH", "/servers/" + hostId + "/mail/imap",
            {{"hostname", name}, {"tls", {{"enabled", true}, {"certificate", certId}, {"force", true}}}});
        ASSERT_EQ(tls["status"], 204) << tls.dump() << panelLog();
        const std::string server = "(SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='" + hostId + "')";
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT PI_CLIENTVERSION = PI_CONFIGVERSION FROM POP3IMAPSERVERS WHERE PI_SERVERID=" +
                       server) == "1\n";
        }, 90)) << query("SELECT PI_STATUS, PI_STATUSMSG FROM POP3IMAPSERVERS") << panelLog() << agentLog(host);
        RealService& svc = service(host);
        bed->inside(host, [&] { svc.startDovecot(); });
    }

    // swaks on the panel's host sending one mail to the host's Postfix at
    // the host's address.
    testsupport::RunResult swaksFromPanel(const std::string& host, const std::string& from, const std::string& to,
        const std::string& body)
    {
        return run(bed->in("panel", {"/usr/bin/swaks", "--server", bed->address(host), "--port",
            std::to_string(service(host).smtpPort()), "--helo", "client.test", "--from", from, "--to", to,
            "--header", "Subject: across hosts", "--body", body, "--timeout", "30"}));
    }

    // imaplib on the panel's host counting the mailbox's mails that hold
    // the marker on the host's Dovecot, reached at the host's address and
    // checked for the certificate of `name` (mailclients::kImapTlsCount).
    std::string imapFromPanel(const std::string& host, const std::string& name, const std::string& mode,
        const std::string& user, const std::string& password, const std::string& marker)
    {
        return mailclients::firstLine(run(bed->in("panel", {"/usr/bin/python3", "-c", mailclients::kImapTlsCount,
            name, bed->address(host), std::to_string(service(host).imapPort()), user, password, marker,
            ca->certPath(), mode})).out);
    }

    // Debian's BIND on the host as its package has it (every address at
    // 53, under the host's root), the host's agent logged in and the name
    // server made managed through REST on the host's address.
    void nameServerOn(const std::string& host, const std::string& hostId)
    {
        RealService& svc = service(host);
        svc.listenOnEveryAddress();
        bed->inside(host, [&] { svc.stockNamed(); });
        ASSERT_NO_FATAL_FAILURE(loggedIn(host, hostId));
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM NAMESERVERS, SERVERS WHERE NS_SERVERID=SRV_ID AND NS_FOUND=1 AND "
                         "SRV_HOSTID='" + hostId + "'") == "1\n";
        })) << panelLog() << agentLog(host);
        nlohmann::json managed = api("PATCH", "/servers/" + hostId + "/dns", {{"managed", true}, {"ips", {bed->address(host)}}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << panelLog();
    }

    // dig from the panel's host at the host's name server.
    std::string digFromPanel(const std::string& host, const std::string& name, const std::string& type,
        std::vector<std::string> options = {"+short"})
    {
        std::vector<std::string> argv = {"/usr/bin/dig", "@" + bed->address(host), "+time=5", "+tries=1", "+norec"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {name, type});
        return run(bed->in("panel", argv)).out;
    }

    // A MariaDB server of the host's own under its root, on every address
    // at 3306 (the host's own port), its root login with a password, and
    // the client configuration the agent finds it by; the host's agent
    // logged in and the server handed to the panel with that root login,
    // `client` let in. Returns nothing until the agent took it.
    void databaseServerOn(const std::string& host, const std::string& hostId, const std::string& client)
    {
        RealService& svc = service(host);
        const std::string data = svc.path("/var/lib/mysql"), sock = svc.path("/run/mysqld/mysqld.sock");
        std::filesystem::create_directories(svc.path("/run/mysqld"));
        std::filesystem::create_directories(svc.path("/etc/mysql"));
        // Temporary tables under the root as well: in the machine's shared
        // /tmp a bootstrap found its own temporary table gone ("Error on
        // delete of '/tmp/#sql-temptable-…'") and failed.
        const std::string tmp = svc.path("/tmp/mysql");
        std::filesystem::create_directories(tmp);
        auto installed = run({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data,
            "--auth-root-authentication-method=normal", "--skip-test-db", "--user=root", "--tmpdir=" + tmp});
        ASSERT_EQ(installed.status, 0) << installed.out;
        const auto ping = [sock] {
            return run({"/usr/bin/mariadb-admin", "--no-defaults", "--socket=" + sock, "-uroot", "ping"}).status == 0;
        };
        bed->inside(host, [&] {
            svc.startProgram({"/usr/sbin/mariadbd", "--no-defaults", "--user=root", "--datadir=" + data,
                "--socket=" + sock, "--tmpdir=" + tmp, "--port=3306", "--bind-address=0.0.0.0", "--skip-log-bin",
                "--skip-name-resolve", "--pid-file=" + svc.path("/run/mysqld/mysqld.pid"),
                "--log-error=" + svc.path("/var/log/mysql-error.log"), "--innodb-buffer-pool-size=64M",
                "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0"}, ping);
        });
        // A password of this run's own: hex, so that it needs no quoting.
        const std::string rootPassword = run({"/usr/bin/openssl", "rand", "-hex", "16"}).out.substr(0, 32);
        auto secret = run({"/usr/bin/mariadb", "--no-defaults", "--socket=" + sock, "-uroot", "-e",
            "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + rootPassword + "'"});
        ASSERT_EQ(secret.status, 0) << secret.out;
        std::ofstream(svc.path("/etc/mysql/my.cnf")) << "[client]\nport = 3306\n\n[mysqld]\nsocket = /run/mysqld/mysqld.sock\n";
        ASSERT_NO_FATAL_FAILURE(loggedIn(host, hostId));
        const std::string server = "(SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='" + hostId + "')";
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM DBSERVERS WHERE DBS_FOUND=1 AND DBS_CODE='mysql' AND DBS_SERVERID=" +
                       server) == "1\n";
        })) << query("SELECT * FROM DBSERVERS") << panelLog() << agentLog(host);
        nlohmann::json managed = api("PATCH", "/servers/" + hostId + "/db/mysql",
            {{"managed", true}, {"username", "root"}, {"password", rootPassword}, {"extAccess", true},
                {"extIps", nlohmann::json::array({client + "/32"})}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << panelLog();
        ASSERT_TRUE(waitFor([&] { return query("SELECT DBS_STATUS FROM DBSERVERS WHERE DBS_SERVERID=" + server) == "3\n"; }))
            << query("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS") << panelLog() << agentLog(host);
    }

    // Host a's web server as Debian installs it: Apache and PHP-FPM from
    // the packages' configuration under a's root, on the standard ports
    // (a's own: nothing else listens there), neither running; its agent
    // logged in as weba and its Apache made managed on a's address.
    void stockWebServerOn(const std::string& host, const std::string& hostId)
    {
        RealService& svc = service(host);
        svc.stockPhpFpm();
        svc.stockApache(80, 443);
        // The package's own ports.conf: every address of the host.
        std::filesystem::copy_file(stockpackage::unpacked("apache2") + "/etc/apache2/ports.conf",
            svc.path("/etc/apache2/ports.conf"), std::filesystem::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(loggedIn(host, hostId));
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM WEBSERVERS, SERVERS WHERE WS_SERVERID=SRV_ID AND SRV_HOSTID='" +
                       hostId + "' AND WS_NAME='apache' AND WS_FOUND=1") == "1\n";
        })) << panelLog() << agentLog(host);
        nlohmann::json managed = api("PATCH", "/servers/" + hostId + "/web/apache",
            {{"managed", true}, {"ips", {bed->address(host)}}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << panelLog();
    }

    void sql(const std::string& statement)
    {
        auto r = run({"/usr/bin/python3", "-c",
            "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=20); c.execute(sys.argv[2]); c.commit()",
            tmp / "db/panel.db", statement});
        ASSERT_EQ(r.status, 0) << statement << "\n" << r.out;
    }

    // The rows, one line each, columns joined by "|", NULL as "".
    std::string query(const std::string& statement)
    {
        auto r = run({"/usr/bin/python3", "-c",
            "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=20)\n"
            "for row in c.execute(sys.argv[2]): print('|'.join('' if v is None else str(v) for v in row))",
            tmp / "db/panel.db", statement});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }

    std::unique_ptr<HostBed> bed;
    std::unique_ptr<tlstest::Pki> ca;
    std::map<std::string, Host> hosts;
    std::map<std::string, std::unique_ptr<RealService>> services;
    std::vector<std::string> serviceOrder;
    int names = 0;
    std::string conf;
    int qvcpPort = 0;
    int dataPort = 0;
    bool keyAdded = false;
};

} // namespace manyhosts
