// The MySQL/MariaDB driver, built as the module db_mysql.so.
//
// The client library (MariaDB Connector/C) is not linked: it is opened at
// run time from the driver directory and checked for a supported version, so
// that the panel runs on hosts without it as long as nobody asks for MySQL.
//
// Lost connections: outside a transaction the driver reconnects on its own.
// It runs a statement again only when it cannot have reached the server: a
// prepare (which changes nothing), or a command the client library could not
// send ("server has gone away"). A connection lost while a statement ran is
// reported and reconnected on the next use, because an INSERT or a nested-set
// shift must not run twice. Inside a transaction the loss is always reported:
// the server has rolled the transaction back.
//
// Threads: the library is initialised once per process; every thread that
// uses it calls db_drv_thread_init first. The character set, collation and
// row format for new tables are process-wide, written by connects and read by
// translations under one mutex.

#include "libtessel/DB/DbHosts.h"
#include "libtessel/DB/db_driver.h"
#include "mysql_driver.h"
#include "mysql_support.h"
#include "../common/DriverCommon.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <errmsg.h>
#include <limits>
#include <map>
#include <mutex>
#include <mysql.h>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qvmysql;
using qvdrv::freeColumnNames;

// --- the client library ----------------------------------------------------

struct Api {
    decltype(&mysql_server_init) server_init;
    decltype(&mysql_options) options;
    decltype(&mysql_server_end) server_end;
    decltype(&mysql_get_client_version) get_client_version;
    decltype(&mysql_get_client_info) get_client_info;
    decltype(&mysql_thread_init) thread_init;
    decltype(&mysql_thread_end) thread_end;
    decltype(&mysql_init) init;
    decltype(&mysql_error) error;
    decltype(&mysql_errno) errnum;
    decltype(&mysql_real_connect) real_connect;
    decltype(&mysql_query) query;
    decltype(&mysql_close) close;
    decltype(&mysql_get_server_info) get_server_info;
    decltype(&mysql_affected_rows) affected_rows;
    decltype(&mysql_store_result) store_result;
    decltype(&mysql_fetch_row) fetch_row;
    decltype(&mysql_stmt_init) stmt_init;
    decltype(&mysql_stmt_close) stmt_close;
    decltype(&mysql_stmt_prepare) stmt_prepare;
    decltype(&mysql_stmt_execute) stmt_execute;
    decltype(&mysql_stmt_affected_rows) stmt_affected_rows;
    decltype(&mysql_stmt_error) stmt_error;
    decltype(&mysql_stmt_errno) stmt_errno;
    decltype(&mysql_stmt_result_metadata) stmt_result_metadata;
    decltype(&mysql_num_fields) num_fields;
    decltype(&mysql_fetch_fields) fetch_fields;
    decltype(&mysql_stmt_fetch) stmt_fetch;
    decltype(&mysql_stmt_bind_param) stmt_bind_param;
    decltype(&mysql_stmt_bind_result) stmt_bind_result;
    decltype(&mysql_stmt_store_result) stmt_store_result;
    decltype(&mysql_stmt_reset) stmt_reset;
    decltype(&mysql_free_result) free_result;
    decltype(&mysql_autocommit) autocommit;
    decltype(&mysql_commit) commit;
    decltype(&mysql_rollback) rollback;
    decltype(&mysql_insert_id) insert_id;
    decltype(&mysql_get_server_version) get_server_version;
    decltype(&mariadb_get_infov) get_infov;
    // Reads a column again into a larger buffer when a long text did not
    // fit the one bound for the row.
    decltype(&mysql_stmt_fetch_column) stmt_fetch_column;
    // Gives a finished statement's rows back on the client side only;
    // mysql_stmt_reset would cost a round trip to the server at every
    // finish.
    decltype(&mysql_stmt_free_result) stmt_free_result;
};

const char* const kEntryNames[] = {
    "mysql_server_init",       "mysql_options",           "mysql_server_end",
    "mysql_get_client_version", "mysql_get_client_info",  "mysql_thread_init",
    "mysql_thread_end",        "mysql_init",              "mysql_error",
    "mysql_errno",             "mysql_real_connect",      "mysql_query",
    "mysql_close",             "mysql_get_server_info",   "mysql_affected_rows",
    "mysql_store_result",      "mysql_fetch_row",         "mysql_stmt_init",
    "mysql_stmt_close",        "mysql_stmt_prepare",      "mysql_stmt_execute",
    "mysql_stmt_affected_rows", "mysql_stmt_error",       "mysql_stmt_errno",
    "mysql_stmt_result_metadata", "mysql_num_fields",     "mysql_fetch_fields",
    "mysql_stmt_fetch",        "mysql_stmt_bind_param",   "mysql_stmt_bind_result",
    "mysql_stmt_store_result", "mysql_stmt_reset",        "mysql_free_result",
    "mysql_autocommit",        "mysql_commit",            "mysql_rollback",
    "mysql_insert_id",         "mysql_get_server_version", "mariadb_get_infov",
    "mysql_stmt_fetch_column", "mysql_stmt_free_result",
};
static_assert(sizeof(kEntryNames) / sizeof(kEntryNames[0]) == sizeof(Api) / sizeof(void*));

std::mutex libMtx; // guards the library handle and its users
void* lib = nullptr;
int libUsers = 0;
Api api;
const DB_CORE_FUNCS* core = nullptr;

// Settings for new tables; empty charset/collation mean the defaults.
std::mutex charsetMtx;
std::string charsetName;
std::string collationName;
std::optional<std::string> rowFormat = std::string("DYNAMIC");

struct TableSettings {
    std::string charset;
    std::string collation;
    std::optional<std::string> rowFormat;
};

TableSettings tableSettings()
{
    std::lock_guard<std::mutex> lock(charsetMtx);
    return TableSettings{charsetName.empty() ? "utf8mb4" : charsetName,
                         collationName.empty() ? "utf8mb4_unicode_ci" : collationName, rowFormat};
}

// A connect gives up within seconds, so that a request does not wait long
// for a server that is away; only the first connects of a pool at start
// (DB_CONN::patientConnect) wait for a server that is still starting.
constexpr unsigned kConnectTimeout = 3;
constexpr int kConnectRetries = 5;       // patient: attempts 0..5 wait 1, 2, 4, 8, 16, 32 seconds
constexpr int kBriefConnectBudgetMs = 4000; // otherwise: waits of 250, 500, 1000, 2000 ms at most
// After a connect gave up, the connects of this long make one attempt each:
// the requests queued behind one that found the server away do not each
// wait the budget again.
constexpr int kAwayQuietMs = 3000;
constexpr int kReprepareAttempts = 7;    // after error 1615
constexpr int kLostRepeats = 3;          // reconnects within one call
constexpr size_t kTextChunk = 65536;     // first buffer of a long text column
constexpr int kErrNeedReprepare = 1615;  // ER_NEED_REPREPARE
// ER_UNKNOWN_COM_ERROR, which a Galera node answers to every command while
// it is not part of the cluster's primary component ("WSREP has not yet
// prepared node for application use").
constexpr unsigned kErrNodeNotReady = 1047;

