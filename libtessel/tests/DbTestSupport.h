#pragma once
// Shared pieces of the database tests: a fresh temporary directory per test,
// RAII owners of drivers, connections and statements, and a helper that runs
// a statement and collects its rows as text.

#include "libtessel/DB/db.h"
#include "libtessel/DB/db_driver.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dbtest {

class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("qvdbtest") {}
};

struct DrvDeleter {
    void operator()(DB_DRV* d) const { db_drv_unload(d); }
};
struct ConnDeleter {
    void operator()(DB_CONN* c) const { db_disconnect(c); }
};
struct StmtFinisher {
    void operator()(DB_STMT* s) const { db_finish(s); }
};
using Drv = std::unique_ptr<DB_DRV, DrvDeleter>;
using Conn = std::unique_ptr<DB_CONN, ConnDeleter>;
using Stmt = std::unique_ptr<DB_STMT, StmtFinisher>;

inline Drv loadDriver(const char* name = "sqlite", const char* dir = QV_DB_DRIVER_BUILD_DIR)
{
    const char* error = nullptr;
    DB_DRV* drv = db_drv_load(name, dir, &error);
    EXPECT_NE(drv, nullptr) << (error ? error : "");
    return Drv(drv);
}

inline Conn openDb(DB_DRV* drv, const std::string& path, const char* options = "create")
{
    DB_CONN* conn = db_connect(drv, nullptr, path.c_str(), nullptr, nullptr, options);
    EXPECT_NE(conn, nullptr) << (db_drv_error(drv) ? db_drv_error(drv) : "");
    return Conn(conn);
}

// A test on one new SQLite file, "test.db" in a fresh directory.
class SqliteFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv = loadDriver();
        ASSERT_TRUE(drv);
        conn = openDb(drv.get(), tmp.file("test.db"));
        ASSERT_TRUE(conn);
    }

    DB_CONN* c() { return conn.get(); }

    TempDir tmp;
    Drv drv;
    Conn conn;
};

// What a driver logs through the C callback that db_drv_set_log_fn takes:
// the callback has no context, so the lines go to one list per test program.
namespace driverlog {
inline std::mutex mtx;
inline std::vector<std::string> lines;

inline void collect(const char* text)
{
    std::lock_guard<std::mutex> lock(mtx);
    lines.push_back(text);
}

inline std::vector<std::string> all()
{
    std::lock_guard<std::mutex> lock(mtx);
    return lines;
}

inline void clear()
{
    std::lock_guard<std::mutex> lock(mtx);
    lines.clear();
}

inline bool logged(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mtx);
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}
} // namespace driverlog

inline std::string errorOf(DB_CONN* conn)
{
    const char* e = db_error(conn);
    return e ? e : "";
}

inline std::string errorOf(DB_STMT* stmt)
{
    return stmt ? errorOf(stmt->conn) : std::string();
}

// Runs portable SQL without parameters; fails the test on any error.
inline void exec(DB_CONN* conn, const std::string& sql)
{
    DB_STMT* stmt = db_prepare(conn, sql.c_str());
    ASSERT_NE(stmt, nullptr) << sql << ": " << errorOf(conn);
    EXPECT_EQ(db_execute(stmt), 0) << sql << ": " << errorOf(conn);
    db_finish(stmt);
}

// All rows of an executed statement, each column as text ("NULL" for NULL),
// columns joined with "|".
inline std::vector<std::string> rowsOf(DB_STMT* stmt)
{
    std::vector<std::string> rows;
    DB_ROW* row = nullptr;
    for (;;) {
        int rc = db_fetchrow(stmt, &row);
        EXPECT_EQ(rc, 0) << errorOf(stmt);
        if (rc != 0 || !row)
            break;
        std::string line;
        for (int i = 0; i < db_col_count(stmt); i++) {
            if (i)
                line += "|";
            const char* v = db_col_get_string_idx(row, i);
            line += v ? v : "NULL";
        }
        rows.push_back(line);
    }
    return rows;
}

inline std::vector<std::string> query(DB_CONN* conn, const std::string& sql)
{
    Stmt stmt(db_prepare(conn, sql.c_str()));
    EXPECT_NE(stmt, nullptr) << sql << ": " << errorOf(conn);
    if (!stmt)
        return {};
    EXPECT_EQ(db_execute(stmt.get()), 0) << sql << ": " << errorOf(conn);
    return rowsOf(stmt.get());
}

// SQLite's own statements (PRAGMA and the like) through passthrough.
inline std::vector<std::string> native(DB_CONN* conn, const std::string& sql)
{
    Stmt stmt(db_prepare_passthrough(conn, "sqlite", sql.c_str(), -1));
    EXPECT_NE(stmt, nullptr) << sql << ": " << errorOf(conn);
    if (!stmt)
        return {};
    EXPECT_EQ(db_execute(stmt.get()), 0) << sql << ": " << errorOf(conn);
    return rowsOf(stmt.get());
}

} // namespace dbtest
