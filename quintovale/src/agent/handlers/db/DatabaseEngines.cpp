// The MySQL/MariaDB engines of "QV.db.add", "QV.db.update" and
// "QV.db.delete": a customer database, and its login's accounts at
// "localhost", at "%" when access from outside is allowed, and at each
// network of the service's access list. Nothing is rolled back: every step
// can be repeated (IF [NOT] EXISTS, existing accounts left alone), and the
// panel sends the command again until it succeeds.

#include "agent/handlers/DatabaseHandler.h"
#include "agent/handlers/db/DatabaseServers.h"
#include "agent/handlers/support/HandlerUtils.h"
#include "agent/handlers/db/MySQLNetwork.h"
#include "common/MySqlText.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

using nlohmann::json;

namespace dbservers {

namespace {


bool hasAll(const json& data, std::initializer_list<const char*> keys)
{
    if (!data.is_object())
        return false;
    for (const char* key : keys)
        if (!data.contains(key))
            return false;
    return true;
}

json missingInput(const char* text)
{
    Log::log(Log::WARNING, kDb, nullptr, 0, text);
    return {{"status", false}, {"msg", "missing input"}};
}

std::vector<std::string> networkHosts(const json& data)
{
    std::vector<std::string> hosts;
    if (data.contains("connectfrom") && !data["connectfrom"].is_null())
        for (const std::string& entry : data["connectfrom"].get<std::vector<std::string>>())
            hosts.push_back(MySQLNetwork(entry).mysqlHost());
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

// The distinct hosts of the login's accounts, in the server's order.
std::vector<std::string> loginHosts(DB::Connection& conn, const std::string& login)
{
    std::vector<std::string> hosts;
    auto st = conn.prepare("SELECT DISTINCT host FROM mysql.user WHERE user=:1");
    st->bindString(login.c_str());
    st->execute();
    while (DB::Row* row = st->fetchRow())
        if (const char* host = row->string(static_cast<unsigned short>(0)))
            hosts.push_back(host);
    return hosts;
}

// A database that exists already may be taken by this login only when no
// other login has rights on it: "IF NOT EXISTS" alone would hand another
// customer's data to whoever asks for its name.
void checkNotOwnedByOthers(DB::Connection& conn, const std::string& name, const std::string& login)
{
    // The privilege table holds the name as the pattern the grant wrote.
    const std::string pattern = mysqltext::grantPattern(name);
    auto st = conn.prepare("SELECT user FROM mysql.db WHERE (db=:1 OR db=:2) AND user<>:3");
    st->bindString(name.c_str());
    st->bindString(pattern.c_str());
    st->bindString(login.c_str());
    st->execute();
    if (st->fetchRow())
        throw std::runtime_error(
            "Database '" + HandlerUtils::shownName(name) + "' exists already and belongs to another login");
}

enum class Ownership { ABSENT, OWN, FOREIGN };

// A database that exists on the server is this login's only when the login
// holds the grant the panel's creation wrote: a repeated creation whose
// answer was lost finds both, while a database made by hand, or left behind
// when the panel's row went, has no such grant.
Ownership ownershipOf(DB::Connection& conn, const std::string& name, const std::string& login)
{
    bool exists;
    {
        auto st = conn.prepare("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=:1");
        st->bindString(name.c_str());
        st->execute();
        exists = st->fetchRow() != nullptr;
    }
    if (!exists)
        return Ownership::ABSENT;
    const std::string pattern = mysqltext::grantPattern(name);
    auto st = conn.prepare("SELECT user FROM mysql.db WHERE (db=:1 OR db=:2) AND user=:3");
    st->bindString(name.c_str());
    st->bindString(pattern.c_str());
    st->bindString(login.c_str());
    st->execute();
    return st->fetchRow() ? Ownership::OWN : Ownership::FOREIGN;
}

// Refused rather than handed over with its data: a creation, and a change
// of the row whose creation was refused, would grant the login on it.
void checkNotForeign(DB::Connection& conn, const std::string& name, const std::string& login)
{
    if (ownershipOf(conn, name, login) == Ownership::FOREIGN)
        throw std::runtime_error("Database '" + HandlerUtils::shownName(name) +
                                 "' exists already on the server and was not made for this login");
}

} // namespace

json addDatabaseWork(Entry& entry, json& data)
{
    if (!hasAll(data, {"name", "login", "passwd"}))
        return missingInput("Cannot create database without name, login and passwd (at least one was missing!");
    const std::string name = data["name"].get<std::string>();
    const std::string login = data["login"].get<std::string>();
    const std::string passwd = data["passwd"].get<std::string>();
    const int external = data.contains("external") ? data["external"].get<int>() : 0;
    const bool hashed = data.contains("hashed") ? data["hashed"].get<bool>() : false;
    checkDatabaseName(name);
    mysqltext::checkSecret("password", passwd);
    // Every network is read before anything is made: an entry that is no
    // network changes nothing on the server.
    std::vector<std::string> hosts = networkHosts(data);
    hosts.push_back("localhost");
    if (external > 0)
        hosts.push_back("%");
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    prepareThread();
    std::lock_guard<std::mutex> lock(entry.mtx);
    // Under the mutex: a reconnect may change the entry's own login.
    checkLogin(entry, login);
    ensureBackslashEscapes(*entry.conn);
    checkNotOwnedByOthers(*entry.conn, name, login);
    checkNotForeign(*entry.conn, name, login);
    // The grants come before the database: the server keeps a grant on a
    // name that does not exist yet, and a creation that fails half-way then
    // leaves either nothing, or the grant that lets its repetition know the
    // database as this login's. A database made first and its account
    // refused (a password rule, a lost connection) would stay without a
    // grant and be refused for good.
    for (const auto& host : hosts)
        DatabaseHandler::MySQL_createUserGrantAll(
            *entry.conn, name, login, host, passwd, hashed, host == "%" && external == 2);
    run(*entry.conn, "CREATE DATABASE IF NOT EXISTS " + mysqltext::identifier(name));
    return {{"status", true}};
}

json updateDatabaseWork(Entry& entry, json& data)
{
    if (!hasAll(data, {"name", "login"}))
        return missingInput("Can't update database without name and login (at least one was missing!");
    const std::string name = data["name"].get<std::string>();
    const std::string login = data["login"].get<std::string>();
    const bool passwordGiven = data.contains("passwd");
    std::string passwd = passwordGiven ? data["passwd"].get<std::string>() : std::string();
    bool hashed = data.contains("hashed") ? data["hashed"].get<bool>() : false;
    checkDatabaseName(name);
    mysqltext::checkSecret("password", passwd);
    prepareThread();
    std::lock_guard<std::mutex> lock(entry.mtx);
    // Under the mutex: a reconnect may change the entry's own login.
    checkLogin(entry, login);
    DB::Connection& conn = *entry.conn;
    ensureBackslashEscapes(conn);

    if (passwd.empty()) {
        // New accounts of the login take the stored hash of its local one.
        auto st = conn.prepare(
            hasAlterUser() ? "SELECT authentication_string, Password FROM mysql.user WHERE User=:1 AND Host='localhost'"
                           : "SELECT Password FROM mysql.user WHERE User=:1 AND Host='localhost'");
        st->bindString(login.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw std::runtime_error("Can't update external permissions for database '" +
                HandlerUtils::shownName(name) + "' - no password found for '" + HandlerUtils::shownName(login) +
                "'@'localhost'");
        if (const char* first = row->string(static_cast<unsigned short>(0)))
            passwd = first;
        if (passwd.empty() && hasAlterUser())
            if (const char* second = row->string(static_cast<unsigned short>(1)))
                passwd = second;
        hashed = true;
    }
    if (!data.contains("external") || !data["external"].is_number())
        throw std::runtime_error("Missing or invalid external access setting");
    const int external = data["external"].get<int>();
    // Before the first account is made or dropped.
    checkNotForeign(conn, name, login);

    bool anyHost;
    {
        auto st = conn.prepare("SELECT user FROM mysql.user WHERE user=:1 AND host='%'");
        st->bindString(login.c_str());
        st->execute();
        anyHost = st->fetchRow() != nullptr;
    }
    if (external < 1 && anyHost)
        DatabaseHandler::MySQL_dropUser(conn, login, "%");
    else if (external >= 1 && !anyHost)
        DatabaseHandler::MySQL_createUserGrantAll(conn, name, login, "%", passwd, hashed, external == 2);

    std::vector<std::string> wanted = networkHosts(data);
    for (const auto& host : loginHosts(conn, login)) {
        auto it = std::find(wanted.begin(), wanted.end(), host);
        if (host == "localhost" || (host == "%" && external != 0)) {
            if (passwordGiven)
                DatabaseHandler::MySQL_updatePassword(conn, login, host, passwd, hashed);
        } else if (it != wanted.end()) {
            if (passwordGiven)
                DatabaseHandler::MySQL_updatePassword(conn, login, host, passwd, hashed);
            wanted.erase(it);
        } else {
            DatabaseHandler::MySQL_dropUser(conn, login, host);
        }
    }
    for (const auto& host : wanted)
        DatabaseHandler::MySQL_createUserGrantAll(conn, name, login, host, passwd, hashed, false);
    return {{"status", true}};
}

json removeDatabaseWork(Entry& entry, json& data)
{
    if (!hasAll(data, {"name", "login"}))
        return missingInput("Cannot delete database without name and login (at least one was missing!");
    const std::string name = data["name"].get<std::string>();
    const std::string login = data["login"].get<std::string>();
    checkDatabaseName(name);
    prepareThread();
    std::lock_guard<std::mutex> lock(entry.mtx);
    // Under the mutex: a reconnect may change the entry's own login.
    checkLogin(entry, login);
    DB::Connection& conn = *entry.conn;
    ensureBackslashEscapes(conn);
    // The row of a creation that was refused names a database that is not
    // the login's: the row may go, the database and its data stay.
    if (ownershipOf(conn, name, login) == Ownership::FOREIGN) {
        Log::logf(Log::WARNING, kDb, nullptr, 0, "not dropping database '%s': it was not made for '%s'",
            HandlerUtils::shownName(name).c_str(), HandlerUtils::shownName(login).c_str());
    } else {
        Log::logf(Log::INFO, kDb, nullptr, 0, "dropping database '%s'", HandlerUtils::shownName(name).c_str());
        run(conn, "DROP DATABASE IF EXISTS " + mysqltext::identifier(name));
    }

    // The privilege rows name the database as the grant's pattern, in which
    // "_" and "%" are escaped: compared with the bare name alone, the rows of
    // "a_b" would count as another database's and outlive it.
    const std::string pattern = mysqltext::grantPattern(name);
    int64_t others = 0;
    {
        auto st = conn.prepare("SELECT COUNT(*) FROM mysql.db WHERE user=:1 AND db <> :2 AND db <> :3");
        st->bindString(login.c_str());
        st->bindString(name.c_str());
        st->bindString(pattern.c_str());
        st->execute();
        if (DB::Row* row = st->fetchRow())
            others = row->int64(static_cast<unsigned short>(0));
    }
    if (others != 0) {
        Log::logf(Log::INFO, kDb, nullptr, 0,
            "deleting permissions for user '%s' to database '%s' (still in use with other databases)",
            HandlerUtils::shownName(login).c_str(), HandlerUtils::shownName(name).c_str());
        auto st = conn.prepare("DELETE FROM mysql.db WHERE user=:1 AND (db=:2 OR db=:3)");
        st->bindString(login.c_str());
        st->bindString(name.c_str());
        st->bindString(pattern.c_str());
        st->execute();
        st.reset();
        run(conn, "FLUSH PRIVILEGES");
    } else {
        for (const auto& host : loginHosts(conn, login))
            DatabaseHandler::MySQL_dropUser(conn, login, host);
    }
    return {{"status", true}};
}

} // namespace dbservers