// The server connection is gone: "server has gone away" before a command was
// sent, "lost" while it ran, a TLS stream that broke under an open
// connection, or a cluster node that no longer serves: another node of the
// host list may.
bool isLost(unsigned err)
{
    return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED ||
           err == CR_SSL_CONNECTION_ERROR || err == kErrNodeNotReady;
}

// The command cannot have run: the connection was gone before it was sent,
// or the node refused it unseen.
bool neverRan(unsigned err)
{
    return err == CR_SERVER_GONE_ERROR || err == kErrNodeNotReady;
}

// InnoDB ends a transaction to break a deadlock (1213; a Galera node answers
// the same to a transaction that lost certification) and gives up a lock
// wait after innodb_lock_wait_timeout (1205, which by default takes back
// only the waiting statement). Both are the server's cue to run the whole
// transaction again; the core refuses the rest of it meanwhile.
constexpr unsigned kErrLockWaitTimeout = 1205;
constexpr unsigned kErrDeadlock = 1213;

// The storage of the server cannot take the write: ER_DISK_FULL, "the table
// is full", a failed write of a file, a COMMIT the engine could not write;
// or an engine's errno 28 in any other error's text.
bool isStorageFull(unsigned err, const char* text)
{
    if (err == 1021 || err == 1114 || err == 1026 || err == 1180)
        return true;
    return text && (strstr(text, "No space left on device") || strstr(text, "Disk full") ||
                    strstr(text, "Got error 28 "));
}

// The server cannot be reached or is going away: no connection, the
// connection lost or timed out, too many connections, a shutdown, a
// killed connection, an idle connection closed by the server.
bool isAway(unsigned err)
{
    return isLost(err) || err == CR_CONNECTION_ERROR || err == CR_CONN_HOST_ERROR || err == 1040 || err == 1053 ||
           err == 1927 || err == 4031;
}

// After the error text of a failed call was set: marks what it was, when it
// is something the transaction's caller must tell apart.
void markIfConflict(DB_CONN* conn, unsigned err)
{
    if (err == kErrLockWaitTimeout || err == kErrDeadlock)
        db_error_mark_conflict(conn);
    else if (isStorageFull(err, db_error(conn)))
        db_error_mark_outage(conn, DB_FAIL_FULL);
    else if (isAway(err))
        db_error_mark_outage(conn, DB_FAIL_AWAY);
}

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the last connect that was not patient gave up (nowMs), 0 after one
// that succeeded.
std::atomic<int64_t> awaySince{0};

// Connect failures that a later attempt may overcome (the server starting).
bool isRetryableConnectError(unsigned err)
{
    return err == CR_CONNECTION_ERROR || err == CR_CONN_HOST_ERROR || err == CR_SERVER_GONE_ERROR ||
           err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED;
}

// --- records ---------------------------------------------------------------

MYSQL* handle(DB_CONN* conn)
{
    return static_cast<MYSQL*>(conn->handle);
}

// The statement's own allocations; what they point to (bound copies, result
// buffers) is released before.
void freeStmtData(StmtData* d)
{
    delete d->times;
    delete d->decimals;
    free(d->params);
    free(d->paramLengths);
    free(d->paramNull);
    free(d);
}

void logf(DB_DRV* drv, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logf(DB_DRV* drv, const char* format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    db_drv_log(drv, text);
}

// --- loading -----------------------------------------------------------------

void unloadLibrary()
{
    if (!lib)
        return;
    dlclose(lib);
    lib = nullptr;
}

int loadLibrary(DB_DRV* drv, const char* dir)
{
    std::string path = dir ? std::string(dir) + "/libmariadb.so" : "libmariadb.so";
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        db_drv_error_printf(drv, "%s", e ? e : "dlopen failed");
        return -1;
    }
    void** slots = reinterpret_cast<void**>(&api);
    for (size_t i = 0; i < sizeof(kEntryNames) / sizeof(kEntryNames[0]); i++) {
        dlerror();
        slots[i] = dlsym(lib, kEntryNames[i]);
        if (!slots[i]) {
            const char* e = dlerror();
            db_drv_error_printf(drv, "%s", e ? e : kEntryNames[i]);
            unloadLibrary();
            return -1;
        }
    }
    api.get_client_version();
    size_t version = 0;
    api.get_infov(nullptr, MARIADB_CLIENT_VERSION_ID, &version);
    std::string error;
    if (!qvmysql::checkClientVersion(version, error)) {
        db_drv_error_printf(drv, "%s", error.c_str());
        unloadLibrary();
        return -1;
    }
    if (api.server_init(0, nullptr, nullptr) != 0) {
        db_drv_error_printf(drv, "Error while initializing MySQL Client library");
        unloadLibrary();
        return -1;
    }
    return 0;
}

// --- connecting ----------------------------------------------------------------

std::string readVariable(MYSQL* h, const char* name)
{
    std::string sql = std::string("SELECT @@") + name;
    if (api.query(h, sql.c_str()) != 0)
        return std::string();
    MYSQL_RES* res = api.store_result(h);
    if (!res)
        return std::string();
    std::string value;
    MYSQL_ROW row = api.fetch_row(res);
    if (row && api.num_fields(res) > 0 && row[0])
        value = row[0];
    api.free_result(res);
    return value;
}

void adjustForOldServer(DB_CONN* conn, MYSQL* h, unsigned long version)
{
    if (version > 100201)
        return;
    {
        std::lock_guard<std::mutex> lock(charsetMtx);
        if (!charsetName.empty()) {
            if (strcasecmp(charsetName.c_str(), "utf8mb4") != 0)
                rowFormat.reset();
            return;
        }
    }
    bool ok = readVariable(h, "GLOBAL.innodb_file_format") == "Barracuda" &&
              readVariable(h, "GLOBAL.innodb_large_prefix") == "1" &&
              (version > 100199 || readVariable(h, "GLOBAL.innodb_file_per_table") == "1");
    if (ok) {
        api.query(h, "SET SESSION innodb_strict_mode=1");
        return;
    }
    db_error_printf(conn, "Database too old - falling back to charset 'utf8' and collation 'utf8_unicode_ci'");
    {
        std::lock_guard<std::mutex> lock(charsetMtx);
        charsetName = "utf8";
        collationName = "utf8_unicode_ci";
        rowFormat.reset();
    }
    api.options(h, MYSQL_SET_CHARSET_NAME, "utf8");
    api.query(h, "SET NAMES 'utf8' COLLATE 'utf8_unicode_ci'");
}

