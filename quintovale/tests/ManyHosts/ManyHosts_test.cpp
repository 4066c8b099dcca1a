// The panel and its managed servers each on a host of its own, joined by a
// switched network of namespaces (HostBed): logins over the network with
// each host's own certificate, and changes that reach the one host they are
// for, also across a host that drops off the network, an agent that is
// killed and a panel that restarts.

#include "MailClients.h"
#include "ManyHostsFixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <pwd.h>
#include <thread>
#include <iostream>
#include <sys/wait.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>

namespace manyhosts_test {

namespace {

using namespace manyhosts;
using nlohmann::json;

class ManyHosts : public ManyHostsTest {
protected:
    class GaleraCluster;

    // The log's lines from `from` on that hold the text.
    static std::vector<std::string> linesWith(const std::string& log, const std::string& text, size_t from = 0)
    {
        std::vector<std::string> out;
        std::istringstream lines(log.substr(std::min(from, log.size())));
        std::string line;
        while (std::getline(lines, line))
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }

    // Two managed web servers, weba on host a and webb on host b, their
    // agents logged in. The journal finds no web server on a host, so the
    // row of a's Apache is the one a real agent's detection would report.
    void twoWebServers()
    {
        ASSERT_NO_FATAL_FAILURE(startPanel());
        managedServer("a", "weba");
        managedServer("b", "webb");
        ASSERT_NO_FATAL_FAILURE(loggedIn("a", "weba"));
        ASSERT_NO_FATAL_FAILURE(loggedIn("b", "webb"));
        sql("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_MANAGED, WS_FOUND, WS_HTDOCSPATH) SELECT SRV_ID, "
            "'apache', 1, 1, 'htdocs' FROM SERVERS WHERE SRV_HOSTID='weba'");
    }

    // A DNS template whose zones have their primary on the name server of
    // `primary` (ns1.hosts.test) and a secondary on that of `secondary`
    // (ns2.hosts.test).
    void zoneTemplate(const std::string& name, const std::string& primary, const std::string& secondary)
    {
        json made = api("POST", "/dns/templates",
            {{"name", name}, {"primary", {{"id", primary}, {"name", "ns1.hosts.test"}, {"ttl", 3600}, {"hidden", false}}},
                {"secondaries",
                    json::array({{{"id", secondary}, {"name", "ns2.hosts.test"}, {"ttl", 3600}, {"external", false}}})},
                {"soa", {{"email", "hostmaster@hosts.test"}, {"refresh", 7200}, {"retry", 900}, {"expire", 1209600},
                            {"negativeTtl", 300}, {"ttl", 3600}}}});
        ASSERT_EQ(made["status"], 201) << made.dump() << panelLog();
    }

    // The zone of zoneTemplate served to the panel's host by the primary's
    // name server and by the secondary's, which took it from the primary
    // by a transfer signed with the key the panel shares between them; the
    // panel's host, which holds no key, is refused the transfer and given
    // it with the secondary's key.
    void servedAndTransferred(const std::string& primary, const std::string& secondary, const std::string& zone)
    {
        const std::string namedLog = "/var/log/named/named.log";
        std::string soa;
        ASSERT_TRUE(waitFor([&] { return !(soa = digFromPanel(primary, zone, "SOA")).empty(); }))
            << digFromPanel(primary, zone, "SOA", {}) << panelLog() << agentLog(primary)
            << readFile(service(primary).path(namedLog));
        EXPECT_EQ(soa.rfind("ns1.hosts.test. hostmaster.hosts.test. ", 0), 0u) << soa;
        // The secondary is given the zone only once the primary has
        // answered that it serves it: had it asked before, it would have
        // been refused and tried again only at BIND's retry (a minute), far
        // beyond this wait.
        EXPECT_TRUE(waitFor([&] { return digFromPanel(secondary, zone, "SOA") == soa; }, 40))
            << digFromPanel(secondary, zone, "SOA", {}) << agentLog(secondary)
            << readFile(service(secondary).path(namedLog));
        const std::string transfer = readFile(service(secondary).path(namedLog));
        EXPECT_NE(transfer.find("zone " + zone + "/IN: transferred serial " + soa.substr(soa.find(". 2") + 2, 10) +
                                ": TSIG 'qv-"),
            std::string::npos)
            << transfer;

        EXPECT_NE(digFromPanel(primary, zone, "AXFR", {}).find("; Transfer failed."), std::string::npos)
            << digFromPanel(primary, zone, "AXFR", {});
        // The key the panel gave the secondary for the primary (the file
        // also holds the agent's own).
        const std::string keys = readFile(service(secondary).path("/etc/bind/quintovale/keys.conf"));
        std::string key;
        std::istringstream lines(keys);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("key \"QV-", 0) == 0)
                key = line;
        ASSERT_FALSE(key.empty()) << keys;
        const std::string keyFile = tmp / ("transfer-" + secondary + ".key");
        std::ofstream(keyFile) << key << "\n";
        // dig's columns are tabs that depend on the name's length.
        std::string axfr = digFromPanel(primary, zone, "AXFR", {"-k", keyFile, "+noall", "+answer"});
        for (size_t at; (at = axfr.find("\t\t")) != std::string::npos;)
            axfr.erase(at, 1);
        EXPECT_NE(axfr.find(zone + ".\t3600\tIN\tSOA\tns1.hosts.test."), std::string::npos) << axfr;
        EXPECT_NE(axfr.find(zone + ".\t3600\tIN\tNS\tns2.hosts.test."), std::string::npos) << axfr;
    }

    // The contract's database `stem` on its database server, made through
    // REST with its login and password: the names the panel gave both.
    void contractDatabase(const std::string& contract, const std::string& stem, const std::string& password,
        std::string& name, std::string& login)
    {
        json created = api("POST", "/databases",
            {{"account", contract}, {"name", stem}, {"login", "admin"}, {"password", password}});
        ASSERT_EQ(created["status"], 201) << created.dump() << panelLog();
        std::string path = created["location"].get<std::string>();
        path = path.substr(std::min(path.find("/databases/"), path.size()));
        json read = api("GET", path);
        ASSERT_EQ(read["status"], 200) << read.dump();
        name = read["body"]["data"].value("name", "");
        login = read["body"]["data"].value("login", "");
        ASSERT_FALSE(name.empty() || login.empty()) << read.dump();
    }

    // The mariadb client on the panel's host, logged in to the host's
    // server over the network.
    testsupport::RunResult mariadbFromPanel(const std::string& host, const std::string& login,
        const std::string& password, const std::string& database, const std::string& statement)
    {
        return run(bed->in("panel", {"/usr/bin/mariadb", "--no-defaults", "-N", "-B", "--protocol=TCP", "-h",
            bed->address(host), "-P", "3306", "-u", login, "-p" + password, database, "-e", statement}));
    }

    // The contract's web space once the web host's agent made it and its
    // user: its path, which lies under that host's root.
    void madeWebSpace(const std::string& host, const std::string& contract, std::string& home)
    {
        ASSERT_TRUE(waitFor([&] {
            home = query("SELECT COALESCE(HC_PATH, '') FROM HOSTINGCONTRACTS WHERE HC_NAME='" + contract + "'");
            home.erase(home.find_last_not_of('\n') + 1);
            return !home.empty() && userOn(host, contract);
        }, 90)) << panelLog() << agentLog(host);
        ASSERT_EQ(home.rfind(service(host).root() + "/", 0), 0u) << home;
    }

