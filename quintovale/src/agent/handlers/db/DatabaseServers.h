#pragma once
// The agent's administrative connections to the MySQL/MariaDB servers of its
// host, one entry per server name the panel uses, with the process-wide
// driver and the properties the servers showed at connect time (MariaDB or
// MySQL, ALTER USER, the password plug-in of new accounts). Used by
// DatabaseHandler.
//
// Threads: see DatabaseHandler.h. The map is locked only around find and
// store; each entry's mutex guards its connection and timer. The server
// properties are atomics (the plug-in name under a mutex of its own).

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <string>

class EventLoop;
class EventWatcherTimer;

namespace DB {
class Connection;
class Driver;
}

namespace dbservers {

// The log category of the database commands.
constexpr int kDb = 2;

struct Entry {
    Entry();
    ~Entry();
    std::string type;
    // The login of the connection: a customer command may never work on it.
    std::string login;
    std::mutex mtx;
    std::unique_ptr<DB::Connection> conn;
    std::unique_ptr<EventWatcherTimer> statsTimer;
};

// Where a server's connection goes, for the programs that connect on their
// own (mysqldump): its host ("localhost" when the connect named none) and
// the socket or port its options named.
struct Target {
    std::string host;
    std::string socket;
    unsigned port = 0;
};

// The entry of a server name, or null. An entry stays valid until clear().
Entry* find(const std::string& server);
// Puts the connection into the entry of that name (made when missing);
// the old connection of an existing entry is closed under its mutex. The
// host and the driver options are those the connection was made with.
Entry& store(const std::string& server, const std::string& type, const std::string& login,
    std::unique_ptr<DB::Connection> conn, const std::string& host, const std::string& options);
// The target of a connected server; false when none has that name. Never
// waits for the entry's mutex (a long command may hold it).
bool target(const std::string& server, Target& out);
// Agent end (the workers are joined): every entry goes.
void clear();

// Loads the MySQL driver once (from the configured library directory).
void loadDriver();
// The loaded driver; throws when none is.
DB::Driver& driver();
// The driver's per-thread set-up, once on every thread that uses it.
void prepareThread();

// The quoting of mysqltext relies on backslash escapes: a server (or a
// reconnected session) with NO_BACKSLASH_ESCAPES would read a quoted
// password's backslashes literally and let a quote end the literal. Run
// under the entry's mutex before statements with quoted texts.
void ensureBackslashEscapes(DB::Connection& conn);

// Reads the server's version and variables into the process-wide
// properties; returns the "config" object of the connect answer.
nlohmann::json readServerProperties(DB::Connection& conn);
// The account host repair of MariaDB account tables; failures are ignored.
void repairAccountHosts(DB::Connection& conn);

bool isMariaDB();
bool hasAlterUser();
std::string authPlugin();
unsigned statsInterval();
void setStatsInterval(unsigned seconds);
// Stops the entry's statistics timer and deletes it on the loop thread
// (where no run of it can be in progress); the entry is left without one.
void retireTimer(Entry& entry, EventLoop& loop);

// A statement in the server's own SQL, run once; its rows are read and
// dropped.
void run(DB::Connection& conn, const std::string& sql);

// The engines of "QV.db.add", "QV.db.update" and "QV.db.delete"; they
// take the entry's mutex after their input check.
nlohmann::json addDatabaseWork(Entry& entry, nlohmann::json& data);
nlohmann::json updateDatabaseWork(Entry& entry, nlohmann::json& data);
nlohmann::json removeDatabaseWork(Entry& entry, nlohmann::json& data);

// Checks of what a customer command may touch (std::runtime_error).
void checkLogin(const Entry& entry, const std::string& login);
void checkDatabaseName(const std::string& name);

} // namespace dbservers