// The host of its list each connection is on, so that a connection that is
// lost starts again after the server that failed; only connections to a
// list of hosts are kept.
std::mutex hostIndexMtx;
std::map<const DB_CONN*, size_t> hostIndex;

std::optional<size_t> lastHost(const DB_CONN* conn)
{
    std::lock_guard<std::mutex> lock(hostIndexMtx);
    auto it = hostIndex.find(conn);
    return it == hostIndex.end() ? std::nullopt : std::optional<size_t>(it->second);
}

void rememberHost(const DB_CONN* conn, size_t index)
{
    std::lock_guard<std::mutex> lock(hostIndexMtx);
    hostIndex[conn] = index;
}

void forgetHost(const DB_CONN* conn)
{
    std::lock_guard<std::mutex> lock(hostIndexMtx);
    hostIndex.erase(conn);
}

enum class HostAnswer { kConnected, kUnreachable, kRefused };

struct ConnectAttempt {
    const qvmysql::ConnectOptions& opt;
    std::string socket;
    std::string authPlugin;
    const char* password;
    bool triedWithoutPassword = false;
    unsigned lastError = 0;
    std::string lastText;
};

// One server: connected (the handle in conn), unreachable (a later attempt
// or another server may answer) or refused with the error set.
HostAnswer connectHost(DB_CONN* conn, const char* host, unsigned port, ConnectAttempt& a)
{
    const qvmysql::ConnectOptions& opt = a.opt;
    for (;;) {
        MYSQL* h = api.init(nullptr);
        if (!h) {
            db_drv_error_printf(conn->drv, "mysql_init() failed - out of memory?");
            return HostAnswer::kRefused;
        }
        unsigned timeout = kConnectTimeout;
        my_bool off = 0, on = 1;
        unsigned noInfile = 0;
        std::string charset = tableSettings().charset;
        api.options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        if (opt.ioTimeout > 0) {
            unsigned io = opt.ioTimeout;
            api.options(h, MYSQL_OPT_READ_TIMEOUT, &io);
            api.options(h, MYSQL_OPT_WRITE_TIMEOUT, &io);
        }
        api.options(h, MYSQL_READ_DEFAULT_FILE, nullptr);
        api.options(h, MYSQL_READ_DEFAULT_GROUP, "quintovale");
        api.options(h, MYSQL_OPT_RECONNECT, &off);
        api.options(h, MYSQL_SET_CHARSET_NAME, charset.c_str());
        if (opt.noSecureAuth)
            api.options(h, MYSQL_SECURE_AUTH, &off);
        api.options(h, MYSQL_OPT_LOCAL_INFILE, &noInfile);
        if (!a.authPlugin.empty())
            api.options(h, MYSQL_DEFAULT_AUTH, a.authPlugin.c_str());
        if (opt.tls)
            api.options(h, MYSQL_OPT_SSL_ENFORCE, &on);
        if (opt.tlsVerify)
            api.options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);

        if (api.real_connect(h, host, conn->user, a.password, conn->database, port,
                             a.socket.empty() ? nullptr : a.socket.c_str(), 0)) {
            unsigned long version = api.get_server_version(h);
            adjustForOldServer(conn, h, version);
            if (!opt.strictMode) {
                api.query(h, "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'STRICT_ALL_TABLES',''))");
                api.query(h, "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'STRICT_TRANS_TABLES',''))");
            }
            api.query(h, "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'ONLY_FULL_GROUP_BY',''))");
            if (opt.ioTimeout > 0) {
                // A lock wait ends as a conflict, which runs the transaction
                // again, before the read time-out takes it for a server away:
                // a row's lock (InnoDB's) as well as a table's or the global
                // read lock of a backup (FLUSH TABLES WITH READ LOCK), which
                // the server otherwise waits for as long as a day.
                const std::string seconds = std::to_string(std::max(1u, opt.ioTimeout / 2));
                const std::string lockWait = "SET SESSION innodb_lock_wait_timeout=LEAST(@@innodb_lock_wait_timeout," +
                                             seconds + "), lock_wait_timeout=LEAST(@@lock_wait_timeout," + seconds +
                                             ")";
                api.query(h, lockWait.c_str());
                conn->lockWaitBase = static_cast<int32_t>(std::max(1u, opt.ioTimeout / 2));
            } else {
                conn->lockWaitBase = -1;
            }
            conn->lockWaitNow = conn->lockWaitBase;
            if (opt.readOnly)
                api.query(h, "SET SESSION TRANSACTION READ ONLY");
            conn->handle = h;
            return HostAnswer::kConnected;
        }

        unsigned err = api.errnum(h);
        if (isRetryableConnectError(err)) {
            a.lastError = err;
            a.lastText = api.error(h);
            api.close(h);
            return HostAnswer::kUnreachable;
        }
        if (err == CR_SERVER_HANDSHAKE_ERR && a.authPlugin != "caching_sha2_password") {
            a.authPlugin = "caching_sha2_password";
            api.close(h);
            continue;
        }
        if (err == 1156 && a.password && !a.triedWithoutPassword && (!host || strcasecmp(host, "localhost") == 0)) {
            a.triedWithoutPassword = true;
            a.password = nullptr;
            api.close(h);
            continue;
        }
        db_error_printf(conn, "%s", api.error(h));
        api.close(h);
        return HostAnswer::kRefused;
    }
}

