#pragma once
// The FTP and database servers of the panel's own host for the roads over
// WebRoad: Debian's ProFTPD prepared under the private root, configured by
// the agent's scripts once the administrator hands the service to the panel
// and then started from that configuration; the suite's MariaDB laid out as
// Debian lays out the host's database server (its configuration under the
// root names its socket), handed to the panel with its root login. The
// clients are the services' own: curl for FTP, mysql for the databases.
//
// The test program uses the suite's MariaDB (qv_use_mariadb).

#include "WebRoadFixture.h"

#include "MariaDbTestServer.h"
#include "ServiceApiKey.h"

#include <sys/stat.h>

#include <fstream>

namespace servicetest {

class HostFtpDbRoad : public WebRoad {
protected:
    // ---- FTP

    // Debian's ProFTPD under the root, not running; the agent's scripts
    // pointed at this host's ProFTPD programs and port 21 moved to the
    // server's loopback port (set before startPanel, after the web
    // server's ports where the test moves those).
    void ftpServerOfTheHost()
    {
        svc.prepareProftpd();
        // The main script of the source tree, pointed at the programs
        // before it loads.
        const std::string lua = tmp / "lua";
        ::mkdir(lua.c_str(), 0755);
        std::ofstream(lua + "/quintovale.lua")
            << "QV = QV or {}\nQV.quintovale = QV.quintovale or {}\n"
            << "QV.quintovale.proftpd_prefix = " << luaText(RealService::proftpdPrefix()) << "\n"
            << "dofile(" << luaText(QV_LUA_SCRIPT) << ")\n";
        setenv("QV_LUA_PATH", lua.c_str(), 1);
        // Beside the web server's ports where those moved too.
        std::string ports = "21=" + std::to_string(svc.ftpPort());
        if (const char* moved = getenv("QV_LUA_PORTS"); moved && *moved)
            ports = std::string(moved) + "," + ports;
        setenv("QV_LUA_PORTS", ports.c_str(), 1);
    }

    // The id of the panel host's server row.
    std::string localServerId()
    {
        std::string server = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        return server.substr(0, server.find('\n'));
    }

