#pragma once
// The two databases that the driver-independent tests run on: a fresh SQLite
// file and a fresh database on the private MariaDB server. Test names carry
// the backend's name ("SQLite", "MariaDB"); the MariaDB cases need the ctest
// fixture "mariadb" (see mariadb.cmake).

#include "MariaDbTestServer.h"
#include "../TestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace dbbackend {

// Where a backend keeps its database, and how to reach it.
class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* driverName() const = 0;
    virtual const char* host() const { return nullptr; }
    virtual std::string database() const = 0;
    virtual const char* user() const { return nullptr; }
    virtual const char* password() const { return nullptr; }
    virtual std::string options() const = 0;
    virtual bool isMariaDb() const { return false; }

    DB::Connection* connect(DB::Driver& driver) const
    {
        return driver.connect(host(), database().c_str(), user(), password(), options().c_str());
    }
    DB::Pool* pool(DB::Driver& driver, unsigned minimum, unsigned maximum) const
    {
        return driver.pool(host(), database().c_str(), user(), password(), options().c_str(), minimum, maximum);
    }
};

class SqliteBackend : public Backend {
public:
    // In WAL mode ("SQLiteWAL") a pool of the file reads on read-only
    // connections beside its writer, as the panel runs it.
    explicit SqliteBackend(bool wal = false) : _wal(wal) {}
    const char* driverName() const override { return "sqlite"; }
    std::string database() const override { return _dir.file("test.db"); }
    std::string options() const override { return _wal ? "create,journal_mode=WAL" : "create"; }

private:
    testsupport::TempDir _dir{"qvdb"};
    bool _wal;
};

class MariaDbBackend : public Backend {
public:
    const char* driverName() const override { return "mysql"; }
    std::string database() const override { return _db.name; }
    const char* user() const override { return mariadbtest::server().user.c_str(); }
    const char* password() const override { return mariadbtest::server().password.c_str(); }
    std::string options() const override { return mariadbtest::TestDatabase::socketOptions(); }
    bool isMariaDb() const override { return true; }

private:
    mariadbtest::TestDatabase _db;
};

inline std::unique_ptr<Backend> make(const std::string& name)
{
    if (name == "MariaDB")
        return std::make_unique<MariaDbBackend>();
    return std::make_unique<SqliteBackend>(name == "SQLiteWAL");
}

// Base of tests that run once per backend: the parameter is "SQLite" or
// "MariaDB". SetUp loads the driver and opens one connection.
class OnBothBackends : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        backend = make(GetParam());
        driver = std::make_unique<DB::Driver>(backend->driverName(), QV_DB_DRIVER_BUILD_DIR);
        driver->threadInit();
        conn.reset(backend->connect(*driver));
    }
    void TearDown() override
    {
        conn.reset();
        if (driver)
            driver->threadCleanup();
    }

    // Runs portable SQL without parameters.
    void exec(const std::string& sql) { conn->exec(sql.c_str()); }

    // What take() writes or locks stays held by a transaction of a second
    // connection while act() runs on this thread; once act has begun, the
    // holder ends its transaction (commits it or rolls it back) as soon as
    // released(its connection) says so, or when act returned. True when
    // released said so; a failure of the holding side fails the test.
    enum class HeldEnd { Commit, Rollback };
    bool holdWhile(const std::function<void(DB::Connection&)>& take,
                   const std::function<bool(DB::Connection&)>& released, const std::function<void()>& act,
                   HeldEnd end)
    {
        std::atomic<bool> ready{false}, started{false}, done{false}, said{false};
        std::string failure;
        std::thread holder([&] {
            driver->threadInit();
            try {
                std::unique_ptr<DB::Connection> c(backend->connect(*driver));
                DB::Transaction held(*c);
                take(*c);
                ready = true;
                testsupport::waitUntil(
                    [&] {
                        said = said || (started && released(*c));
                        return said || done;
                    },
                    60.0);
                if (end == HeldEnd::Commit)
                    held.commit();
                else
                    held.rollback();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            ready = true;
            driver->threadCleanup();
        });
        testsupport::waitUntil([&] { return ready.load(); }, 60.0);
        started = true;
        if (ready)
            act();
        done = true;
        holder.join();
        EXPECT_EQ(failure, "");
        return said;
    }

    // holdWhile until the log says that act's work met the held rows and
    // runs again (a line with "Database conflict in " and what); then the
    // rows are let go unchanged.
    bool holdUntilRunAgain(const testsupport::CaptureChannel& log, const std::string& what,
                           const std::function<void(DB::Connection&)>& take, const std::function<void()>& act)
    {
        const std::string line = "Database conflict in " + what;
        return holdWhile(
            take,
            [&](DB::Connection&) {
                for (const auto& entry : log.lines())
                    if (entry.second.find(line) != std::string::npos)
                        return true;
                return false;
            },
            act, HeldEnd::Rollback);
    }

    // True when a statement on this test's database whose text starts with
    // one of the two is under way (it cannot end while the row is held). The
    // server is the suite's, so other tests' databases are left out.
    bool underWay(DB::Connection& c, const std::string& first, const std::string& second)
    {
        const std::string database = backend->database();
        const std::string a = first + "%", b = second + "%";
        auto s = c.prepare("SELECT COUNT(*) AS N FROM information_schema.PROCESSLIST WHERE DB=:1 AND "
                           "(INFO LIKE :2 OR INFO LIKE :3)");
        s->bindString(database.c_str());
        s->bindString(a.c_str());
        s->bindString(b.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row && row->uint64("N") > 0;
    }

    // change() is booked by a transaction of a second connection, which
    // commits once act's statement waits for what it holds (on MariaDB: one
    // of the two statements named; on SQLite act's BEGIN cannot pass the
    // held write lock, so its start is enough). True when the wait was seen.
    bool commitWhileWaited(const std::function<void(DB::Connection&)>& change, const std::function<void()>& act,
                           const std::string& first, const std::string& second)
    {
        return holdWhile(
            change,
            [&](DB::Connection& c) { return !backend->isMariaDb() || underWay(c, first, second); }, act,
            HeldEnd::Commit);
    }

    std::unique_ptr<Backend> backend;
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn;
};

inline std::string backendName(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

} // namespace dbbackend

#define QV_ON_BOTH_BACKENDS(suite)                                                                                     \
    INSTANTIATE_TEST_SUITE_P(Drivers, suite, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),          \
                             dbbackend::backendName)