int drvConnect(DB_CONN* conn)
{
    qvmysql::ConnectOptions opt;
    std::string error;
    if (!qvmysql::parseOptions(conn->options, opt, error)) {
        db_error_printf(conn, "%s", error.c_str());
        return -1;
    }
    std::vector<DB::HostPort> hosts;
    if (!DB::parseHostList(conn->host, hosts, error)) {
        db_error_printf(conn, "%s", error.c_str());
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(charsetMtx);
        if (!opt.charset.empty())
            charsetName = opt.charset;
        if (!opt.collation.empty())
            collationName = opt.collation;
    }

    ConnectAttempt a{opt, opt.socket, opt.authPlugin, conn->password, false, 0, std::string()};
    if (a.socket.empty()) {
        // The option files' own socket is read by the client library only
        // while it connects; it is used when no candidate here qualifies.
        a.socket = qvmysql::chooseSocket({"/tmp/mysql.sock", "/var/run/mysqld/mysqld.sock",
                                          "/var/run/mysql/mysql.sock", "/var/lib/mysql/mysql.sock"},
                                         qvmysql::serverUid());
    }

    // A list starts after the server this connection was lost from: that
    // one has just failed, and a cluster node that is going away may still
    // accept connections for a moment.
    const bool listed = hosts.size() > 1;
    size_t first = 0;
    if (listed) {
        if (std::optional<size_t> last = lastHost(conn))
            first = (*last + 1) % hosts.size();
    }
    const int64_t started = nowMs();
    for (int attempt = 0;;) {
        for (size_t i = 0; i < std::max<size_t>(hosts.size(), 1); i++) {
            size_t index = (first + i) % std::max<size_t>(hosts.size(), 1);
            const char* host = hosts.empty() ? nullptr : hosts[index].host.c_str();
            unsigned port = hosts.empty() || hosts[index].port == 0 ? opt.port : hosts[index].port;
            HostAnswer answer = connectHost(conn, host, port, a);
            if (answer == HostAnswer::kConnected) {
                if (listed)
                    rememberHost(conn, index);
                awaySince.store(0);
                return 0;
            }
            if (answer == HostAnswer::kRefused)
                return -1;
            if (listed)
                logf(conn->drv, "Connection to MySQL server %s failed (error %u: %s), trying the next one", host,
                     a.lastError, a.lastText.c_str());
        }
        if (conn->patientConnect) {
            if (attempt > kConnectRetries) {
                db_error_printf(conn, "%s", a.lastText.c_str());
                db_error_mark_outage(conn, DB_FAIL_AWAY);
                return -1;
            }
            int delay = 1 << attempt;
            logf(conn->drv, "Connection to MySQL server failed, trying again in %i second(s). Error %u: %s", delay,
                 a.lastError, a.lastText.c_str());
            std::this_thread::sleep_for(std::chrono::seconds(delay));
            attempt++;
            continue;
        }
        const int64_t now = nowMs();
        const int delayMs = 250 << attempt;
        const int64_t since = awaySince.load();
        const bool quiet = since != 0 && now - since < kAwayQuietMs;
        if (quiet || now + delayMs - started > kBriefConnectBudgetMs) {
            if (!quiet)
                awaySince.store(now);
            db_error_printf(conn, "%s", a.lastText.c_str());
            db_error_mark_outage(conn, DB_FAIL_AWAY);
            return -1;
        }
        logf(conn->drv, "Connection to MySQL server failed, trying again in %i ms. Error %u: %s", delayMs,
             a.lastError, a.lastText.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        attempt++;
    }
}

int drvDisconnect(DB_CONN* conn)
{
    forgetHost(conn);
    if (conn->handle) {
        db_cache_invalidate(conn);
        api.close(handle(conn));
        conn->handle = nullptr;
    }
    conn->inTransaction = false;
    return 0;
}

// The server is gone: close our side. Statements are prepared again on
// their next use.
void dropConnection(DB_CONN* conn)
{
    if (conn->handle) {
        // Closed first, so that the statements are only released on our side
        // instead of being sent to a dead socket.
        api.close(handle(conn));
        conn->handle = nullptr;
    }
    db_cache_invalidate(conn);
    conn->inTransaction = false;
}

// Reports a failed call on a prepared statement. The text is taken first:
// dropping a lost connection invalidates the statement it comes from.
void stmtFailed(DB_CONN* conn, MYSQL_STMT* s, const char* prefix)
{
    unsigned err = api.stmt_errno(s);
    std::string text = api.stmt_error(s);
    if (isLost(err))
        dropConnection(conn);
    db_error_printf(conn, "%s%s", prefix, text.c_str());
    markIfConflict(conn, err);
}

enum LostAction { kRepeat = 1, kFailed = -1 };

// After a lost connection: reconnect and ask for a repetition when the call
// cannot have reached the server (mayRepeat), else report.
LostAction handleLost(DB_CONN* conn, const char* call, bool mayRepeat)
{
    if (conn->inTransaction) {
        dropConnection(conn);
        db_error_printf(conn, "Lost connection to MySQL server during transaction - aborting...");
        db_error_mark_outage(conn, DB_FAIL_AWAY);
        return kFailed;
    }
    if (!mayRepeat) {
        dropConnection(conn);
        db_error_printf(conn,
                        "Lost connection to MySQL server while the statement ran (%s) - not repeated, it may have "
                        "been executed",
                        call);
        db_error_mark_outage(conn, DB_FAIL_AWAY);
        return kFailed;
    }
    logf(conn->drv, "Lost connection to MySQL server (%s), trying to reconnect...", call);
    dropConnection(conn);
    if (drvConnect(conn) != 0) {
        const char* why = db_error(conn) ? db_error(conn) : db_drv_error(conn->drv);
        std::string reason = why ? why : "";
        const int kind = db_error_kind(conn);
        db_error_printf(conn, "Reconnect to MySQL server failed: %s", reason.c_str());
        if (kind != DB_FAIL_NONE)
            db_error_mark_outage(conn, kind);
        return kFailed;
    }
    return kRepeat;
}

int ensureConnected(DB_CONN* conn)
{
    if (conn->handle)
        return 0;
    db_drv_log(conn->drv, "Reconnecting to database server...");
    return drvConnect(conn);
}

// The server has closed the idle connection (restart, KILL, time-out): a
// command sent now cannot reach it. The client library notices this by
// itself only on plain connections, not under TLS.
bool closedByServer(DB_CONN* conn)
{
    int fd = -1;
    if (!conn->handle || api.get_infov(handle(conn), MARIADB_CONNECTION_SOCKET, &fd) != 0 || fd < 0)
        return false;
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Before a command: replaces a connection that the server has closed, as
// long as no transaction depends on it. 0 to go on, -1 failed.
int reviveBeforeSending(DB_CONN* conn, const char* call)
{
    if (!closedByServer(conn))
        return 0;
    return handleLost(conn, call, true) == kRepeat ? 0 : -1;
}

// --- statements ------------------------------------------------------------------

void freeResultColumns(DB_STMT* stmt, StmtData* d)
{
    int n = stmt->colCount > 0 ? stmt->colCount : 0;
    if (d->resBinds) {
        for (int i = 0; i < n; i++)
            free(d->resBinds[i].buffer);
        free(d->resBinds);
        d->resBinds = nullptr;
    }
    if (d->texts) {
        for (int i = 0; i < n; i++)
            free(d->texts[i]);
        free(d->texts);
        d->texts = nullptr;
    }
    free(d->resLengths);
    free(d->resNull);
    free(d->resError);
    d->resLengths = nullptr;
    d->resNull = nullptr;
    d->resError = nullptr;
}

void freeBoundCopies(StmtData* d)
{
    for (MYSQL_TIME* t : *d->times)
        free(t);
    d->times->clear();
    for (std::string* s : *d->decimals)
        delete s;
    d->decimals->clear();
}

void freeRow(DB_STMT* stmt)
{
    free(stmt->row);
    stmt->row = nullptr;
}

void closeServerStatement(StmtData* d)
{
    if (d->result) {
        api.free_result(d->result);
        d->result = nullptr;
    }
    if (d->stmt) {
        api.stmt_close(d->stmt);
        d->stmt = nullptr;
    }
}

void drvInvalidate(DB_STMT* stmt)
{
    StmtData* d = data(stmt);
    if (!d)
        return;
    closeServerStatement(d);
    freeResultColumns(stmt, d);
    freeColumnNames(stmt);
    stmt->colCount = -1;
    // The row record stays: a caller may still hold it; its data is gone.
    if (stmt->row)
        stmt->row->data = nullptr;
}

// Prepares the server statement; handles a lost connection by reconnecting
// and preparing again (a prepare changes nothing on the server).
int prepareServer(DB_STMT* stmt)
{
    DB_CONN* conn = stmt->conn;
    StmtData* d = data(stmt);
    for (int repeat = 0;; repeat++) {
        if (ensureConnected(conn) != 0 || reviveBeforeSending(conn, "mysql_prepare") != 0)
            return -1;
        MYSQL_STMT* s = api.stmt_init(handle(conn));
        if (!s) {
            db_error_printf(conn, "Can't allocate MySQL statement - out of memory");
            return -1;
        }
        if (api.stmt_prepare(s, stmt->sql, strlen(stmt->sql)) == 0) {
            d->stmt = s;
            return 0;
        }
        unsigned err = api.stmt_errno(s);
        std::string text = api.stmt_error(s);
        api.stmt_close(s);
        if (isLost(err) && repeat < kLostRepeats) {
            if (handleLost(conn, "mysql_prepare", true) == kRepeat)
                continue;
            return -1;
        }
        db_error_printf(conn, "%s", text.c_str());
        return -1;
    }
}

int drvPrepare(DB_STMT* stmt)
{
    DB_CONN* conn = stmt->conn;
    if (ensureConnected(conn) != 0)
        return -1;
    StmtData* d = data(stmt);
    bool fresh = d == nullptr;
    if (fresh) {
        d = static_cast<StmtData*>(calloc(1, sizeof(StmtData)));
        if (!d) {
            db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(sizeof(StmtData)),
                            strerror(errno));
            return -1;
        }
        d->times = new std::vector<MYSQL_TIME*>();
        d->decimals = new std::vector<std::string*>();
        int n = stmt->placeholderCount;
        if (n > 0) {
            d->params = static_cast<MYSQL_BIND*>(calloc(n, sizeof(MYSQL_BIND)));
            d->paramLengths = static_cast<unsigned long*>(calloc(n, sizeof(unsigned long)));
            d->paramNull = static_cast<my_bool*>(calloc(n, sizeof(my_bool)));
            if (!d->params || !d->paramLengths || !d->paramNull) {
                db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(n * sizeof(MYSQL_BIND)),
                                strerror(errno));
                freeStmtData(d);
                return -1;
            }
        }
        stmt->drvData = d;
    }
    if (stmt->placeholderCount < 0)
        return 0;
    if (prepareServer(stmt) != 0) {
        if (fresh) {
            freeStmtData(d);
            stmt->drvData = nullptr;
        }
        return -1;
    }
    return 0;
}