    // Once the agent reported the ProFTPD it can configure, the provider
    // hands the FTP service to the panel, which sends it its configuration
    // at once; ProFTPD then starts from what the scripts wrote.
    void manageHostsFtpServer()
    {
        const std::string server = localServerId();
        ASSERT_FALSE(server.empty()) << log();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM FTPSERVERS WHERE FTP_FOUND=1 AND FTP_NAME='proftpd' AND FTP_SERVERID=" +
                         server) == "1\n";
        })) << query("SELECT * FROM FTPSERVERS") << log();
        nlohmann::json managed = api("PATCH", "/servers/localhost/ftp", {{"managed", true}, {"maxConnectionsPerIp", 10}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
        ASSERT_TRUE(waitFor([&] { return query("SELECT FTP_STATUS FROM FTPSERVERS WHERE FTP_SERVERID=" + server) == "1\n"; }))
            << query("SELECT FTP_STATUS, FTP_STATUSMSG FROM FTPSERVERS") << log();
        svc.startProftpd();
    }

    // curl with a login against the test's ProFTPD.
    testsupport::RunResult ftp(std::vector<std::string> args, const std::string& login, const std::string& password)
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--user", login + ":" + password};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv);
    }
    std::string ftpUrl(const std::string& path) const
    {
        return "ftp://127.0.0.1:" + std::to_string(svc.ftpPort()) + path;
    }
    std::string proftpdLog() { return testsupport::readFile(svc.path("/var/log/proftpd/proftpd.log")); }

    // ---- customers' keys

    // An API key of the customer's main user, stored as the panel stores
    // keys; the key to send.
    std::string customerKey(const std::string& number)
    {
        std::string user = query("SELECT U_ID FROM USERS, CUSTOMERS WHERE U_CUSTOMERID=CUST_ID AND CUST_CID='" +
                                 number + "' ORDER BY U_ID");
        user = user.substr(0, user.find('\n'));
        EXPECT_FALSE(user.empty()) << number;
        const std::string key = "dbroadkey" + number + std::string(32 - 9 - number.size(), 'k');
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        Crypt::init(*c);
        const std::string stored = Crypt::encrypt(key);
        const uint32_t userId = static_cast<uint32_t>(std::stoul(user)), crud = 15;
        auto s = c->prepare(
            "INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (:1, 0, 'road', :2, :3)");
        s->bindUInt32(&userId);
        s->bindString(stored.c_str());
        s->bindUInt32(&crud);
        s->execute();
        return key;
    }

    // One request with another key than the administrator's.
    nlohmann::json apiAs(const std::string& key, const std::string& method, const std::string& path,
        const nlohmann::json& body = nullptr)
    {
        nlohmann::json req = request(method, path, body);
        req["headers"]["Authorization"] = "Bearer " + key;
        return browser(req);
    }

    // ---- databases

    // The host's database server as Debian lays it out: its configuration,
    // and its socket where the configuration names it (set before
    // startPanel).
    void databaseServerOfTheHost()
    {
        std::filesystem::create_directories(svc.path("/etc/mysql"));
        std::filesystem::create_directories(svc.path("/run"));
        std::ofstream(svc.path("/etc/mysql/my.cnf")) << "[client]\nport = 3306\n\n[mysqld]\nsocket = /run/qvdb.sock\n";
        ASSERT_EQ(::symlink(mariadbtest::server().socket.c_str(), svc.path("/run/qvdb.sock").c_str()), 0)
            << svc.path("/run/qvdb.sock");
    }

    // The administrator hands the host's database server to the panel with
    // its root login and lets the loopback in as a customer's program would
    // come, once the agent reported it; done when the agent answered.
    void manageHostsDatabaseServer()
    {
        const std::string rootPassword = mariadbtest::server().rootPassword;
        const std::string server = localServerId();
        ASSERT_FALSE(server.empty()) << log();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM DBSERVERS WHERE DBS_FOUND=1 AND DBS_CODE='mysql' AND DBS_SERVERID=" +
                         server) == "1\n";
        })) << query("SELECT * FROM DBSERVERS") << log();
        nlohmann::json managed = api("PATCH", "/servers/localhost/db/mysql",
            {{"managed", true}, {"username", "root"}, {"password", rootPassword}, {"extAccess", true},
                {"extIps", nlohmann::json::array({"127.0.0.1/32"})}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
        ASSERT_TRUE(waitFor([&] { return query("SELECT DBS_STATUS FROM DBSERVERS WHERE DBS_SERVERID=" + server) == "3\n"; }))
            << query("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS") << log();
    }

    // Every database and login on the suite's server whose name begins
    // with `stem`, whatever a road left.
    static void dropDatabasesOf(const std::string& stem)
    {
        mariadbtest::RawConnection root("", true);
        std::vector<std::string> drops;
        const std::string like = stem + "%";
        if (mysql_query(root.get(), ("SELECT CONCAT('DROP DATABASE `', SCHEMA_NAME, '`') FROM "
                                     "information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" + like + "' UNION ALL "
                                     "SELECT CONCAT('DROP USER ', QUOTE(User), '@', QUOTE(Host)) FROM mysql.user "
                                     "WHERE User LIKE '" + like + "'").c_str()) == 0) {
            MYSQL_RES* res = mysql_store_result(root.get());
            while (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr)
                drops.push_back(row[0]);
            if (res)
                mysql_free_result(res);
        }
        for (const auto& d : drops)
            root.exec(d);
    }

    // How many databases ("database") or logins (anything else) named so
    // the server has.
    static std::string onServer(const std::string& what, const std::string& name)
    {
        mariadbtest::RawConnection root("", true);
        if (what == "database")
            return root.value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='" + name + "'");
        return root.value("SELECT COUNT(*) FROM mysql.user WHERE User='" + name + "'");
    }

    // The mysql client logged in as a login over TCP to the server's
    // loopback port, as a customer's program would.
    static testsupport::RunResult asLogin(const std::string& login, const std::string& password, const std::string& sql,
        const std::string& database = "")
    {
        const auto& s = mariadbtest::server();
        std::vector<std::string> args = {"/usr/bin/mysql", "--no-defaults", "-N", "-B", "-u", login, "-p" + password,
            "--protocol=TCP", "-h", "127.0.0.1", "-P", std::to_string(s.port)};
        if (!database.empty())
            args.push_back(database);
        args.push_back("-e");
        args.push_back(sql);
        return testsupport::run(args);
    }
    static bool worked(const testsupport::RunResult& r)
    {
        return r.status == 0 && r.out.find("ERROR ") == std::string::npos;
    }
};

} // namespace servicetest
