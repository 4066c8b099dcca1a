// The statement recorder on SQLite and on MariaDB: what a connection ran,
// replayed by the database's own client (sqlite3, mariadb) on a second
// database, leaves the same rows; values that quoting gets wrong are bound
// on purpose.

#include "DbBackends.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using dbbackend::OnBothBackends;

struct Recorded {
    std::vector<std::string> statements;
    static void add(void* self, const char* sql, size_t length)
    {
        static_cast<Recorded*>(self)->statements.emplace_back(sql, length);
    }
    std::string script() const
    {
        std::string out;
        for (const auto& s : statements)
            out += s + ";\n";
        return out;
    }
};

class DbStatementRecorder : public OnBothBackends {
protected:
    bool sqlite() const { return GetParam() == "SQLite"; }

    static constexpr const char* kTable = "CREATE TABLE t (id INTEGER, name VARCHAR(80), big BIGINT UNSIGNED, "
                                          "neg BIGINT, ratio DOUBLE, at DATETIME)";

    // Every row of t in the order of its ids, each column as text.
    static std::vector<std::string> rows(DB::Connection& c)
    {
        auto s = c.prepare("SELECT id, name, big, neg, ratio, at FROM t ORDER BY id");
        s->execute();
        std::vector<std::string> out;
        while (DB::Row* r = s->fetchRow()) {
            std::string line;
            for (unsigned short i = 0; i < 6; ++i)
                line += std::string(r->isNull(i) ? "<null>" : r->string(i)) + "|";
            out.push_back(line);
        }
        return out;
    }