bool setColumnNames(DB_STMT* stmt, MYSQL_FIELD* fields, unsigned count)
{
    stmt->colNames = static_cast<char**>(calloc(count, sizeof(char*)));
    if (!stmt->colNames)
        return false;
    for (unsigned i = 0; i < count; i++) {
        stmt->colNames[i] = strdup(fields[i].name ? fields[i].name : "");
        if (!stmt->colNames[i])
            return false;
    }
    return true;
}

// Binds one result buffer per column by the field's type.
int bindResult(DB_STMT* stmt, MYSQL_FIELD* fields, unsigned count)
{
    DB_CONN* conn = stmt->conn;
    StmtData* d = data(stmt);
    d->resBinds = static_cast<MYSQL_BIND*>(calloc(count, sizeof(MYSQL_BIND)));
    d->resLengths = static_cast<unsigned long*>(calloc(count, sizeof(unsigned long)));
    d->resNull = static_cast<my_bool*>(calloc(count, sizeof(my_bool)));
    d->resError = static_cast<my_bool*>(calloc(count, sizeof(my_bool)));
    d->texts = static_cast<char**>(calloc(count, sizeof(char*)));
    if (!d->resBinds || !d->resLengths || !d->resNull || !d->resError || !d->texts) {
        db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(count * sizeof(MYSQL_BIND)),
                        strerror(errno));
        return -1;
    }
    for (unsigned i = 0; i < count; i++) {
        MYSQL_BIND& b = d->resBinds[i];
        enum_field_types t = fields[i].type;
        size_t size = 0;
        switch (t) {
        case MYSQL_TYPE_TINY:
            size = 1;
            break;
        case MYSQL_TYPE_SHORT:
            size = 2;
            break;
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_FLOAT:
            size = 4;
            break;
        case MYSQL_TYPE_DOUBLE:
        case MYSQL_TYPE_LONGLONG:
            size = 8;
            break;
        case MYSQL_TYPE_NULL:
            break;
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
            size = sizeof(MYSQL_TIME);
            break;
        case MYSQL_TYPE_NEWDECIMAL:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
            // A LONGTEXT column announces 4 GB: long values get a larger
            // buffer when a row needs it (see fetchLongText).
            size = std::min<size_t>(fields[i].length, kTextChunk) + 1;
            break;
        default:
            db_error_printf(conn, "Unknown/unsupported MYSQL type '%i'", static_cast<int>(t));
            return -1;
        }
        b.buffer_type = t;
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        if (size > 0) {
            b.buffer = calloc(1, size);
            if (!b.buffer) {
                db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(size), strerror(errno));
                return -1;
            }
            b.buffer_length = static_cast<unsigned long>(isTextType(t) || t == MYSQL_TYPE_NEWDECIMAL ? size - 1 : size);
        }
        b.length = &d->resLengths[i];
        b.is_null = &d->resNull[i];
        b.error = &d->resError[i];
    }
    if (api.stmt_bind_result(d->stmt, d->resBinds)) {
        db_error_printf(conn, "mysql_stmt_bind_result() failed: %s", api.stmt_error(d->stmt));
        return -1;
    }
    return 0;
}

// Learns the result columns at the first execution; 0 without a result.
int learnColumns(DB_STMT* stmt)
{
    StmtData* d = data(stmt);
    MYSQL_RES* meta = api.stmt_result_metadata(d->stmt);
    if (!meta) {
        stmt->colCount = 0;
        return 0;
    }
    unsigned count = api.num_fields(meta);
    MYSQL_FIELD* fields = api.fetch_fields(meta);
    stmt->colCount = static_cast<int16_t>(count);
    int rc = 0;
    if (count > 0 && (!setColumnNames(stmt, fields, count) || bindResult(stmt, fields, count) != 0)) {
        if (!db_error(stmt->conn))
            db_error_printf(stmt->conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(count), strerror(errno));
        rc = -1;
    }
    api.free_result(meta);
    if (rc != 0) {
        freeResultColumns(stmt, d);
        freeColumnNames(stmt);
        stmt->colCount = -1;
    }
    return rc;
}