    // The mailbox info@<domain> made on the mail host, whose IMAP is
    // given TLS for mx.<domain> the panel's way (imapTlsOn); a mail holding
    // the marker, sent by swaks from the panel's host to the host's
    // address, is delivered there and read over IMAP from the panel's host
    // after STARTTLS. Without TLS the password is refused before it is
    // checked: it never crosses the network in clear.
    void mailAcrossHosts(const std::string& host, const std::string& hostId, const std::string& domain,
        const std::string& marker)
    {
        const std::string address = "info@" + domain, password = "Two!Hosts4242";
        json box = api("POST", "/mailboxes",
            {{"name", "info"}, {"domain", domain}, {"mailbox", true}, {"password", password}});
        ASSERT_EQ(box["status"], 201) << box.dump() << panelLog();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='info' AND MB_DOMAIN='" + domain + "'") ==
                "1\n";
        }, 90)) << panelLog() << agentLog(host);
        ASSERT_NO_FATAL_FAILURE(imapTlsOn(host, hostId, "mx." + domain));
        RealService& mail = service(host);
        auto sent = swaksFromPanel(host, "peer@client.test", address, marker);
        EXPECT_EQ(sent.status, 0) << sent.out << readFile(mail.path("/var/log/mail.log"));
        const auto read = [&](const std::string& mode) {
            return imapFromPanel(host, "mx." + domain, mode, address, password, marker);
        };
        EXPECT_TRUE(waitFor([&] { return read("starttls") == "FOUND 1"; }, 90))
            << read("starttls") << readFile(mail.path("/var/log/mail.log"))
            << readFile(mail.path("/var/log/dovecot.log"));
        // Asked last, since Dovecot delays the logins from an address after
        // a refusal.
        const std::string clear = read("plain");
        EXPECT_EQ(clear.rfind("LOGIN FAILED", 0), 0u) << clear;
        EXPECT_NE(clear.find("Plaintext authentication disallowed"), std::string::npos) << clear;
    }

    std::string updateStatus(const std::string& contract)
    {
        std::string out = query("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='" + contract + "'");
        out.erase(out.find_last_not_of('\n') + 1);
        return out;
    }

    // The panel's control-protocol connection to the host holds bytes the
    // host has not acknowledged: what the panel sent is on its way and has
    // not arrived.
    bool unacknowledged(const std::string& host)
    {
        auto r = run(bed->in("panel", {"ss", "-Htn", "state", "established", "sport", "=", ":" +
            std::to_string(qvcpPort), "dst", bed->address(host)}));
        std::istringstream line(r.out);
        long recvQ = 0, sendQ = 0;
        return static_cast<bool>(line >> recvQ >> sendQ) && sendQ > 0;
    }
    // A borg storage of the web server on host `web` (its agent logged in
    // as weba, its Apache managed) on host `store`, which is a storage host
    // and nothing else: Debian's sshd on its address and a login whose home
    // (under store's root) holds the repository and lets in the key the
    // panel hands to the tool. Web's backup daemon runs on web, with the
    // environment given, logged in to web's agent. The storage is made
    // through REST, the key store's sshd showed confirmed, and made the
    // web server's default.
    struct BorgStorage {
        // The storage's host, and its login there.
        std::string host, user, repo, password, daemonLog, path;
        int sshPort = 0;
    };
    void borgStorage(const std::string& web, const std::string& store, const std::vector<std::string>& daemonEnv,
        BorgStorage& out)
    {
        const Host& a = hosts.at(web);
        RealService& storage = service(store);
        out.host = store;
        out.user = uniqueName("mhs");
        const std::string remoteHome = storage.path("/home/" + out.user);
        out.repo = remoteHome + "/repo";
        out.password = "two hosts' \"pass\"";
        std::filesystem::create_directories(storage.path("/home"));
        // The storage's login and the backup daemon's tools pass through
        // the test's directory, as through / on any host.
        ::chmod(tmp.path().c_str(), 0755);
        ::chmod(storage.root().c_str(), 0755);
        auto made = run(bed->in(store, {"/usr/sbin/useradd", "-m", "-d", remoteHome, "-s", "/bin/sh", out.user}));
        ASSERT_EQ(made.status, 0) << made.out;
        bed->inside(store, [&] {
            out.sshPort = storage.startSshd(out.user, "ListenAddress " + bed->address(store) + "\n");
        });
        const std::string key = tmp / ("key-" + out.user);
        ASSERT_EQ(run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
        std::filesystem::create_directories(remoteHome + "/.ssh");
        std::ofstream(remoteHome + "/.ssh/authorized_keys") << readFile(key + ".pub");
        ASSERT_EQ(run(bed->in(store, {"/bin/chown", "-R", out.user + ":", remoteHome + "/.ssh"})).status, 0);
        ::chmod((remoteHome + "/.ssh").c_str(), 0700);
        ::chmod((remoteHome + "/.ssh/authorized_keys").c_str(), 0600);

        out.daemonLog = a.dir + "/qvbackup.log";
        std::vector<std::string> daemon = {"/usr/bin/env"};
        daemon.insert(daemon.end(), daemonEnv.begin(), daemonEnv.end());
        daemon.insert(daemon.end(), {QV_BACKUP, "-f", "-d", "-l", a.dir + "/run/quintovale.sock", "-p",
            a.dir + "/qvbackup.pid", "-r", a.dir + "/qvbackup-run", "-L", out.daemonLog});
        const size_t from = panelLog().size();
        bed->inside(web, [&] {
            service(web).startProgram(daemon, [&] {
                return panelLog().find("Backup service of server 'weba' lists", from) != std::string::npos;
            }, out.daemonLog);
        });

        json stored = api("POST", "/servers/weba/backup/storage",
            {{"type", "borg"}, {"description", "storage host"}, {"host", bed->address(store)}, {"port", out.sshPort},
                {"path", out.repo}, {"password", out.password}, {"auth", {{"user", out.user}, {"key", readFile(key)}}}});
        ASSERT_EQ(stored["status"], 201) << stored.dump() << panelLog();
        const std::string location = stored["location"];
        out.path = location.substr(location.find("/servers/"));
        // Trusted once the administrator confirms it; then the repository
        // is made.
        json seen;
        ASSERT_TRUE(waitFor([&] {
            seen = api("GET", out.path)["body"]["data"];
            return seen.contains("hostKey");
        }, 60)) << seen.dump() << readFile(out.daemonLog);
        EXPECT_EQ(readFile(storage.path("/etc/ssh-test/host_key.pub")).rfind(seen["hostKey"].get<std::string>(), 0),
            0u) << seen.dump();
        json confirmed = api("PATCH", out.path, {{"hostKey", seen["hostKey"]}});
        ASSERT_EQ(confirmed["status"], 204) << confirmed.dump();
        ASSERT_TRUE(waitFor([&] {
            seen = api("GET", out.path)["body"]["data"];
            return seen.value("status", "") == "ok";
        }, 90)) << seen.dump() << readFile(out.daemonLog) << storage.sshdLog();
        EXPECT_TRUE(std::filesystem::exists(out.repo + "/config"));
        // The storage host was reached at its address from the web host's.
        EXPECT_NE(storage.sshdLog().find("from " + a.address + " "), std::string::npos) << storage.sshdLog();
        json managed = api("PATCH", "/servers/weba/backup",
            {{"managed", true}, {"defaultStorage", out.path.substr(out.path.rfind('/') + 1)}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << panelLog();
    }

    // A contract with backups on weba whose document root holds a small
    // site of its user's: a page, a private directory with a secret,
    // `blobBytes` random bytes and a link. The document root.
    void backedUpSite(const std::string& name, size_t blobBytes, std::string& site)
    {
        json contract = api("POST", "/accounts", {{"name", name}, {"webspace", 100}, {"webserver", "weba"},
            {"backup", {{"count", 5}}}});
        ASSERT_EQ(contract["status"], 201) << contract.dump() << panelLog();
        std::string home;
        ASSERT_NO_FATAL_FAILURE(madeWebSpace("a", name, home));
        site = home + "/htdocs";
        ASSERT_TRUE(std::filesystem::is_directory(site)) << site;
        std::filesystem::create_directories(site + "/private");
        std::ofstream(site + "/index.html") << "kept on b\n";
        std::ofstream(site + "/private/secret.txt") << "secret\n";
        ASSERT_EQ(run({"/bin/sh", "-c", "head -c " + std::to_string(blobBytes) + " /dev/urandom > '" + site +
            "/blob.bin'"}).status, 0);
        std::filesystem::create_symlink("index.html", site + "/start.html");
        ASSERT_EQ(run(bed->in("a", {"/bin/chown", "-hR", name + ":", site + "/private", site + "/index.html",
            site + "/blob.bin", site + "/start.html"})).status, 0);
        ::chmod((site + "/private").c_str(), 0750);
        ::chmod((site + "/private/secret.txt").c_str(), 0640);
        ::chmod((site + "/blob.bin").c_str(), 0604);
    }

    // The state of the newest row of the table (BACKUPJOBS as "BJ",
    // RESTOREJOBS as "RJ"): status and message.
    std::string newestJob(const std::string& table, const std::string& prefix)
    {
        std::string out = query("SELECT " + prefix + "_STATUS || ' ' || COALESCE(" + prefix + "_MESSAGE, '') FROM " +
            table + " ORDER BY " + prefix + "_ID DESC LIMIT 1");
        out.erase(out.find_last_not_of('\n') + 1);
        return out;
    }

    // The archives borg lists in the repository, run on the storage's
    // host as its login.
    std::string archives(const BorgStorage& storage)
    {
        auto listed = run(bed->in(storage.host, {"/usr/sbin/runuser", "-u", storage.user, "--", "/usr/bin/env",
            "BORG_PASSPHRASE=" + storage.password, "/usr/bin/borg", "list", "--short", storage.repo}));
        return listed.status == 0 ? listed.out : "borg list failed: " + listed.out;
    }

    // Owners by name as the host has them: its users are its own.
    std::string described(const std::string& host, const std::string& dir)
    {
        return run(bed->in(host, {"/usr/bin/find", dir, "-printf", "%P %u %g %m %y %l\n"})).out;
    }
};

// A host's certificate lets in that host's id alone: an agent on host F
// that presents host A's id with F's own certificate is refused, from F's
// address, while A's real agent stays connected and its row keeps A's
// report; F's agent with its own id gets in.
TEST_F(ManyHosts, AForgedAgentWithAnotherHostsIdIsRefusedWhileTheRealOneIsAccepted)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    const Host& a = managedServer("a", "hosta");
    const Host& f = managedServer("f", "hostf");

    ASSERT_NO_FATAL_FAILURE(loggedIn("a", "hosta"));
    // A's row holds what A's agent reported: the address of A's host.
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT IP_ADDRESS FROM IPS, SERVERS WHERE IP_SERVERID=SRV_ID AND SRV_HOSTID='hosta' AND "
                     "IP_VERSION=4") == a.address + "\n";
    })) << query("SELECT * FROM IPS") << panelLog();

    size_t from = panelLog().size();
    ASSERT_NO_FATAL_FAILURE(startAgent("f", "hosta"));
    ASSERT_TRUE(waitFor([&] {
        return panelLog().find("QVCP login from " + f.address + " refused: certificate not issued for host id "
                               "'hosta'",
                   from) != std::string::npos &&
               panelLog().find("QVCP exception: Unknown host id 'hosta' (command: AUTH", from) != std::string::npos;
    })) << panelLog().substr(from);
    // The forger is told no and tries again; the panel refuses it again.
    EXPECT_TRUE(waitFor([&] { return linesWith(agentLog("f"), "Disconnected from Quintovale server").size() >= 2; }))
        << agentLog("f");
    stopAgent("f");
    const std::string during = panelLog().substr(from);
    EXPECT_EQ(during.find("QVClient connected"), std::string::npos) << during;
    EXPECT_GE(linesWith(during, "Unknown host id 'hosta'").size(), 2u) << during;
    // A was never thrown out and still answers for hosta.
    EXPECT_EQ(during.find("QVCP client 'hosta'"), std::string::npos) << during;
    EXPECT_EQ(query("SELECT IP_ADDRESS FROM IPS, SERVERS WHERE IP_SERVERID=SRV_ID AND SRV_HOSTID='hosta' AND "
                    "IP_VERSION=4"),
        a.address + "\n");
    json server = api("GET", "/servers/hosta");
    ASSERT_EQ(server["status"], 200) << server.dump();
    EXPECT_NE(server["body"].dump().find(a.address), std::string::npos) << server.dump();

    // The same certificate with its own host's id is let in.
    ASSERT_NO_FATAL_FAILURE(loggedIn("f", "hostf"));
    EXPECT_EQ(query("SELECT SRV_HOSTID, IP_ADDRESS FROM IPS, SERVERS WHERE IP_SERVERID=SRV_ID AND "
                    "SRV_HOSTID IN ('hosta', 'hostf') AND IP_VERSION=4 ORDER BY SRV_HOSTID"),
        "hosta|" + a.address + "\nhostf|" + f.address + "\n");
    stopAgent("f");
    stopAgent("a");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// A contract's web space on host a: a change made while a is cut off the