    // Runs the script with the database's own client against `database`.
    void replay(const std::string& script, const std::string& database)
    {
        testsupport::RunResult r;
        if (sqlite()) {
            r = testsupport::run({"/usr/bin/sqlite3", "-bail", database}, script);
        } else {
            // The login in a file of the test's own, not on a command line.
            const auto& s = mariadbtest::server();
            testsupport::TempDir dir{"qvrecorder"};
            {
                std::ofstream o(dir / "client.cnf");
                o << "[client]\nsocket=" << s.socket << "\nuser=" << s.user << "\npassword=" << s.password << "\n";
            }
            std::filesystem::permissions(dir / "client.cnf", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
            r = testsupport::run(
                {"/usr/bin/mariadb", "--defaults-extra-file=" + dir / "client.cnf", "--batch", "--silent", database},
                script);
        }
        ASSERT_EQ(r.status, 0) << r.out << "\n" << script;
    }
};

TEST_P(DbStatementRecorder, ReplayedByTheDatabasesOwnClientGivesTheSameRows)
{
    exec(kTable);
    Recorded rec;
    conn->recordStatements(&Recorded::add, &rec);
    struct Case {
        int32_t id;
        const char* name;
        uint64_t big;
        int64_t neg;
        double ratio;
        DB_TIME at;
    } cases[] = {
        {1, "plain", 1, -1, 0.5, {2025, 1, 2, 3, 4, 5}},
        {2, "it's", 18446744073709551615u, INT64_MIN, 1e-300, {1999, 12, 31, 23, 59, 59}},
        {3, "back\\slash\\", 0, 0, -2.25, {2026, 2, 28, 0, 0, 0}},
        {4, "a ?1 and ? in a text", 42, 7, 3.141592653589793, {2000, 1, 1, 0, 0, 0}},
        {5, "\\' quote after a backslash; --", 5, -5, 1e300, {2024, 2, 29, 12, 0, 0}},
        {6, "\"double\" `tick`", 6, 6, 0.1, {2025, 6, 30, 6, 30, 0}},
        // Line breaks the clients would read back as a plain line feed, and
        // doubles no client reads as "nan" or "inf".
        {10, "line\r\nbreak\rlone\nfeed\r\n", 10, 10, std::numeric_limits<double>::quiet_NaN(), {2025, 1, 1, 0, 0, 0}},
        {11, "\r", 11, 11, std::numeric_limits<double>::infinity(), {2025, 1, 1, 0, 0, 0}},
        {12, "\r\n'\\\r\n", 12, 12, -std::numeric_limits<double>::infinity(), {2025, 1, 1, 0, 0, 0}},
    };
    conn->begin();
    for (const Case& c : cases) {
        auto st = conn->prepare("INSERT INTO t (id, name, big, neg, ratio, at) VALUES (:1, :2, :3, :4, :5, :6)");
        st->bindInt32(&c.id);
        st->bindString(c.name);
        st->bindUInt64(&c.big);
        st->bindInt64(&c.neg);
        st->bindDouble(&c.ratio);
        st->bindDateTime(&c.at);
        st->execute();
    }
    conn->commit();
    // A NULL, a parameter used out of its text's order and one statement
    // taken from the cache again with new values; one bound and given back
    // unrun before them.
    {
        const int32_t id = 8;
        auto st = conn->prepare("UPDATE t SET big=big+:1 WHERE id=:2");
        st->bindInt32(&id);
    }
    {
        const int32_t id = 7;
        auto st = conn->prepare("INSERT INTO t (name, id) VALUES (:2, :1)");
        st->bindInt32(&id);
        st->bindString(nullptr);
        st->execute();
    }
    for (int32_t id : {1, 3}) {
        auto st = conn->prepare("UPDATE t SET big=big+:1 WHERE id=:2");
        const uint64_t add = 100;
        st->bindUInt64(&add);
        st->bindInt32(&id);
        st->execute();
    }
    // Rolled back: the replay must not keep it either.
    conn->begin();
    exec("DELETE FROM t WHERE id=2");
    conn->rollback();
    conn->recordStatements(nullptr, nullptr);
    // Not recorded any more.
    exec("INSERT INTO t (id, name) VALUES (99, 'after')");
    exec("DELETE FROM t WHERE id=99");

    const std::vector<std::string> original = rows(*conn);
    ASSERT_EQ(original.size(), 10u);

    // A second database with the same table, filled only by the client.
    std::string copyName;
    std::unique_ptr<dbbackend::Backend> copy = dbbackend::make(GetParam());
    std::unique_ptr<DB::Connection> other(copy->connect(*driver));
    other->exec(kTable);
    other.reset();
    const std::string script = rec.script();
    replay(script, copy->database());
    other.reset(copy->connect(*driver));
    EXPECT_EQ(rows(*other), original) << script;
}

// A float bound into a FLOAT column replays as it was stored: its infinity
// as the largest float, which the column takes (the largest double is out of
// its range, and the replay stopped on it).
TEST_P(DbStatementRecorder, AFloatsInfinityReplaysIntoAFloatColumn)
{
    static constexpr const char* kFloats = "CREATE TABLE f (id INTEGER, v FLOAT)";
    exec(kFloats);
    Recorded rec;
    conn->recordStatements(&Recorded::add, &rec);
    const float values[] = {0.1f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::max(), std::numeric_limits<float>::quiet_NaN(), -2.5f};
    int32_t id = 0;
    for (const float& v : values) {
        ++id;
        auto st = conn->prepare("INSERT INTO f (id, v) VALUES (:1, :2)");
        st->bindInt32(&id);
        st->bindFloat(&v);
        st->execute();
    }
    conn->recordStatements(nullptr, nullptr);
    auto rowsOf = [](DB::Connection& c) {
        auto s = c.prepare("SELECT id, v FROM f ORDER BY id");
        s->execute();
        std::vector<std::string> out;
        while (DB::Row* r = s->fetchRow())
            out.push_back(std::string(r->string("id")) + "|" + (r->isNull("v") ? "<null>" : r->string("v")));
        return out;
    };
    const std::vector<std::string> original = rowsOf(*conn);
    ASSERT_EQ(original.size(), std::size(values));

    std::unique_ptr<dbbackend::Backend> copy = dbbackend::make(GetParam());
    std::unique_ptr<DB::Connection> other(copy->connect(*driver));
    other->exec(kFloats);
    other.reset();
    const std::string script = rec.script();
    replay(script, copy->database());
    other.reset(copy->connect(*driver));
    EXPECT_EQ(rowsOf(*other), original) << script;
}

// A statement that failed is not recorded: the replay would stop on it.
TEST_P(DbStatementRecorder, AFailedStatementIsLeftOut)
{
    exec(kTable);
    Recorded rec;
    conn->recordStatements(&Recorded::add, &rec);
    exec("INSERT INTO t (id) VALUES (1)");
    EXPECT_THROW(exec("INSERT INTO missing (id) VALUES (2)"), DB::DBException);
    exec("INSERT INTO t (id) VALUES (3)");
    ASSERT_EQ(rec.statements.size(), 2u);
    EXPECT_NE(rec.statements[0].find("INSERT INTO t"), std::string::npos);
    EXPECT_NE(rec.statements[1].find("3"), std::string::npos);
}

QV_ON_BOTH_BACKENDS(DbStatementRecorder);

} // namespace