// Result of one try: done (0), failed (-1) or try again (1).
int runPlainQuery(DB_STMT* stmt, int& lostRepeats)
{
    DB_CONN* conn = stmt->conn;
    StmtData* d = data(stmt);
    if (d->stmt) {
        // Prepared before the caller marked the statement a plain query.
        api.stmt_close(d->stmt);
        d->stmt = nullptr;
    }
    if (d->result) {
        api.free_result(d->result);
        d->result = nullptr;
    }
    if (reviveBeforeSending(conn, "mysql_query") != 0)
        return -1;
    MYSQL* h = handle(conn);
    if (api.query(h, stmt->sql) != 0) {
        unsigned err = api.errnum(h);
        if (isLost(err) && lostRepeats++ < kLostRepeats)
            return handleLost(conn, "mysql_query", neverRan(err)) == kRepeat ? 1 : -1;
        db_error_printf(conn, "%s", api.error(h));
        markIfConflict(conn, err);
        return -1;
    }
    d->affected = api.affected_rows(h);
    MYSQL_RES* res = api.store_result(h);
    if (!res) {
        unsigned err = api.errnum(h);
        if (err == 0) {
            if (stmt->colCount < 0)
                stmt->colCount = 0;
            return 0;
        }
        if (isLost(err)) {
            dropConnection(conn);
            db_error_printf(conn, "Lost connection to MySQL server while storing results - aborting...");
            return -1;
        }
        db_error_printf(conn, "%s", api.error(h));
        markIfConflict(conn, err);
        return -1;
    }
    unsigned count = api.num_fields(res);
    if (count == 0) {
        api.free_result(res);
        if (stmt->colCount < 0)
            stmt->colCount = 0;
        return 0;
    }
    if (stmt->colCount < 0) {
        if (!setColumnNames(stmt, api.fetch_fields(res), count)) {
            freeColumnNames(stmt);
            api.free_result(res);
            db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(count), strerror(errno));
            return -1;
        }
        stmt->colCount = static_cast<int16_t>(count);
    }
    d->result = res;
    return 0;
}

int runPrepared(DB_STMT* stmt, int& lostRepeats, int& reprepares)
{
    DB_CONN* conn = stmt->conn;
    StmtData* d = data(stmt);
    if (closedByServer(conn) && lostRepeats++ < kLostRepeats) {
        // The server statement went with the connection: prepare it again
        // on a new one.
        return handleLost(conn, "mysql_stmt_execute", true) == kRepeat ? 1 : -1;
    }
    if (stmt->placeholderCount > 0 && api.stmt_bind_param(d->stmt, d->params)) {
        db_error_printf(conn, "mysql_stmt_bind_param: %s", api.stmt_error(d->stmt));
        return -1;
    }
    if (api.stmt_execute(d->stmt) != 0) {
        unsigned err = api.stmt_errno(d->stmt);
        if (isLost(err) && lostRepeats++ < kLostRepeats)
            return handleLost(conn, "mysql_stmt_execute", neverRan(err)) == kRepeat ? 1 : -1;
        if (err == kErrNeedReprepare) {
            if (++reprepares >= kReprepareAttempts) {
                db_error_printf(conn, "Re-preparation of MySQL statement failed (7 attempts, waited 63 seconds) - "
                                      "see MySQL bug #41119, #42041");
                return -1;
            }
            db_error_printf(conn, "MySQL error #1516 - trying to recover (see MySQL bug #41119, #42041)");
            db_drv_log(conn->drv, "Prepared statements invalidated - trying to recover...");
            drvInvalidate(stmt);
            // The first repetition at once, then 3, 4, 8, 16 and 32 seconds:
            // 63 seconds over the seven attempts.
            static const int waits[] = {0, 3, 4, 8, 16, 32};
            std::this_thread::sleep_for(std::chrono::seconds(waits[reprepares - 1]));
            return 1;
        }
        if (err == CR_NEW_STMT_METADATA && reprepares++ < kReprepareAttempts) {
            drvInvalidate(stmt);
            return 1;
        }
        db_error_printf(conn, "mysql_stmt_execute: (%u) %s", err, api.stmt_error(d->stmt));
        markIfConflict(conn, err);
        return -1;
    }
    if (stmt->colCount == -1 && learnColumns(stmt) != 0)
        return -1;
    if (api.stmt_store_result(d->stmt) != 0) {
        stmtFailed(conn, d->stmt, "mysql_stmt_store_result() failed: ");
        // A locking read meets its deadlock or lock time-out after the
        // result's header came: the error ends the answer, yet the client
        // library keeps the statement waiting for its rows, and its next
        // execute reads for them first, from a server that has nothing more
        // to send, for ever. The answer is over: the statement starts afresh.
        if (conn->handle && d->stmt && d->stmt->state == MYSQL_STMT_WAITING_USE_OR_STORE)
            d->stmt->state = MYSQL_STMT_PREPARED;
        return -1;
    }
    d->affected = api.stmt_affected_rows(d->stmt);
    return 0;
}

// Before a statement: its lock waits (InnoDB's row locks, the table and
// global read locks) end within what is left of the thread's time for its
// work (db_thread_wait_left_ms). Without it, each statement of a run waits
// the session's whole time-out: one that waits for a lock another waiting
// transaction took first, and then for the lock that one waited for, made a
// run of two time-outs and its client's answer late. The session is set
// again only when the whole seconds left fall below the connect's value
// (0 fails at once a statement that would wait), and back once a statement
// runs without such a bound. 1 to repeat after a reconnect, as the runs.
int fitLockWait(DB_CONN* conn, int& lostRepeats)
{
    const int64_t left = db_thread_wait_left_ms();
    int32_t want = conn->lockWaitBase;
    if (left >= 0) {
        const int64_t seconds = left / 1000;
        if (conn->lockWaitBase < 0 || seconds < conn->lockWaitBase)
            want = static_cast<int32_t>(seconds);
    }
    if (want == conn->lockWaitNow)
        return 0;
    std::string sql;
    if (want < 0) {
        sql = "SET SESSION innodb_lock_wait_timeout=@@GLOBAL.innodb_lock_wait_timeout, "
              "lock_wait_timeout=@@GLOBAL.lock_wait_timeout";
    } else {
        const std::string n = std::to_string(want);
        sql = "SET SESSION innodb_lock_wait_timeout=LEAST(@@GLOBAL.innodb_lock_wait_timeout," + n +
              "), lock_wait_timeout=LEAST(@@GLOBAL.lock_wait_timeout," + n + ")";
    }
    if (reviveBeforeSending(conn, "mysql_query") != 0)
        return -1;
    MYSQL* h = handle(conn);
    if (api.query(h, sql.c_str()) != 0) {
        unsigned err = api.errnum(h);
        // A SET changes nothing that a repetition would change twice.
        if (isLost(err) && lostRepeats++ < kLostRepeats)
            return handleLost(conn, "mysql_query", true) == kRepeat ? 1 : -1;
        db_error_printf(conn, "%s", api.error(h));
        markIfConflict(conn, err);
        return -1;
    }
    conn->lockWaitNow = want;
    return 0;
}

