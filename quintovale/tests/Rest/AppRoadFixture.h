#pragma once
// The application road through the real programs: a repository on loopback
// HTTPS (a CA of the test's own) publishes a catalogue with the test tree's
// installer "tinyapp"; the panel takes the catalogue from it, the panel
// host's own agent downloads and runs the installer, the panel makes the
// application's database on the suite's MariaDB (the host's database
// server), and Debian's Apache with PHP-FPM serves the application's page,
// which reads that database.
//
// The test program uses the suite's MariaDB (qv_use_mariadb).

#include "HostFtpDbRoad.h"

#include "MariaDbTestServer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace servicetest {

inline const std::string kAppInstallers = std::string(QV_TEST_SOURCE_DIR) + "/data/appinstaller/";

// An HTTPS server of a directory on a free loopback port; prints its port.
inline const char* const kAppRepoServer = R"(
import http.server, ssl, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.log_message = lambda *a: None
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

// A Unix socket at a path that relays every connection to a TCP port on
// loopback, open to every user; prints a line once it listens.
inline const char* const kSocketRelay = R"(
import asyncio, os, sys
path, port = sys.argv[1], int(sys.argv[2])
async def pipe(r, w):
    try:
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
    finally:
        w.close()
async def serve(r, w):
    tr, tw = await asyncio.open_connection("127.0.0.1", port)
    await asyncio.gather(pipe(r, tw), pipe(tr, w), return_exceptions=True)
async def main():
    srv = await asyncio.start_unix_server(serve, path)
    os.chmod(path, 0o666)
    print(1, flush=True)
    await srv.serve_forever()
asyncio.run(main())
)";

class AppRoadFixture : public HostFtpDbRoad {
protected:
    void SetUp() override
    {
        HostFtpDbRoad::SetUp();
        // The web-space user reads the application data cache below it.
        ::chmod(tmp.path().c_str(), 0755);
        systemUser("quintovale");
        ASSERT_NO_FATAL_FAILURE(repository());
        ASSERT_NO_FATAL_FAILURE(databaseServerOfTheHost());
        ASSERT_NO_FATAL_FAILURE(phpReachesTheDatabaseServer());
        // The agent trusts the repository's CA for that repository alone
        // and keeps its caches in the test's directory.
        extraConfig += "app_repository = " + base + "\napp_repository_ca = " + tmp / "pki/repo/ca.pem" +
                       "\napp_installer_cache = " + tmp / "cache/installer" + "\napp_data_cache = " +
                       tmp / "cache/downloads" + "\nhttp_htdocs_path = htdocs\n";
    }

    void TearDown() override
    {
        HostFtpDbRoad::TearDown();
        for (const auto& stem : contracts)
            dropDatabasesOf(stem);
        socketRelay.reset();
        if (madeDefaultSocket)
            ::unlink(kDefaultSocket);
        repoServer.reset();
    }

    // The repository's CA and server certificate, its directory with the
    // catalogue and the installers, and its server.
    void repository()
    {
        const std::string d = tmp / "pki/repo";
        std::filesystem::create_directories(d);
        const std::string made = testsupport::makeLoopbackPki(d, "Repository Test CA");
        ASSERT_EQ(made, "");
        std::filesystem::create_directories(tmp / "repo/qv3");
        const nlohmann::json none = nlohmann::json::array();
        nlohmann::json doc{{"version", 1}, {"repo", none}, {"versions", none}, {"texts", none}};
        unsigned id = 0;
        for (const char* name : {"tinyapp"}) {
            const std::string path = tmp / ("repo/qv3/" + std::string(name));
            std::filesystem::copy_file(kAppInstallers + name + ".php", path);
            auto z = testsupport::run({"/usr/bin/gzip", "-kf", path});
            ASSERT_EQ(z.status, 0) << z.out;
            auto s = testsupport::run({"/usr/bin/sha1sum", path});
            ASSERT_EQ(s.status, 0) << s.out;
            std::ofstream(tmp / ("repo/qv3/" + std::string(name) + ".png")) << "PNG of " << name;
            ++id;
            doc["repo"].push_back({{"id", id}, {"rev", 1}, {"name", name}, {"icon", std::string(name) + ".png"}});
            doc["versions"].push_back({{"id", id * 10}, {"rev", 1}, {"appid", id}, {"version_str", "1.0"},
                                       {"version_major", 1}, {"version_minor", 0}, {"inst_name", name},
                                       {"inst_sha1", s.out.substr(0, 40)}, {"inst_version", 1},
                                       {"release_date", "2026-01-02 00:00:00"}, {"rq_php_min", "8.1"}});
            doc["texts"].push_back({{"rev", 1}, {"appid", id}, {"lang", "en"}, {"title", std::string("Tiny ") + name},
                                    {"desc_short", std::string("About ") + name}});
        }
        std::ofstream(tmp / "repo/qv3/repo-v3.json") << doc.dump();
        std::ofstream(tmp / "repo.py") << kAppRepoServer;
        repoServer = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", tmp / "repo.py", tmp / "repo", d + "/srv.pem", d + "/srv.key"});
        base = "https://127.0.0.1:" + std::to_string(repoServer->port());
    }