// network waits, marked, and nothing of it arrives; once a is back the
// change arrives once, over the connection that outlived the cut, and the
// mark clears. The agent killed (its supervisor held) misses the next
// change, which its restarted agent gets at login. Host b, which holds
// nothing of the contract, is asked nothing about it.
TEST_F(ManyHosts, AChangeForAHostCutOffArrivesOnceWhenItReturnsAndAfterItsAgentIsRestarted)
{
    ASSERT_NO_FATAL_FAILURE(twoWebServers());
    json made = api("POST", "/accounts", {{"name", "site1"}, {"webspace", 100}, {"webserver", "weba"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << panelLog();
    ASSERT_TRUE(waitFor([&] {
        return !calls("a", "QV.web.configureVHost", "site1").empty() && updateStatus("site1") == "0";
    })) << panelLog();
    // The quotas (in KiB) host a was asked to give the web space, in order.
    const auto quotas = [&] {
        std::vector<int> out;
        for (const json& c : calls("a", "QV.web.updateAccount", "site1"))
            out.push_back(c.value("quota", 0));
        return out;
    };
    ASSERT_EQ(quotas(), std::vector<int>{});

    size_t from = panelLog().size();
    bed->cut("a");
    json changed = api("PATCH", "/accounts/site1", {{"webspace", 200}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << panelLog();
    // The packet went out and hangs in the network: the change is marked,
    // the host has not got it.
    ASSERT_TRUE(waitFor([&] { return unacknowledged("a"); })) << panelLog().substr(from);
    EXPECT_NE(updateStatus("site1"), "0");
    EXPECT_EQ(quotas(), std::vector<int>{});

    bed->mend("a");
    // The web space's answer and the account's quota are two commands with
    // answers of their own.
    ASSERT_TRUE(waitFor([&] { return updateStatus("site1") == "0" && !quotas().empty(); }))
        << panelLog().substr(from) << readFile(journal("a"));
    EXPECT_EQ(quotas(), std::vector<int>{204800}) << readFile(journal("a"));
    // The connection lived through the cut: no new login was needed.
    EXPECT_EQ(panelLog().find("QVClient connected", from), std::string::npos) << panelLog().substr(from);
    EXPECT_EQ(panelLog().find("QVCP client 'weba'", from), std::string::npos) << panelLog().substr(from);

    // The agent is killed while its supervisor is held: the panel sees it
    // go, and the next change waits for it.
    const int supervisor = agentSupervisor("a");
    auto clients = childrenNamed(supervisor, "client");
    ASSERT_EQ(clients.size(), 1u);
    from = panelLog().size();
    ASSERT_EQ(::kill(supervisor, SIGSTOP), 0);
    ASSERT_EQ(::kill(clients[0], SIGKILL), 0);
    const bool away = waitFor([&] { return panelLog().find("QVCP client 'weba' (", from) != std::string::npos; });
    json again = api("PATCH", "/accounts/site1", {{"webspace", 300}});
    const std::string due = updateStatus("site1");
    const std::vector<int> whileAway = quotas();
    ::kill(supervisor, SIGCONT);
    ASSERT_TRUE(away) << panelLog().substr(from);
    ASSERT_EQ(again["status"], 204) << again.dump() << panelLog();
    EXPECT_NE(due, "0");
    EXPECT_EQ(whileAway, std::vector<int>{204800});
    ASSERT_TRUE(waitFor([&] { return panelLog().find("QVClient connected: weba", from) != std::string::npos; }))
        << agentLog("a") << panelLog().substr(from);
    ASSERT_TRUE(waitFor([&] { return updateStatus("site1") == "0" && quotas().size() > 1; }))
        << panelLog().substr(from) << readFile(journal("a"));
    // The login brings the change that waited; the earlier one, applied
    // before, is not played again. (The journal keeps no configuration
    // version, so the login's upgrade step may send the current state once
    // more.)
    const std::vector<int> after = quotas();
    EXPECT_EQ(std::count(after.begin(), after.end(), 204800), 1) << readFile(journal("a"));
    EXPECT_EQ(after.front(), 204800);
    EXPECT_TRUE(std::all_of(after.begin() + 1, after.end(), [](int q) { return q == 307200; }))
        << readFile(journal("a"));

    // Host b was asked nothing about the contract.
    EXPECT_EQ(readFile(journal("b")).find("site1"), std::string::npos) << readFile(journal("b"));
    stopAgent("a");
    stopAgent("b");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// The panel restarts while the agents of three hosts hold their
// connections: each agent sees its link go, tries again by itself and is
// back within its back-off, and the panel refuses none of them. The same
// when the panel's server process dies and its supervisor starts it again.
TEST_F(ManyHosts, EveryAgentIsBackWithinItsBackOffWhenThePanelRestarts)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    const std::vector<std::string> names = {"h1", "h2", "h3"};
    for (const auto& name : names) {
        managedServer(name, name);
        ASSERT_NO_FATAL_FAILURE(loggedIn(name, name));
    }
    // The longest wait between an agent's tries, and room for its login.
    const double backOff = 30 + 15;
    const auto allBack = [&](size_t from) {
        for (const auto& name : names)
            if (panelLog().find("QVClient connected: " + name + " (", from) == std::string::npos)
                return false;
        return true;
    };
    // The panel's refusals of a login. The panel host's own agent shares
    // the log: while no server process runs, its connect to the internal
    // socket is refused at the port (nothing holds the socket then), and it
    // tries again.
    const auto noneRefused = [&](size_t from) {
        const std::string since = panelLog().substr(from);
        for (const char* text : {"refused", "Unknown host id", "QVCP exception"})
            for (const std::string& line : linesWith(since, text))
                EXPECT_NE(line.find("[QVCP] Failed to connect socket: Connection refused"), std::string::npos)
                    << since;
    };

    std::map<std::string, size_t> agentFrom;
    for (const auto& name : names)
        agentFrom[name] = agentLog(name).size();
    ASSERT_NO_FATAL_FAILURE(stopPanel());
    for (const auto& name : names)
        EXPECT_TRUE(waitFor([&] {
            return agentLog(name).find("Disconnected from Quintovale server", agentFrom[name]) != std::string::npos;
        })) << agentLog(name);
    size_t from = panelLog().size();
    ASSERT_NO_FATAL_FAILURE(startPanel());
    EXPECT_TRUE(waitFor([&] { return allBack(from); }, backOff)) << panelLog().substr(from);
    noneRefused(from);

    // The server process dies: the supervisor starts another at once, and
    // the agents find it.
    auto servers = childrenNamed(pidFromFile(), "server");
    ASSERT_EQ(servers.size(), 1u) << panelLog();
    from = panelLog().size();
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return allBack(from); }, backOff)) << panelLog().substr(from);
    noneRefused(from);
    // Each server is connected from its own host.
    for (const auto& name : names) {
        json server = api("GET", "/servers/" + name);
        ASSERT_EQ(server["status"], 200) << server.dump();
        const json& data = server["body"]["data"];
        EXPECT_EQ(data.value("connected", false), true) << server.dump();
        EXPECT_EQ(data["network"].dump(), json::array({{{"ipv4", {{{"address", hosts.at(name).address},
                                              {"netmask", "24"}}}}, {"mac", data["network"][0]["mac"]},
                                              {"name", "eth0"}}}).dump()) << server.dump();
    }
    for (const auto& name : names)
        stopAgent(name);
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// A few hundred managed servers' agents (the agent swarm, on a host of its
// own) hold their links while the panel is stopped and started again, by
// its own stop command and by TERM to its whole process group (as the
// system's service manager stops a service): every agent is back, and no
// agent's login failed on the way. A stopping panel takes no connection it
// will not serve, so an agent that tries while it goes is refused at the
// port and tries again later, instead of being cut off in its handshake or
// before its AUTH_OK. Last the server process alone is killed and the
// supervisor starts another: every agent is back, again without a failed
// login. (The kernel closes a killed process's descriptors from the
// highest down, and the server keeps its listeners above its links: the
// port is closed before the first agent sees its link go.)
TEST_F(ManyHosts, HundredsOfAgentsComeBackAfterEveryKindOfStopWithoutOneFailedLogin)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    constexpr int kAgents = 300;
    const std::string prefix = "sw" + std::to_string(::getpid() % 100000) + "x";
    // One client for all the servers: a process per request would take
    // minutes.
    auto made = run(bed->in("panel", {"/usr/bin/python3", "-c",
        "import requests, sys, urllib3\n"
        "urllib3.disable_warnings()\n"
        "s = requests.Session()\n"
        "s.headers['Authorization'] = 'Bearer ' + sys.argv[2]\n"
        "for i in range(int(sys.argv[4])):\n"
        "    r = s.post(sys.argv[1] + '/servers', json={'id': sys.argv[3] + str(i)}, verify=False, timeout=60)\n"
        "    if r.status_code != 201:\n"
        "        print(i, r.status_code, r.text)\n"
        "        sys.exit(1)\n",
        "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1", kKey, prefix,
        std::to_string(kAgents)}));
    ASSERT_EQ(made.status, 0) << made.out << panelLog();

    bed->add("swarm");
    const std::string swarmOut = tmp / "swarm.out";
    // Made before the fork: the child of a threaded process only execs.
    // Reports once an hour: the case is about logins, and a loaded
    // machine's backlog of reports would only stretch each stop.
    std::vector<std::string> args = bed->in("swarm", {AGENT_SWARM, bed->address("panel") + ":" +
        std::to_string(qvcpPort), ca->certPath(), ca->keyPath(), std::to_string(kAgents), prefix, "3600"});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int outFd = ::open(swarmOut.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(outFd, 0);
    const pid_t swarm = fork();
    ASSERT_GE(swarm, 0);
    if (swarm == 0) {
        if (dup2(outFd, 1) != 1 || dup2(outFd, 2) != 2)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(outFd);
    struct Ended {
        pid_t pid;
        ~Ended()
        {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } ended{swarm};

    // The agents logged in since the output's offset `from`, and the
    // failed logins there.
    const auto upSince = [&](size_t from) {
        std::set<std::string> up;
        for (const std::string& line : linesWith(readFile(swarmOut), "up ", from))
            if (line.rfind("up ", 0) == 0)
                up.insert(line.substr(3, line.find(' ', 3) - 3));
        return up.size();
    };
    const auto refusedSince = [&](size_t from) {
        std::string out;
        for (const std::string& line : linesWith(readFile(swarmOut), "refused ", from))
            out += line + "\n";
        return out;
    };
    // The panel has taken up every agent's report of its host since the
    // log's offset `from`: a stop then meets no backlog of logins, whose
    // work a loaded machine could stretch past the stop command's wait.
    const auto settled = [&](size_t from) {
        return waitFor([&] { return linesWith(panelLog(), "\"hostname\": \"" + prefix, from).size() >= kAgents; },
            120);
    };
    ASSERT_TRUE(waitFor([&] { return upSince(0) == kAgents; }, 120))
        << upSince(0) << " up\n" << refusedSince(0) << readFile(swarmOut).substr(0, 2000) << panelLog();
    EXPECT_EQ(refusedSince(0), "");
    size_t loginsFrom = 0;

    // The agents try again at once, then after 1, 2, 4 ... 30 seconds; and
    // room for a few hundred logins on a loaded machine.
    const double backOff = 30 + 60;
    // A stop of the service is started again by hand; a killed server
    // process by the supervisor.
    enum class Kind { ServiceStop, ServerKilled };
    struct Stop {
        const char* what;
        std::function<void()> stop;
        Kind kind;
    };
    const std::vector<Stop> stops = {
        {"the stop command", [&] { stopPanel(); }, Kind::ServiceStop},
        {"TERM to the process group",
            [&] {
                const int pid = pidFromFile();
                const pid_t group = getpgid(pid);
                ASSERT_GT(group, 1);
                ASSERT_NE(group, getpgrp());
                ASSERT_EQ(::kill(-group, SIGTERM), 0);
                ASSERT_TRUE(waitFor([pid] { return !alive(pid); })) << panelLog();
            },
            Kind::ServiceStop},
        {"the server process killed",
            [&] {
                auto servers = childrenNamed(pidFromFile(), "server");
                ASSERT_EQ(servers.size(), 1u) << panelLog();
                ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
            },
            Kind::ServerKilled},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(settled(loginsFrom)) << linesWith(panelLog(), "\"hostname\": \"" + prefix, loginsFrom).size();
        const size_t from = readFile(swarmOut).size();
        const size_t logFrom = panelLog().size();
        loginsFrom = logFrom;
        ASSERT_NO_FATAL_FAILURE(s.stop());
        // Every agent saw its link go before the panel is back.
        EXPECT_TRUE(waitFor([&] { return linesWith(readFile(swarmOut), "lost ", from).size() >= kAgents; }))
            << linesWith(readFile(swarmOut), "lost ", from).size() << " lost";
        if (s.kind == Kind::ServiceStop) {
            ASSERT_NO_FATAL_FAILURE(startPanel());
        }
        EXPECT_TRUE(waitFor([&] { return upSince(from) == kAgents; }, backOff))
            << upSince(from) << " back\n" << panelLog().substr(logFrom);
        const std::string refused = refusedSince(from);
        const size_t failed = linesWith(refused, "refused ").size();
        std::cout << "failed logins of " << kAgents << " agents after " << s.what << ": " << failed << std::endl;
        EXPECT_EQ(failed, 0u) << refused << panelLog().substr(logFrom);
        // Each agent logged in once, as itself.
        EXPECT_EQ(panelLog().find("Unknown host id", logFrom), std::string::npos) << panelLog().substr(logFrom);
    }
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// A contract whose web space is on host a and whose mail is on host b:
// the page comes from a's Apache to the panel's host over the network, the
// mail goes to b's Postfix and is read over TLS from b's Dovecot, both from
// the panel's host, and neither host holds anything of the other's part.
TEST_F(ManyHosts, AContractsWebIsServedByOneHostAndItsMailByAnother)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    managedServer("a", "weba");
    managedServer("b", "mailb");
    ASSERT_NO_FATAL_FAILURE(stockWebServerOn("a", "weba"));
    ASSERT_NO_FATAL_FAILURE(mailServerOn("b", "mailb"));

    const std::string name = uniqueName("mh");
    json made = api("POST", "/accounts", {{"name", name}, {"webspace", 100}, {"webserver", "weba"},
        {"mailaddrs", 20}, {"mailboxes", 20}, {"mailquota", 1000}, {"mailserver", "mailb"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << panelLog();
    std::string home;
    ASSERT_NO_FATAL_FAILURE(madeWebSpace("a", name, home));
    const std::string htdocs = home + "/htdocs";
    ASSERT_TRUE(std::filesystem::is_directory(htdocs)) << htdocs;
    std::ofstream(htdocs + "/index.html") << "served by a\n";
    ::chmod((htdocs + "/index.html").c_str(), 0644);
    json domain = api("POST", "/domains",
        {{"account", name}, {"domain", "two-hosts.test"},
            {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}},
            {"mail", {{"enabled", true}}}});
    ASSERT_EQ(domain["status"], 201) << domain.dump() << panelLog();
    const auto page = std::make_pair(std::string("200"), std::string("served by a\n"));
    EXPECT_TRUE(waitFor([&] { return fetchFromPanel("a", "two-hosts.test") == page; }, 90))
        << fetchFromPanel("a", "two-hosts.test").first << " " << fetchFromPanel("a", "two-hosts.test").second
        << panelLog() << agentLog("a");

    const std::string marker = "mail-for-b-" + name;
    ASSERT_NO_FATAL_FAILURE(mailAcrossHosts("b", "mailb", "two-hosts.test", marker));
    RealService& mail = service("b");

    // Nothing of either part on the other host: a holds no mailbox and no
    // mail, b no page and no site.
    EXPECT_EQ(filesHolding(service("a").root(), "info@two-hosts.test"), std::vector<std::string>{});
    EXPECT_EQ(filesHolding(service("a").root(), marker), std::vector<std::string>{});
    EXPECT_FALSE(filesHolding(mail.root(), marker).empty());
    EXPECT_EQ(filesHolding(mail.root(), "served by a"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(mail.path("/etc/apache2/sites-enabled")) &&
                 !std::filesystem::is_empty(mail.path("/etc/apache2/sites-enabled")));
    stopAgent("a");
    stopAgent("b");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// A zone whose primary is the name server of host c and whose secondary is
// that of host d: both serve it to the panel's host over the network, d
// having taken it from c by a transfer signed with the key the panel
// shares between them; an unsigned transfer is refused.
TEST_F(ManyHosts, AZoneOnOneHostIsTransferredToItsSecondaryOnAnotherWithItsKey)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    managedServer("c", "hostc");
    managedServer("d", "hostd");
    ASSERT_NO_FATAL_FAILURE(nameServerOn("c", "hostc"));
    ASSERT_NO_FATAL_FAILURE(nameServerOn("d", "hostd"));
    ASSERT_NO_FATAL_FAILURE(zoneTemplate("twohosts", "hostc", "hostd"));
    const std::string contract = uniqueName("dz");
    json made = api("POST", "/accounts", {{"name", contract}});
    ASSERT_EQ(made["status"], 201) << made.dump() << panelLog();
    json zone = api("POST", "/domains", {{"account", contract}, {"domain", "zone.test"}, {"dnsTemplate", "twohosts"}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << panelLog();
    ASSERT_NO_FATAL_FAILURE(servedAndTransferred("c", "d", "zone.test"));
    stopAgent("c");
    stopAgent("d");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// A contract's database on host e's own MariaDB: made by e's agent, and the
// mariadb client on the panel's host logs in to e over the network as the
// database's login and finds it; the panel's host has no such database.
TEST_F(ManyHosts, AContractsDatabaseLivesOnItsHostAndIsReachedWithTheClient)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    managedServer("e", "hoste");
    ASSERT_NO_FATAL_FAILURE(databaseServerOn("e", "hoste", bed->address("panel")));

    const std::string contract = uniqueName("dbe");
    json made = api("POST", "/accounts", {{"name", contract}, {"dbserver", "hoste"}, {"databases", 3}});
    ASSERT_EQ(made["status"], 201) << made.dump() << panelLog();
    std::string name, login;
    ASSERT_NO_FATAL_FAILURE(contractDatabase(contract, "shop", "Shop pw: 1", name, login));
    const auto asLogin = [&](const std::string& sql) { return mariadbFromPanel("e", login, "Shop pw: 1", name, sql); };
    ASSERT_TRUE(waitFor([&] { return asLogin("SELECT 1").status == 0; }))
        << asLogin("SELECT 1").out << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS") << agentLog("e");
    EXPECT_EQ(asLogin("CREATE TABLE t (v INT); INSERT INTO t VALUES (42); SELECT v FROM t").out, "42\n");
    EXPECT_EQ(asLogin("SHOW DATABASES").out, "information_schema\n" + name + "\n");
    // The data is e's: it lies under e's root.
    EXPECT_TRUE(std::filesystem::exists(service("e").path("/var/lib/mysql/" + name + "/t.frm")));
    stopAgent("e");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// One contract whose parts live on five hosts, all made through REST: its
// web space on a, its mail on b, its zone with the primary on c and a
// secondary on d, its database on e. Each road is taken in the same run
// from the panel's host with the service's own client against its host
// (curl, swaks and imaplib over TLS, dig and AXFR, mariadb), and no host
// holds anything of another's part.
TEST_F(ManyHosts, OneContractsWebMailZoneAndDatabaseLiveOnFiveHosts)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    for (const auto& [host, id] : std::vector<std::pair<std::string, std::string>>{
             {"a", "weba"}, {"b", "mailb"}, {"c", "hostc"}, {"d", "hostd"}, {"e", "hoste"}})
        managedServer(host, id);
    ASSERT_NO_FATAL_FAILURE(stockWebServerOn("a", "weba"));
    ASSERT_NO_FATAL_FAILURE(mailServerOn("b", "mailb"));
    ASSERT_NO_FATAL_FAILURE(nameServerOn("c", "hostc"));
    ASSERT_NO_FATAL_FAILURE(nameServerOn("d", "hostd"));
    ASSERT_NO_FATAL_FAILURE(databaseServerOn("e", "hoste", bed->address("panel")));
    ASSERT_NO_FATAL_FAILURE(zoneTemplate("fivehosts", "hostc", "hostd"));

    const std::string name = uniqueName("mf"), domain = "five-hosts.test";
    json made = api("POST", "/accounts", {{"name", name}, {"webspace", 100}, {"webserver", "weba"},
        {"mailaddrs", 20}, {"mailboxes", 20}, {"mailquota", 1000}, {"mailserver", "mailb"}, {"dbserver", "hoste"},
        {"databases", 3}});
    ASSERT_EQ(made["status"], 201) << made.dump() << panelLog();
    std::string home;
    ASSERT_NO_FATAL_FAILURE(madeWebSpace("a", name, home));
    const std::string page = "served by a of " + name + "\n";
    std::ofstream(home + "/htdocs/index.html") << page;
    ::chmod((home + "/htdocs/index.html").c_str(), 0644);
    json zone = api("POST", "/domains",
        {{"account", name}, {"domain", domain}, {"dnsTemplate", "fivehosts"},
            {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}, {"mail", {{"enabled", true}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << panelLog();

    // Web: a's Apache.
    EXPECT_TRUE(waitFor([&] { return fetchFromPanel("a", domain) == std::make_pair(std::string("200"), page); }, 90))
        << fetchFromPanel("a", domain).first << " " << fetchFromPanel("a", domain).second << agentLog("a");
    // Mail: b's Postfix and Dovecot.
    const std::string marker = "mail-for-b-" + name;
    ASSERT_NO_FATAL_FAILURE(mailAcrossHosts("b", "mailb", domain, marker));
    // The zone: c serves it, d took it from c with the key; its web name
    // points at a.
    ASSERT_NO_FATAL_FAILURE(servedAndTransferred("c", "d", domain));
    EXPECT_EQ(digFromPanel("c", domain, "A"), bed->address("a") + "\n") << digFromPanel("c", domain, "A", {});
    EXPECT_EQ(digFromPanel("d", domain, "A"), bed->address("a") + "\n") << digFromPanel("d", domain, "A", {});
    // The database: e's MariaDB, as the database's login.
    std::string database, login;
    ASSERT_NO_FATAL_FAILURE(contractDatabase(name, uniqueName("shop"), "Five pw: 5", database, login));
    const auto asLogin = [&](const std::string& sql) {
        return mariadbFromPanel("e", login, "Five pw: 5", database, sql);
    };
    ASSERT_TRUE(waitFor([&] { return asLogin("SELECT 1").status == 0; }))
        << asLogin("SELECT 1").out << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS") << agentLog("e");
    EXPECT_EQ(asLogin("CREATE TABLE t (v INT); INSERT INTO t VALUES (5); SELECT v FROM t").out, "5\n");

    // Each part on its own host: the page, the mail, the zone, the
    // database; and its text on no other (d holds the zone as c's
    // secondary).
    const std::string text = page.substr(0, page.size() - 1);
    EXPECT_FALSE(filesHolding(service("a").root(), text).empty());
    EXPECT_FALSE(filesHolding(service("b").root(), marker).empty());
    EXPECT_FALSE(filesHolding(service("c").root(), "ns1.hosts.test").empty());
    EXPECT_TRUE(std::filesystem::is_directory(service("e").path("/var/lib/mysql/" + database))) << database;
    const std::vector<std::pair<std::string, std::string>> parts = {
        {text, "a"}, {"info@" + domain, "b"}, {marker, "b"}, {"ns1.hosts.test", "c"}, {database, "e"}};
    for (const auto& [part, owner] : parts)
        for (const std::string host : {"a", "b", "c", "d", "e"}) {
            if (host != owner && !(owner == "c" && host == "d")) {
                EXPECT_EQ(filesHolding(service(host).root(), part), std::vector<std::string>{})
                    << part << " on " << host;
            }
        }
    for (const char* host : {"a", "b", "c", "d", "e"})
        stopAgent(host);
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// A contract's web space on host a, backed up by a's backup daemon into a
// borg repository on host b, reached over the network by SSH at b's
// address: the archive lies on b, and the web space emptied and restored
// from it is as it was, owners, modes and links kept.
TEST_F(ManyHosts, AWebSpaceIsBackedUpToAStorageOnAnotherHostAndRestored)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    managedServer("a", "weba");
    bed->add("b");
    ASSERT_NO_FATAL_FAILURE(stockWebServerOn("a", "weba"));
    BorgStorage storage;
    ASSERT_NO_FATAL_FAILURE(borgStorage("a", "b", {}, storage));
    const std::string name = uniqueName("mhb");
    std::string site;
    ASSERT_NO_FATAL_FAILURE(backedUpSite(name, 100000, site));
    const std::string copy = tmp / "site-copy";
    ASSERT_EQ(run({"/bin/cp", "-a", site, copy}).status, 0);
    const std::string before = described("a", site);

    json job = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(job["status"], 201) << job.dump() << panelLog();
    const std::string jobLocation = job["location"];
    const std::string jobPath = jobLocation.substr(jobLocation.find("/backup/jobs/"));
    ASSERT_TRUE(waitFor([&] { return newestJob("BACKUPJOBS", "BJ").rfind("6 ", 0) == 0; }, 90))
        << newestJob("BACKUPJOBS", "BJ") << readFile(storage.daemonLog) << panelLog();
    // The archive is on b: borg, run there as the storage's login, lists it.
    std::string archive = query("SELECT COALESCE(BJ_ARCHIVENAME, '') FROM BACKUPJOBS");
    archive.erase(archive.find_last_not_of('\n') + 1);
    ASSERT_FALSE(archive.empty());
    EXPECT_NE(archives(storage).find(archive), std::string::npos) << archive << "\n" << archives(storage);

    // Emptied on a, then restored from b.
    for (const auto& entry : std::filesystem::directory_iterator(site))
        std::filesystem::remove_all(entry.path());
    json restore = api("POST", jobPath, json::object());
    ASSERT_EQ(restore["status"], 204) << restore.dump() << panelLog();
    ASSERT_TRUE(waitFor([&] { return newestJob("RESTOREJOBS", "RJ").rfind("6 ", 0) == 0; }, 90))
        << newestJob("RESTOREJOBS", "RJ") << readFile(storage.daemonLog) << panelLog();
    auto diff = run({"/usr/bin/diff", "-r", "--no-dereference", copy, site});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(described("a", site), before);
    stopAgent("a");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// The storage host drops off the network while a backup streams to it
// (its link slowed so that the backup is surely under way): the job ends
// as failed with a reason once ssh gives up on the silent host, not
// running for ever and not finished; with b back, the next backup of the
// same web space finishes into the same repository, which the broken one
// left neither locked nor damaged.
TEST_F(ManyHosts, ABackupCutOffFromItsStorageHostFailsAndTheNextOneFinishes)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    const Host& a = managedServer("a", "weba");
    const std::string b = bed->add("b");
    ASSERT_NO_FATAL_FAILURE(stockWebServerOn("a", "weba"));
    // ssh gives up on a silent host after three unanswered probes 5 s apart.
    BorgStorage storage;
    ASSERT_NO_FATAL_FAILURE(borgStorage("a", "b", {"QV_BACKUP_SSH_TIMEOUT=5"}, storage));
    const std::string name = uniqueName("mhc");
    std::string site;
    ASSERT_NO_FATAL_FAILURE(backedUpSite(name, 4000000, site));

    // What a sends leaves at 1 Mbit/s: the 4 MB take half a minute.
    ASSERT_EQ(run(bed->in("a", {"tc", "qdisc", "add", "dev", HostBed::device, "root", "tbf", "rate", "1mbit",
        "burst", "16kb", "latency", "400ms"})).status, 0);
    const auto streaming = [&] {
        // a's connection to b's sshd with bytes on their way.
        auto r = run(bed->in("a", {"ss", "-Htn", "state", "established", "dst", b, "dport", "=", ":" +
            std::to_string(storage.sshPort)}));
        std::istringstream line(r.out);
        long recvQ = 0, sendQ = 0;
        return static_cast<bool>(line >> recvQ >> sendQ) && sendQ > 0;
    };
    json job = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(job["status"], 201) << job.dump() << panelLog();
    ASSERT_TRUE(waitFor([&] { return streaming(); }, 60)) << newestJob("BACKUPJOBS", "BJ") << readFile(storage.daemonLog);
    bed->cut("b");
    const auto ended = [&] {
        const std::string state = newestJob("BACKUPJOBS", "BJ");
        // Finished, failed or cancelled.
        return state.rfind("6 ", 0) == 0 || state.rfind("8 ", 0) == 0 || state.rfind("10 ", 0) == 0;
    };
    ASSERT_TRUE(waitFor(ended, 60)) << newestJob("BACKUPJOBS", "BJ") << readFile(storage.daemonLog);
    const std::string failed = newestJob("BACKUPJOBS", "BJ");
    EXPECT_EQ(failed.rfind("8 ", 0), 0u) << failed;
    EXPECT_NE(failed.find("Connection closed"), std::string::npos) << failed;
    const std::string before = archives(storage);

    bed->mend("b");
    ASSERT_EQ(run(bed->in("a", {"tc", "qdisc", "del", "dev", HostBed::device, "root"})).status, 0);
    json again = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(again["status"], 201) << again.dump() << panelLog();
    ASSERT_TRUE(waitFor(ended, 90)) << newestJob("BACKUPJOBS", "BJ") << readFile(storage.daemonLog);
    EXPECT_EQ(newestJob("BACKUPJOBS", "BJ").rfind("6 ", 0), 0u)
        << newestJob("BACKUPJOBS", "BJ") << readFile(storage.daemonLog) << a.address;
    std::string archive = query("SELECT COALESCE(BJ_ARCHIVENAME, '') FROM BACKUPJOBS ORDER BY BJ_ID DESC LIMIT 1");
    archive.erase(archive.find_last_not_of('\n') + 1);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(before.find(archive), std::string::npos) << before;
    EXPECT_NE(archives(storage).find(archive), std::string::npos) << archive << "\n" << archives(storage);
    auto checked = run(bed->in(storage.host, {"/usr/sbin/runuser", "-u", storage.user, "--", "/usr/bin/env",
        "BORG_PASSPHRASE=" + storage.password, "/usr/bin/borg", "check", storage.repo}));
    EXPECT_EQ(checked.status, 0) << checked.out;
    stopAgent("a");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// A certificate for a name of host a's contract, ordered through REST from
// Debian's pebble, which runs on the panel's host and reaches a's Apache
// over the network for the challenge (its name server answers a's address
// for every name): the panel's module places the order, a's agent puts the
// challenge into the web space, and a's Apache serves the issued
// certificate, which a TLS client on the panel's host sees with pebble's
// issuer.
TEST_F(ManyHosts, ACertificateFromAnAuthorityOnThePanelsHostIsServedByAnotherHostsApache)
{
    const Host& a = addHost("a", "weba");
    RealService& ca = service("panel");
    bed->inside("panel", [&] { ca.startPebble(80, 443, a.address); });
    // The panel finds the module and its provider file at their fixed
    // places and trusts pebble: overlays of the panel host's mounts, which
    // its programs share.
    bed->inside("panel", [&] {
        using Scope = RealService::MountScope;
        ca.overlayInThisThread("/etc", Scope::EnteredHost);
        ca.overlayInThisThread("/usr/lib", Scope::EnteredHost);
        ca.trustPebbleInThisThread(Scope::EnteredHost);
        std::filesystem::create_directories("/usr/lib/quintovale/tls");
        std::filesystem::copy_file(CERTWRIGHT_BIN, "/usr/lib/quintovale/tls/certwright.vevi",
            std::filesystem::copy_options::overwrite_existing);
        std::ofstream("/etc/quintovale/tls-pebble.json")
            << json{{"module", "vevi"},
                   {"providers", {{{"name", "pebble"}, {"description", "Test authority"}, {"logo", "pebble.svg"},
                       {"priority", 10}, {"freeDV", true}, {"website", "https://ca.site.test/"},
                       {"configuration", {{"directory", ca.pebble().directory},
                           {"products", json::array({{{"id", "dv"}, {"name", "Domain validated"}, {"type", "tls"},
                               {"validation", "DV"}, {"free", true}, {"san", 10}, {"sanWww", true},
                               {"keyDefault", "ec-prime256v1"}}})}}}}}}}.dump();
    });
    // An order that met a host not yet served is tried again after a
    // second: a setting read as the panel starts.
    ASSERT_NO_FATAL_FAILURE(startPanel());
    sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('tls.job.retry', '1')");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
    ASSERT_NO_FATAL_FAILURE(startPanel());
    json server = api("POST", "/servers", {{"id", "weba"}});
    ASSERT_EQ(server["status"], 201) << server.dump() << panelLog();
    ASSERT_NO_FATAL_FAILURE(stockWebServerOn("a", "weba"));

    const std::string name = uniqueName("mht");
    json contract = api("POST", "/accounts", {{"name", name}, {"webspace", 100}, {"webserver", "weba"}, {"tls", true}});
    ASSERT_EQ(contract["status"], 201) << contract.dump() << panelLog();
    std::string home;
    ASSERT_NO_FATAL_FAILURE(madeWebSpace("a", name, home));
    const std::string page = "served by a of " + name + "\n";
    std::ofstream(home + "/htdocs/index.html") << page;
    ::chmod((home + "/htdocs/index.html").c_str(), 0644);
    json zone = api("POST", "/domains", {{"account", name}, {"domain", "site-a.test"}, {"www", true},
        {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << panelLog();
    // The authority fetches its challenge at once: a's Apache must serve the
    // new host's own web space under both names before the order, or the
    // order fails for good. Any answer is not enough: Apache's default site
    // answers the name before the host's configuration is applied.
    for (const char* host : {"site-a.test", "www.site-a.test"})
        ASSERT_TRUE(waitFor([&] { return fetchFromPanel("a", host) == std::make_pair(std::string("200"), page); }, 90))
            << host << ": " << fetchFromPanel("a", host).first << " " << fetchFromPanel("a", host).second
            << agentLog("a");
    json account = api("POST", "/tls/accounts",
        {{"provider", "pebble"}, {"params", {{"termsOfServiceAgreed", true}, {"contact", {"ops@site-a.test"}}}}});
    ASSERT_EQ(account["status"], 201) << account.dump() << panelLog();
    const std::string accountId = account.value("location", "").substr(account.value("location", "").rfind('/') + 1);
    json ordered = api("POST", "/tls/certs",
        {{"account", accountId}, {"product", "dv"}, {"skipDnsCheck", true},
            {"newCsr", {{"commonName", "www.site-a.test"}, {"san", {"www.site-a.test", "site-a.test"}}}}});
    ASSERT_EQ(ordered["status"], 201) << ordered.dump() << panelLog();
    std::string number = query("SELECT MAX(SSL_ID) FROM SSLCERTS");
    number.erase(number.find_last_not_of('\n') + 1);

    const std::string pebbleLog = ca.path("/etc/pebble-test/pebble.log");
    ASSERT_TRUE(waitFor([&] { return query("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + number) == "2\n"; }, 90))
        << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG") << readFile(pebbleLog) << panelLog()
        << agentLog("a");
    const std::string issued = query("SELECT SSL_CRT FROM SSLCERTS WHERE SSL_ID=" + number);
    const auto field = [](const std::string& pem, const char* what) {
        std::string out = run({"/usr/bin/openssl", "x509", "-noout", what}, pem).out;
        out.erase(out.find_last_not_of('\n') + 1);
        return out;
    };
    const std::string serial = field(issued, "-serial"), issuer = field(issued, "-issuer");
    ASSERT_NE(issuer.find("Pebble"), std::string::npos) << issuer;
    // The challenge was fetched from a's Apache by the panel's host.
    std::string fetched;
    for (const std::string& file : filesHolding(service("a").root() + "/var/log", "/.well-known/acme-challenge/"))
        for (const std::string& line : linesWith(readFile(file), "/.well-known/acme-challenge/"))
            fetched += line + "\n";
    EXPECT_NE(fetched.find(bed->address("panel") + " "), std::string::npos) << fetched;
    // What a's Apache presents for the name to a client on the panel's host.
    const auto served = [&](const std::string& host) {
        return run(bed->in("panel", {"/bin/sh", "-c", "/usr/bin/openssl s_client -connect " + a.address +
            ":443 -servername " + host + " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -serial -issuer"}))
            .out;
    };
    for (const char* host : {"www.site-a.test", "site-a.test"})
        EXPECT_TRUE(waitFor([&] {
            const std::string now = served(host);
            return now.find(serial) != std::string::npos && now.find(issuer) != std::string::npos;
        })) << host << ": " << served(host) << "\n" << serial << "\n" << issuer << "\n" << agentLog("a");
    stopAgent("a");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

// --- the panel's database on a Galera cluster ---------------------------------

// A three-node Galera cluster on the hosts g1, g2 and g3, one mariadbd each
// under the host's root, listening on the host's address; g1 bootstraps it.
class ManyHosts::GaleraCluster {
public:
    static constexpr const char* kNodes[] = {"g1", "g2", "g3"};

    explicit GaleraCluster(ManyHosts& t) : _t(t) {}

    std::string sock(const std::string& node) { return _t.service(node).path("/run/mysqld/mysqld.sock"); }

    // SQL as the node's root over its socket (a socket reaches across the
    // namespaces): the rows, columns joined by tabs.
    testsupport::RunResult sql(const std::string& node, const std::string& statement)
    {
        return testsupport::run({"/usr/bin/mariadb", "--no-defaults", "--socket=" + sock(node), "-uroot", "--batch",
            "--skip-column-names", "-e", statement});
    }

    std::string status(const std::string& node, const std::string& name)
    {
        auto r = sql(node, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='" + name +
            "'");
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
    }

    bool synced(const std::string& node, const std::string& size)
    {
        return status(node, "WSREP_CLUSTER_SIZE") == size && status(node, "WSREP_LOCAL_STATE_COMMENT") == "Synced";
    }

    void make(const std::string& node) { _t.addHost(node); }

    void start(const std::string& node, bool bootstrap)
    {
        RealService& svc = _t.service(node);
        const std::string data = svc.path("/var/lib/mysql");
        // The server runs as Debian's runs it, as mysql: a state transfer's
        // rsync daemon started by root would write as nobody.
        passwd* pw = getpwnam("mysql");
        ASSERT_NE(pw, nullptr) << "no mysql user: is mariadb-server installed?";
        ASSERT_EQ(::chmod(svc.root().c_str(), 0711), 0);
        // Temporary tables under the root too, not in the machine's shared
        // /tmp (see databaseServerOn).
        const std::string tmp = svc.path("/tmp/mysql");
        for (const char* dir : {"/run/mysqld", "/var/log/mysql", "/tmp/mysql"}) {
            std::filesystem::create_directories(svc.path(dir));
            ASSERT_EQ(::chown(svc.path(dir).c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        if (!std::filesystem::exists(data + "/mysql")) {
            auto installed = testsupport::run({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data,
                "--auth-root-authentication-method=normal", "--skip-test-db", "--user=mysql", "--tmpdir=" + tmp});
            ASSERT_EQ(installed.status, 0) << installed.out;
        }
        std::string cluster = "gcomm://";
        for (const char* n : kNodes)
            cluster += std::string(cluster.size() > 8 ? "," : "") + _t.bed->address(n);
        const std::string address = _t.bed->address(node);
        std::vector<std::string> argv = {"/usr/sbin/mariadbd", "--no-defaults", "--user=mysql", "--datadir=" + data,
            "--socket=" + sock(node), "--tmpdir=" + tmp, "--port=3306", "--bind-address=" + address,
            "--skip-name-resolve",
            "--pid-file=" + pidFile(node), "--log-error=" + log(node), "--innodb-buffer-pool-size=64M",
            "--wsrep-on=ON", "--wsrep-provider=/usr/lib/galera/libgalera_smm.so", "--wsrep-cluster-address=" + cluster,
            "--wsrep-node-address=" + address, "--wsrep-cluster-name=qvpanel", "--binlog-format=ROW",
            "--default-storage-engine=InnoDB", "--innodb-autoinc-lock-mode=2",
            std::string("--wsrep-sst-method=") + (std::filesystem::exists("/usr/bin/rsync") ? "rsync" : "mariabackup")};
        if (bootstrap)
            argv.push_back("--wsrep-new-cluster");
        const std::string s = sock(node);
        const auto ping = [s] {
            return testsupport::run({"/usr/bin/mariadb-admin", "--no-defaults", "--socket=" + s, "-uroot", "ping"})
                       .status == 0;
        };
        try {
            _t.bed->inside(node, [&] { svc.startProgram(argv, ping, log(node)); });
        } catch (const std::exception& e) {
            // A joiner that gave up: why the donor could not send its state
            // is in the donor's log.
            std::string others;
            for (const char* n : kNodes)
                if (n != node && std::filesystem::exists(log(n)))
                    others += std::string("\n--- ") + n + ":\n" + testsupport::readFile(log(n));
            FAIL() << e.what() << others;
        }
    }

    pid_t pid(const std::string& node) { return atoi(testsupport::readFile(pidFile(node)).c_str()); }
    std::string log(const std::string& node) { return _t.service(node).path("/var/log/mysql/error.log"); }

private:
    std::string pidFile(const std::string& node) { return _t.service(node).path("/run/mysqld/mysqld.pid"); }
    ManyHosts& _t;
};

TEST_F(ManyHosts, ThePanelGoesOnWhenANodeOfItsGaleraClusterIsKilledMidWrite)
{
    if (!std::filesystem::exists("/usr/lib/galera/libgalera_smm.so"))
        GTEST_SKIP() << "no Galera provider on this machine";
    GaleraCluster cluster(*this);
    for (const char* n : GaleraCluster::kNodes)
        cluster.make(n);
    ASSERT_NO_FATAL_FAILURE(cluster.start("g1", true));
    ASSERT_TRUE(waitFor([&] { return cluster.synced("g1", "1"); })) << readFile(cluster.log("g1"));
    for (const char* n : {"g2", "g3"})
        ASSERT_NO_FATAL_FAILURE(cluster.start(n, false));
    for (const char* n : GaleraCluster::kNodes)
        ASSERT_TRUE(waitFor([&] { return cluster.synced(n, "3"); }, 120))
            << n << ": " << readFile(cluster.log(n)).substr(0, 20000);

    // The panel's database and login, made on one node, are the cluster's.
    const std::string password = run({"/usr/bin/openssl", "rand", "-hex", "16"}).out.substr(0, 32);
    auto made = cluster.sql("g1", "CREATE DATABASE qvpanel; CREATE USER 'qv'@'%' IDENTIFIED BY '" + password +
        "'; GRANT ALL ON qvpanel.* TO 'qv'@'%'");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string hostList = bed->address("g1") + "," + bed->address("g2") + "," + bed->address("g3");
    ASSERT_NO_FATAL_FAILURE(startPanel("db_driver = mysql\ndb_host = " + hostList +
        "\ndb_name = qvpanel\ndb_user = qv\ndb_password = " + password + "\ndb_options = port=3306\n"));
    bed->inside("panel", [&] {
        DB::Driver driver("mysql", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect(hostList.c_str(), "qvpanel", "qv", password.c_str(),
            "port=3306"));
        addUserApiKey(*c, 1, kKey, "galera", 15);
        c->exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, 2, 0, 0)");
    });

    // The writer: one contact per round, each answer kept, and a read.
    struct Write {
        std::string name;
        int status = 0;
        std::string id;
    };
    std::mutex mtx;
    std::vector<Write> writes;
    std::vector<std::pair<int, int>> reads; // (writes answered before it, status)
    std::atomic<bool> done{false};
    const std::string stem = uniqueName("gal");
    std::thread writer([&] {
        for (int i = 0; !done; i++) {
            Write w;
            w.name = stem + "w" + std::to_string(i);
            json answer = api("POST", "/contacts", {{"type", "person"}, {"firstName", "Gale"}, {"lastName", w.name},
                {"email", "gale@example.org"}, {"countryCode", "DE"}});
            w.status = answer.value("status", 0);
            if (w.status == 201)
                w.id = answer["body"]["data"].value("id", "");
            json read = api("GET", "/contacts?limit=1");
            std::lock_guard<std::mutex> lock(mtx);
            writes.push_back(w);
            reads.emplace_back(static_cast<int>(writes.size()), read.value("status", 0));
        }
    });
    const auto answered = [&] {
        std::lock_guard<std::mutex> lock(mtx);
        int n = 0;
        for (const auto& w : writes)
            n += w.status == 201;
        return n;
    };
    const auto stopWriter = [&] {
        done = true;
        if (writer.joinable())
            writer.join();
    };
    // Whichever way the case ends, the writer ends first.
    struct AtEnd {
        std::function<void()> fn;
        ~AtEnd() { fn(); }
    } joinWriter{stopWriter};
    // The panel works on the first node of its list: its connection there
    // is seen before that node is killed.
    const bool onG1 = waitFor([&] {
        return answered() >= 5 &&
               run(bed->in("panel", {"/usr/bin/ss", "-Htn", "state", "established", "dst", bed->address("g1") + ":3306"}))
                       .out.find(bed->address("g1")) != std::string::npos;
    });
    ASSERT_TRUE(onG1) << panelLog();

    // The kill lands in a write: a transaction on g1 holds the gap after
    // the last contact, so the panel's next insert waits there, begun and
    // not committed, until the node is gone.
    FILE* blocker = ::popen(("exec /usr/bin/mariadb --no-defaults --batch --socket=" + cluster.sock("g1") +
        " -uroot >/dev/null 2>&1").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    AtEnd closeBlocker{[&blocker] {
        if (blocker)
            ::pclose(blocker);
        blocker = nullptr;
    }};
    std::fputs("BEGIN;\nSELECT COUNT(*) FROM qvpanel.CONTACTS WHERE CON_ID > 0 FOR UPDATE;\n", blocker);
    std::fflush(blocker);
    int inFlight = -1;
    const bool waiting = waitFor([&] {
        auto r = cluster.sql("g1", "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='qv' AND "
            "INFO LIKE 'INSERT INTO CONTACTS%'");
        if (r.out != "1\n")
            return false;
        std::lock_guard<std::mutex> lock(mtx);
        inFlight = static_cast<int>(writes.size());
        return true;
    });
    ASSERT_TRUE(waiting) << cluster.sql("g1", "SHOW PROCESSLIST").out << panelLog();
    const int beforeKill = inFlight;
    ASSERT_EQ(::kill(cluster.pid("g1"), SIGKILL), 0);
    closeBlocker.fn();
    const int answeredAtKill = answered();
    const bool goesOn = waitFor([&] { return answered() >= answeredAtKill + 10; }, 120);
    stopWriter();
    ASSERT_TRUE(goesOn) << panelLog();
    EXPECT_TRUE(waitFor([&] { return cluster.synced("g2", "2") && cluster.synced("g3", "2"); }));

    // Reads after the first write the panel answered again are all answered.
    int firstAfter = -1;
    for (int i = beforeKill; i < static_cast<int>(writes.size()); i++)
        if (writes[i].status == 201) {
            firstAfter = i + 1;
            break;
        }
    ASSERT_GT(firstAfter, 0);
    for (const auto& [count, status] : reads) {
        if (count > firstAfter) {
            EXPECT_EQ(status, 200) << "the read after write " << count;
        }
    }

    // Every change answered 201 is there once; one that failed is there
    // at most once (a commit that reached the cluster before the node went
    // may have been answered with an error: the caller was told it failed).
    const auto countsOn = [&](const std::string& node) {
        std::map<std::string, int> counts;
        auto r = cluster.sql(node, "SELECT CON_LASTNAME, COUNT(*) FROM qvpanel.CONTACTS WHERE CON_LASTNAME LIKE '" + stem +
            "w%' GROUP BY CON_LASTNAME");
        EXPECT_EQ(r.status, 0) << node << ": " << r.out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (auto tab = line.find('\t'); tab != std::string::npos)
                counts[line.substr(0, tab)] = std::stoi(line.substr(tab + 1));
        return counts;
    };
    const auto checkOn = [&](const std::string& node) {
        const auto counts = countsOn(node);
        for (const auto& w : writes) {
            const int n = counts.count(w.name) ? counts.at(w.name) : 0;
            if (w.status == 201) {
                EXPECT_EQ(n, 1) << node << ": " << w.name;
            } else {
                EXPECT_LE(n, 1) << node << ": " << w.name << " answered " << w.status;
            }
        }
    };
    checkOn("g2");
    checkOn("g3");
    // The write the node died in was not committed: the panel answers it
    // with an error, and it is nowhere.
    ASSERT_LT(beforeKill, static_cast<int>(writes.size()));
    EXPECT_NE(writes[beforeKill].status, 201) << writes[beforeKill].name;
    for (const char* n : {"g2", "g3"})
        EXPECT_EQ(countsOn(n).count(writes[beforeKill].name), 0u) << n;
    for (const auto& w : writes)
        if (w.status == 201) {
            json read = api("GET", "/contacts/" + w.id);
            EXPECT_EQ(read["status"], 200) << w.name << read.dump();
            EXPECT_EQ(read["body"]["data"].value("lastName", ""), w.name);
        }

    // The killed node comes back, catches up and holds the same rows.
    ASSERT_NO_FATAL_FAILURE(cluster.start("g1", false));
    for (const char* n : GaleraCluster::kNodes)
        ASSERT_TRUE(waitFor([&] { return cluster.synced(n, "3"); }, 120)) << n << ": " << readFile(cluster.log(n));
    EXPECT_EQ(countsOn("g1"), countsOn("g2"));

    // A node cut off from its cluster's primary component still takes
    // connections and refuses every command on a table: a connection to
    // it goes on with the next server of its list.
    auto isolated = cluster.sql("g3", "SET GLOBAL wsrep_provider_options='gmcast.isolate=1'");
    ASSERT_EQ(isolated.status, 0) << isolated.out;
    ASSERT_TRUE(waitFor([&] { return cluster.status("g3", "WSREP_CLUSTER_STATUS") == "non-Primary"; }))
        << readFile(cluster.log("g3"));
    const std::string total = cluster.sql("g2", "SELECT COUNT(*) FROM qvpanel.CONTACTS").out;
    bed->inside("panel", [&] {
        DB::Driver driver("mysql", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect((bed->address("g3") + "," + bed->address("g2")).c_str(),
            "qvpanel", "qv", password.c_str(), "port=3306"));
        auto count = c->prepare("SELECT COUNT(*) AS n FROM CONTACTS");
        count->execute();
        DB::Row* row = count->fetchRow();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(std::to_string(row->uint64("n")) + "\n", total);
    });
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

} // namespace

} // namespace manyhosts_test