int drvExecute(DB_STMT* stmt)
{
    DB_CONN* conn = stmt->conn;
    StmtData* d = data(stmt);
    if (stmt->placeholderCount >= 0 && d->bound < stmt->paramCount) {
        db_error_printf(conn, "Missing SQL parameters (%i of %i parameters provided)", d->bound, stmt->paramCount);
        return -1;
    }
    int lostRepeats = 0;
    int reprepares = 0;
    for (;;) {
        if (ensureConnected(conn) != 0)
            return -1;
        int rc = fitLockWait(conn, lostRepeats);
        if (rc < 0)
            return rc;
        if (rc > 0)
            continue;
        if (stmt->placeholderCount < 0) {
            rc = runPlainQuery(stmt, lostRepeats);
        } else {
            if (!d->stmt && prepareServer(stmt) != 0)
                return -1;
            rc = runPrepared(stmt, lostRepeats, reprepares);
        }
        if (rc <= 0)
            return rc;
    }
}

uint64_t drvAffectedRows(DB_STMT* stmt)
{
    StmtData* d = data(stmt);
    return d ? d->affected : 0;
}

DB_ROW* rowRecord(DB_STMT* stmt)
{
    if (!stmt->row) {
        stmt->row = static_cast<DB_ROW*>(calloc(1, sizeof(DB_ROW)));
        if (stmt->row)
            stmt->row->stmt = stmt;
    }
    return stmt->row;
}

// A text longer than the column's buffer: read it again into one that fits.
void fetchLongText(StmtData* d, unsigned index)
{
    MYSQL_BIND& b = d->resBinds[index];
    unsigned long length = d->resLengths[index];
    void* bigger = realloc(b.buffer, static_cast<size_t>(length) + 1);
    if (!bigger)
        return;
    b.buffer = bigger;
    b.buffer_length = length;
    if (api.stmt_fetch_column(d->stmt, &b, index, 0) == 0)
        d->resError[index] = 0;
    // Later rows read into the larger buffer directly.
    api.stmt_bind_result(d->stmt, d->resBinds);
}

int drvFetchrow(DB_STMT* stmt, DB_ROW** out)
{
    DB_CONN* conn = stmt->conn;
    StmtData* d = data(stmt);
    *out = nullptr;
    if (stmt->placeholderCount < 0) {
        if (!d->result) {
            db_error_printf(conn, "Error while fetching row (empty result)");
            return -1;
        }
        MYSQL_ROW r = api.fetch_row(d->result);
        if (!r)
            return 0;
        DB_ROW* row = rowRecord(stmt);
        if (!row) {
            db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(sizeof(DB_ROW)), strerror(errno));
            return -1;
        }
        row->data = r;
        *out = row;
        return 0;
    }
    if (!d->stmt || stmt->colCount <= 0) {
        if (!d->stmt) {
            db_error_printf(conn, "Error while fetching data: %s", "the connection to the server was lost");
            return -1;
        }
        return 0;
    }
    int rc = api.stmt_fetch(d->stmt);
    if (rc == MYSQL_NO_DATA)
        return 0;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
        stmtFailed(conn, d->stmt, "Error while fetching data: ");
        return -1;
    }
    for (int i = 0; i < stmt->colCount; i++)
        if (isTextType(d->resBinds[i].buffer_type) && !d->resNull[i] &&
            d->resLengths[i] > d->resBinds[i].buffer_length)
            fetchLongText(d, static_cast<unsigned>(i));
    DB_ROW* row = rowRecord(stmt);
    if (!row) {
        db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(sizeof(DB_ROW)), strerror(errno));
        return -1;
    }
    row->data = nullptr;
    *out = row;
    return 0;
}

int drvRecycle(DB_STMT* stmt)
{
    StmtData* d = data(stmt);
    freeRow(stmt);
    if (!d)
        return 0;
    if (d->result) {
        api.free_result(d->result);
        d->result = nullptr;
    }
    if (d->stmt)
        api.stmt_free_result(d->stmt);
    freeBoundCopies(d);
    d->bound = 0;
    return 0;
}

int drvFinish(DB_STMT* stmt)
{
    StmtData* d = data(stmt);
    freeRow(stmt);
    if (d) {
        closeServerStatement(d);
        freeResultColumns(stmt, d);
        freeBoundCopies(d);
        freeStmtData(d);
        stmt->drvData = nullptr;
    }
    freeColumnNames(stmt);
    stmt->colCount = -1;
    return 0;
}

// --- transactions and the rest -------------------------------------------------------------

int drvBegin(DB_CONN* conn)
{
    for (int repeat = 0;; repeat++) {
        if (ensureConnected(conn) != 0)
            return -1;
        if (api.autocommit(handle(conn), 0) == 0)
            return 0;
        unsigned err = api.errnum(handle(conn));
        // Nothing has happened yet in this transaction: a fresh connection
        // can start it.
        if (isLost(err) && repeat < kLostRepeats) {
            bool inTransaction = conn->inTransaction;
            conn->inTransaction = false;
            if (handleLost(conn, "mysql_autocommit", true) == kRepeat) {
                conn->inTransaction = inTransaction;
                continue;
            }
            return -1;
        }
        db_error_printf(conn, "%s", api.error(handle(conn)));
        markIfConflict(conn, err);
        return -1;
    }
}

int endTransaction(DB_CONN* conn, bool commit)
{
    if (!conn->handle) {
        db_error_printf(conn, "Lost connection to MySQL server during transaction - aborting...");
        db_error_mark_outage(conn, DB_FAIL_AWAY);
        return -1;
    }
    MYSQL* h = handle(conn);
    if ((commit ? api.commit(h) : api.rollback(h)) != 0) {
        unsigned err = api.errnum(h);
        db_error_printf(conn, "%s", api.error(h));
        markIfConflict(conn, err);
        if (isLost(err))
            dropConnection(conn);
        else
            api.autocommit(h, 1);
        return -1;
    }
    api.autocommit(h, 1);
    return 0;
}