    // A database on the panel's own host is named "localhost" to the
    // installer, which PHP reaches at its default socket, as on a host with
    // Debian's MariaDB. The suite's server keeps its socket where only root
    // reaches it, so that place relays to its loopback port, unless a
    // server is there already.
    void phpReachesTheDatabaseServer()
    {
        struct stat st {};
        if (::lstat(kDefaultSocket, &st) == 0)
            return;
        std::filesystem::create_directories("/run/mysqld");
        std::ofstream(tmp / "relay.py") << kSocketRelay;
        socketRelay = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", tmp / "relay.py", kDefaultSocket, std::to_string(mariadbtest::server().port)});
        madeDefaultSocket = true;
    }

    // The panel with its catalogue from the test's repository: the
    // administrator names it as the repository (base and CA set) and points
    // the default source there, as for a mirror, and the panel takes the
    // catalogue soon after its start.
    void panelWithCatalogue()
    {
        startPanel();
        stop();
        sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('apps.repo.baseUrl', '" + base + "')");
        sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('apps.repo.caFile', '" + tmp / "pki/repo/ca.pem" + "')");
        ASSERT_EQ(query("SELECT COUNT(*) FROM APPREPOSOURCE WHERE AS_DISABLED=0"), "1\n");
        sql("UPDATE APPREPOSOURCE SET AS_URL='" + base + "/qv3/repo-v3.json'");
        start();
        ASSERT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM APPREPO") == "1\n"; }, 60))
            << query("SELECT * FROM APPREPOSOURCE") << log();
        // The icons lie where the panel serves its own files.
        EXPECT_EQ(testsupport::readFile(tmp / "htdocs/tinyapp.png"), "PNG of tinyapp");
    }

    // A customer with a contract of web space with PHP, databases and
    // applications on the panel's host, its domain served from its web
    // space; the customer's key.
    std::string contractWithSite(const std::string& number, const std::string& contract, const std::string& domain,
                                 int apps = 3)
    {
        const std::string customer = makeCustomer(number);
        contracts.push_back(contract);
        nlohmann::json made = makeWebContract(customer, contract, 100,
                                    {{"php", "FPM"}, {"dbserver", "localhost"}, {"databases", apps}, {"apps", apps},
                                     {"extDomains", 1}, {"api", true}});
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        EXPECT_TRUE(systemAccountMade(contract)) << systemAccountStatus(contract) << "\n" << log();
        const std::string key = customerKey(number);
        nlohmann::json zone = apiAs(key, "POST", "/domains",
                          {{"account", contract}, {"domain", domain},
                           {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        EXPECT_EQ(zone["status"], 201) << zone.dump() << log();
        return key;
    }

    // The catalogue entry's id as the caller sees it.
    std::string entry(const std::string& key, const std::string& name)
    {
        nlohmann::json list = apiAs(key, "GET", "/apps");
        EXPECT_EQ(list["status"], 200) << list.dump();
        for (const nlohmann::json& e : list["body"].value("data", nlohmann::json::array()))
            if (e.value("name", "") == name)
                return e.value("id", "");
        ADD_FAILURE() << name << " not listed: " << list.dump();
        return "";
    }

    // The installation's view, or its status code when there is none.
    nlohmann::json installation(const std::string& key, const std::string& contract, const std::string& name)
    {
        nlohmann::json got = apiAs(key, "GET", "/accounts/" + contract + "/apps/" + name);
        return got["status"] == 200 ? got["body"]["data"] : nlohmann::json(got["status"]);
    }
    bool reaches(const std::string& key, const std::string& contract, const std::string& name,
                 const std::string& status, double seconds = 120)
    {
        return waitFor([&] { return installation(key, contract, name).value("status", "") == status; }, seconds);
    }

    // Whether the host serves the page of the installed tiny application
    // with the title it keeps in its database.
    bool served(const std::string& host, const std::string& title)
    {
        return fetch(host) == std::make_pair(std::string("200"), "title: " + title + "\n");
    }

    static constexpr const char* kDefaultSocket = "/run/mysqld/mysqld.sock";
    std::unique_ptr<testsupport::PeerProcess> repoServer, socketRelay;
    std::string base;
    std::vector<std::string> contracts;
    bool madeDefaultSocket = false;
};

} // namespace servicetest
