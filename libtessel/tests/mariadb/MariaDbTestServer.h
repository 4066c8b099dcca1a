#pragma once
// The private MariaDB server of the test run (started by the ctest fixture
// "mariadb", see mariadb_fixture.py) and a fresh database per test on it.
//
// Databases are made and dropped with the client library directly, not with
// the driver under test, so that a fault of the driver cannot hide itself.

#include "../TestSupport.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace mariadbtest {

struct Server {
    std::string socket;
    std::string host;
    unsigned port = 0;
    std::string user;
    std::string password;
    std::string rootPassword;
    std::string database;
};

// The running server, or an exception that says how to start one.
inline const Server& server()
{
    static const Server s = [] {
        const std::string stateFile = testsupport::fixtureStateFile(QV_MARIADB_STATE_FILE);
        std::ifstream in(stateFile);
        if (!in)
            throw std::runtime_error("MariaDB test server not running: run these tests through ctest (fixture "
                                     "\"mariadb\"), or start it with libtessel/tests/mariadb/mariadb_fixture.py start " +
                                     stateFile);
        std::map<std::string, std::string> kv;
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
        Server r;
        r.socket = kv["MARIADB_SOCKET"];
        r.host = kv["MARIADB_HOST"];
        r.port = static_cast<unsigned>(std::stoul(kv["MARIADB_PORT"]));
        r.user = kv["MARIADB_USER"];
        r.password = kv["MARIADB_PASSWORD"];
        r.rootPassword = kv["MARIADB_ROOT_PASSWORD"];
        r.database = kv["MARIADB_DATABASE"];
        return r;
    }();
    return s;
}

// A raw client connection as the test user (or root), for set-up, checks
// and KILL.
class RawConnection {
public:
    // With Statements::Many, execAll() takes several statements at once.
    enum class Statements { One, Many };

    explicit RawConnection(const std::string& database = "", bool asRoot = false,
                           Statements statements = Statements::One)
    {
        const Server& s = server();
        _mysql = mysql_init(nullptr);
        if (!mysql_real_connect(_mysql, nullptr, asRoot ? "root" : s.user.c_str(),
                                asRoot ? s.rootPassword.c_str() : s.password.c_str(),
                                database.empty() ? nullptr : database.c_str(), 0, s.socket.c_str(),
                                statements == Statements::Many ? CLIENT_MULTI_STATEMENTS : 0))
            throw std::runtime_error(std::string("raw connect: ") + mysql_error(_mysql));
    }
    ~RawConnection() { mysql_close(_mysql); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void exec(const std::string& sql)
    {
        if (mysql_query(_mysql, sql.c_str()) != 0)
            throw std::runtime_error(sql + ": " + mysql_error(_mysql));
        if (MYSQL_RES* res = mysql_store_result(_mysql))
            mysql_free_result(res);
    }
    // Statements separated by ";" in one round trip (Statements::Many); the
    // first that fails ends the batch with its error.
    void execAll(const std::string& sql)
    {
        if (mysql_real_query(_mysql, sql.data(), sql.size()) != 0)
            throw std::runtime_error("batch: " + std::string(mysql_error(_mysql)));
        for (;;) {
            if (MYSQL_RES* res = mysql_store_result(_mysql))
                mysql_free_result(res);
            int next = mysql_next_result(_mysql);
            if (next > 0)
                throw std::runtime_error("batch: " + std::string(mysql_error(_mysql)));
            if (next < 0)
                return;
        }
    }
    // The rows of a query, each a list of its columns ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql)
    {
        if (mysql_query(_mysql, sql.c_str()) != 0)
            throw std::runtime_error(sql + ": " + mysql_error(_mysql));
        std::vector<std::vector<std::string>> out;
        if (MYSQL_RES* res = mysql_store_result(_mysql)) {
            const unsigned n = mysql_num_fields(res);
            while (MYSQL_ROW row = mysql_fetch_row(res)) {
                auto& r = out.emplace_back();
                for (unsigned i = 0; i < n; ++i)
                    r.emplace_back(row[i] ? row[i] : "NULL");
            }
            mysql_free_result(res);
        }
        return out;
    }
    // The first column of the first row, "NULL" for NULL, "" without a row.
    std::string value(const std::string& sql)
    {
        if (mysql_query(_mysql, sql.c_str()) != 0)
            throw std::runtime_error(sql + ": " + mysql_error(_mysql));
        MYSQL_RES* res = mysql_store_result(_mysql);
        std::string v;
        if (res) {
            if (MYSQL_ROW row = mysql_fetch_row(res))
                v = row[0] ? row[0] : "NULL";
            mysql_free_result(res);
        }
        return v;
    }
    MYSQL* get() { return _mysql; }

private:
    MYSQL* _mysql;
};

// A database of its own for one test, dropped at the end.
class TestDatabase {
public:
    TestDatabase()
    {
        static std::atomic<int> counter{0};
        name = "qvtest_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        RawConnection raw;
        raw.exec("DROP DATABASE IF EXISTS " + name);
        raw.exec("CREATE DATABASE " + name);
    }
    ~TestDatabase()
    {
        try {
            RawConnection raw;
            raw.exec("DROP DATABASE IF EXISTS " + name);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // Connect options for the driver: the server's socket.
    static std::string socketOptions() { return "socket=" + server().socket; }
    // Connect options over TCP on the loopback port.
    static std::string tcpOptions() { return "port=" + std::to_string(server().port); }

    std::string name;
};

} // namespace mariadbtest