int drvCommit(DB_CONN* conn)
{
    return endTransaction(conn, true);
}

int drvRollback(DB_CONN* conn)
{
    return endTransaction(conn, false);
}

uint64_t drvLastInsertId(DB_CONN* conn)
{
    return conn->handle ? api.insert_id(handle(conn)) : 0;
}

const char* drvServerInfo(DB_CONN* conn)
{
    return conn->handle ? api.get_server_info(handle(conn)) : "";
}

unsigned long drvServerInfoInt(DB_CONN* conn)
{
    return conn->handle ? api.get_server_version(handle(conn)) : 0;
}

int drvThreadInit(DB_DRV*)
{
    return api.thread_init() == 0 ? 0 : -1;
}

int drvThreadCleanup(DB_DRV*)
{
    api.thread_end();
    return 0;
}

// --- translation -------------------------------------------------------------------

int put(DB_BUFFER* buf, const char* text)
{
    return core->buffer_strappend(buf, text);
}

const char* identifierText(const DB_NODE* n)
{
    while (n && n->kind == DB_N_QUALIFIED)
        n = n->f[1].node;
    return n && n->kind == DB_N_IDENTIFIER ? n->f[0].text : nullptr;
}

// 1 when the index exists, 0 when not, -1 when the check failed.
int indexExists(DB_CONN* conn, const char* table, const char* index)
{
    DB_STMT* check = db_prepare_passthrough(conn, "mysql",
                                            "SELECT COUNT(1) AS idx_exists FROM INFORMATION_SCHEMA.STATISTICS WHERE "
                                            "table_schema=DATABASE() AND table_name=? AND index_name=?",
                                            2);
    if (!check)
        return -1;
    DB_ROW* row = nullptr;
    int rc = -1;
    if (db_param_add_string(check, table) == 0 && db_param_add_string(check, index) == 0 && db_execute(check) == 0 &&
        db_fetchrow(check, &row) == 0)
        rc = row && db_col_get_int32_idx(row, 0) > 0 ? 1 : 0;
    db_finish(check);
    return rc;
}

int drvTranslate(DB_DRV* drv, DB_CONN* conn, DB_BUFFER* buf, const DB_NODE* n, int* handled, unsigned* map)
{
    auto sub = [&](const DB_NODE* child) { return core->translate(drv, conn, buf, child, map); };
    const DB_FIELD* f = n->f;
    *handled = 1;
    switch (n->kind) {
    case DB_N_STRING: {
        // Single quotes with doubled backslashes: the server reads
        // backslash escapes in literals, and "..." may be a name under
        // ANSI_QUOTES.
        std::string out;
        qvmysql::appendLiteral(out, f[0].text);
        return put(buf, out.c_str());
    }
    case DB_N_NOCASE:
        // The tables' collation already compares text without case: the
        // plain index serves LIKE 'text%'.
        return sub(f[0].node);
    case DB_N_CONCAT:
        if (put(buf, " CONCAT(") || sub(f[0].node) || put(buf, ", ") || sub(f[1].node) || put(buf, " )"))
            return -1;
        return 0;
    case DB_N_CREATE_TABLE: {
        TableSettings s = tableSettings();
        if (put(buf, "CREATE TABLE") || (f[2].i && put(buf, " IF NOT EXISTS")) || sub(f[0].node) || put(buf, " (") ||
            sub(f[1].node) || put(buf, ") ENGINE=InnoDB CHARACTER SET ") || put(buf, s.charset.c_str()) ||
            put(buf, " COLLATE ") || put(buf, s.collation.c_str()))
            return -1;
        if (s.rowFormat && (put(buf, " ROW_FORMAT ") || put(buf, s.rowFormat->c_str())))
            return -1;
        return 0;
    }
    case DB_N_CREATE_INDEX: {
        if (f[4].i && conn) {
            const char* table = identifierText(f[2].node);
            const char* index = identifierText(f[1].node);
            int exists = table && index ? indexExists(conn, table, index) : 0;
            if (exists < 0)
                return -1;
            if (exists > 0)
                return put(buf, "DO 0");
        }
        if (put(buf, "CREATE") || (f[0].i && put(buf, " UNIQUE")) || put(buf, " INDEX") || sub(f[1].node) ||
            put(buf, " ON") || sub(f[2].node) || put(buf, " (") || sub(f[3].node) || put(buf, ")"))
            return -1;
        return 0;
    }
    default:
        break;
    }
    *handled = 0;
    return 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int drv_init(DB_DRV* drv, const char* dir, const DB_CORE_FUNCS* funcs)
{
    std::lock_guard<std::mutex> lock(libMtx);
    core = funcs;
    libUsers++;
    if (lib)
        return 0;
    return loadLibrary(drv, dir);
}

__attribute__((visibility("default"))) int drv_cleanup(DB_DRV*)
{
    std::lock_guard<std::mutex> lock(libMtx);
    if (libUsers > 0 && --libUsers > 0)
        return 0;
    if (lib) {
        api.server_end();
        unloadLibrary();
    }
    return 0;
}

__attribute__((visibility("default"))) const char* drv_get_name(DB_DRV*)
{
    return "MySQL";
}

__attribute__((visibility("default"))) const char* drv_get_software(DB_DRV*)
{
    return "MariaDB Connector/C";
}

__attribute__((visibility("default"))) const char* drv_get_version(DB_DRV*)
{
    return lib ? api.get_client_info() : "";
}

__attribute__((visibility("default"))) extern const DB_DRV_MODULE drv_module;
const DB_DRV_MODULE drv_module = {
    DB_DRV_ABI_VERSION,
    "mysql",
    {
        drv_init,
        drv_cleanup,
        drvThreadInit,
        drvThreadCleanup,
        drv_get_name,
        drv_get_software,
        drv_get_version,
        drvTranslate,
        drvConnect,
        drvDisconnect,
        drvServerInfo,
        drvServerInfoInt,
        drvPrepare,
        drvExecute,
        drvAffectedRows,
        drvFetchrow,
        drvRecycle,
        drvFinish,
        drvInvalidate,
        colString,
        colInt32,
        colUInt32,
        colInt64,
        colUInt64,
        colFloat,
        colDouble,
        colDatetime,
        colDecimal,
        colIsNull,
        colType,
        paramString,
        paramInt32,
        paramUInt32,
        paramInt64,
        paramUInt64,
        paramFloat,
        paramDouble,
        paramDatetime,
        paramDecimal,
        drvBegin,
        drvCommit,
        drvRollback,
        drvLastInsertId,
        nullptr, // a MariaDB transaction takes no lock at its start
        nullptr, // the client library cannot stop a statement from within
        nullptr, // a server's commits leave no mark a client can read
    },
};

} // extern "C"
