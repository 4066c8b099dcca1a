// Loading drivers by name, connections and their error texts.

#include "DbTestSupport.h"

#include <dirent.h>
#include <filesystem>
#include <sqlite3.h>
#include <unistd.h>

namespace dbdriver_test {

namespace {

using dbtest::Drv;

// Counts the entries of /proc/self/fd, leaving out "." and "..". The descriptor that opendir
// itself holds is counted too, but equally in each call, so two results can be compared although
// neither is the exact number.
int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Expects the load to fail and returns its message. The unload matters if a load succeeds against
// expectation: the driver is then given back and later tests are not disturbed. A null message
// becomes "", since a std::string can't be built from a null pointer.
std::string loadError(const char* name, const char* dir)
{
    const char* error = nullptr;
    DB_DRV* drv = db_drv_load(name, dir, &error);
    EXPECT_EQ(drv, nullptr);
    db_drv_unload(drv);
    return error ? error : "";
}

TEST(DbDriver, NameIgnoresCaseAndSharesTheRecord)
{
    Drv a = dbtest::loadDriver("SQLite");
    Drv b = dbtest::loadDriver("sqlite");
    ASSERT_TRUE(a && b);
    // Equal pointers show that the second load found the first one's record, and the name reads
    // "SQLite" whichever spelling was asked for.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_STREQ(db_drv_get_name(a.get()), "SQLite");
    EXPECT_STREQ(db_drv_get_software(a.get()), "SQLite");
    EXPECT_STREQ(db_drv_get_version(a.get()), sqlite3_libversion());
    EXPECT_EQ(db_drv_thread_init(a.get()), 0);
    EXPECT_EQ(db_drv_thread_cleanup(a.get()), 0);

    // Undoing one load leaves the driver usable for the other.
    a.reset();
    dbtest::TempDir tmp;
    dbtest::Conn conn = dbtest::openDb(b.get(), tmp.file("x.db"));
    EXPECT_TRUE(conn);
}

TEST(DbDriver, RefusedNames)
{
    EXPECT_EQ(loadError(nullptr, QV_DB_DRIVER_BUILD_DIR), "No driver selected.");
    // Three names hold a slash, which could lead out of the driver directory, and the last one is
    // empty. The message quotes the name as given, such as "Invalid driver name 'sub/sqlite'".
    for (const char* name : {"../drivers/sqlite", "/sqlite", "sub/sqlite", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(loadError(name, QV_DB_DRIVER_BUILD_DIR), std::string("Invalid driver name '") + name + "'");
    }
}

TEST(DbDriver, UnknownNameIsAModuleInTheDirectory)
{
    // The name "pg" becomes the file db_pg.so below the directory. Only this path is looked for in
    // the message, so its other words may differ.
    std::string e = loadError("pg", "/opt/lib");
    EXPECT_NE(e.find("/opt/lib/db_pg.so"), std::string::npos) << e;

    // Without a directory the default one is used.
    dbtest::TempDir tmp;
    db_drv_set_default_dir(tmp.path().c_str());
    e = loadError("pg", nullptr);
    EXPECT_NE(e.find(tmp.path() + "/db_pg.so"), std::string::npos) << e;
    // The default directory belongs to no single driver, so a value left here would reach later
    // loads. Null brings back the built-in one, which the next load proves.
    db_drv_set_default_dir(nullptr);
    e = loadError("pg", nullptr);
    EXPECT_NE(e.find(std::string(db_drv_get_default_dir()) + "/db_pg.so"), std::string::npos) << e;
}

TEST(DbDriver, NeverFromTheCurrentDirectory)
{
    // A working driver module under a new name, in the current directory.
    dbtest::TempDir tmp;
    // The copy makes the refusals below meaningful: a lookup in the current directory would find a
    // module that works, and loadError would report the load as unexpected.
    std::filesystem::copy_file(QV_DB_DRIVER_BUILD_DIR "/db_sqlite.so", tmp.file("db_cwdtest.so"));
    // The current directory is shared by the whole process, so it is kept here and restored at the
    // end, before tmp is destroyed.
    std::string oldCwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);

    EXPECT_EQ(loadError("cwdtest", "."), "Driver directory is not an absolute path: '.'");
    EXPECT_EQ(loadError("cwdtest", ""), "Driver directory is not an absolute path: ''");
    db_drv_set_default_dir("drivers");
    EXPECT_EQ(loadError("cwdtest", nullptr), "Driver directory is not an absolute path: 'drivers'");
    db_drv_set_default_dir(nullptr);
    std::string e = loadError("cwdtest", nullptr);
    EXPECT_NE(e.find(std::string(db_drv_get_default_dir()) + "/db_cwdtest.so"), std::string::npos) << e;

    // The same file is fine when named by an absolute directory.
    Drv drv = dbtest::loadDriver("cwdtest", tmp.path().c_str());
    EXPECT_TRUE(drv);
    ASSERT_EQ(chdir(oldCwd.c_str()), 0);
}

TEST(DbDriver, ModuleWithoutEntryPoints)
{
    // The module is found, but it lacks a function the driver needs. The message must name that
    // symbol instead of yielding a half-usable driver.
    std::string e = loadError("broken", QV_DB_TEST_DRIVER_DIR);
    EXPECT_NE(e.find("undefined symbol: drv_get_software"), std::string::npos) << e;
}

TEST(DbDriver, FailedConnectLeavesNothingOpen)
{
    Drv drv = dbtest::loadDriver();
    ASSERT_TRUE(drv);
    dbtest::TempDir tmp;

    // Taken after the driver is loaded and the directory made, so whatever these keep open is in
    // both counts.
    int before = openDescriptors();
    // Without "create" a missing file is not created.
    EXPECT_EQ(db_connect(drv.get(), nullptr, tmp.file("missing.db").c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_STREQ(db_drv_error(drv.get()), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("missing.db")));

    // An option error after the open closes the file again.
    { dbtest::Conn made = dbtest::openDb(drv.get(), tmp.file("x.db")); }
    // The file exists by now, so the open itself succeeds and the failure comes from the option.
    EXPECT_EQ(db_connect(drv.get(), nullptr, tmp.file("x.db").c_str(), nullptr, nullptr, "cache=1"), nullptr);
    EXPECT_STREQ(db_drv_error(drv.get()), "unknown/unsupported option: 'cache=1'");
    EXPECT_EQ(openDescriptors(), before);
}

TEST(DbDriver, ConnectionErrorTexts)
{
    Drv drv = dbtest::loadDriver();
    ASSERT_TRUE(drv);
    dbtest::TempDir tmp;
    dbtest::Conn conn = dbtest::openDb(drv.get(), tmp.file("x.db"));
    ASSERT_TRUE(conn);
    EXPECT_EQ(db_error(conn.get()), nullptr);

    // A failure's text stays through later successes.
    EXPECT_EQ(db_prepare(conn.get(), "SELECT FROM"), nullptr);
    // Kept as a string of its own, because the pointer from db_error may not outlast later calls
    // on the connection.
    std::string failure = dbtest::errorOf(conn.get());
    EXPECT_FALSE(failure.empty());
    dbtest::exec(conn.get(), "CREATE TABLE t (a INTEGER)");
    EXPECT_EQ(dbtest::errorOf(conn.get()), failure);

    // Appending grows the text; a new text is cut to 255 characters again.
    db_error_printf(conn.get(), "short");
    // The appended text makes 6 + 400 = 406 characters, well past 255, and must arrive whole. The
    // 600 characters set afterwards are cut to 255 although the text had already grown beyond
    // that.
    std::string line(400, 'a');
    db_error_printf_append(conn.get(), "\n%s", line.c_str());
    EXPECT_EQ(dbtest::errorOf(conn.get()), "short\n" + line);
    std::string longer(600, 'b');
    db_error_printf(conn.get(), "%s", longer.c_str());
    EXPECT_EQ(dbtest::errorOf(conn.get()), std::string(255, 'b'));
    // An empty text counts as no error: db_error gives null, not "".
    db_error_printf(conn.get(), "%s", "");
    EXPECT_EQ(db_error(conn.get()), nullptr);

    // The text may be formatted from itself.
    db_error_printf(conn.get(), "inner");
    // The argument points to the text being replaced, so the new one must be complete before the
    // old one is overwritten.
    db_error_printf(conn.get(), "outer: %s", db_error(conn.get()));
    EXPECT_EQ(dbtest::errorOf(conn.get()), "outer: inner");

    db_error_printf(nullptr, "ignored");
    EXPECT_EQ(db_error(nullptr), nullptr);
}

// The log function receives nothing but the text, so what it catches has to go to a variable
// outside the test.
std::vector<std::string> logged;
void captureLog(const char* text)
{
    logged.push_back(text);
}

TEST(DbDriver, LogFunction)
{
    Drv drv = dbtest::loadDriver();
    ASSERT_TRUE(drv);
    logged.clear();
    db_drv_log(drv.get(), "before");
    db_drv_set_log_fn(drv.get(), captureLog);
    db_drv_log(drv.get(), "hello");
    db_drv_log(nullptr, "nowhere");
    // Takes captureLog off again, as other loads of this driver share the record. Of the three
    // messages only "hello" is caught: "before" came too early and is not kept for later, and
    // "nowhere" has no driver.
    db_drv_set_log_fn(drv.get(), nullptr);
    EXPECT_EQ(logged, std::vector<std::string>{"hello"});
}

TEST(DbDriver, ServerInformation)
{
    Drv drv = dbtest::loadDriver();
    ASSERT_TRUE(drv);
    dbtest::TempDir tmp;
    dbtest::Conn conn = dbtest::openDb(drv.get(), tmp.file("x.db"));
    ASSERT_TRUE(conn);
    // Compares with the version in the header the test was built with, while the driver's version
    // above is compared with the library that is running. Both tests pass only when header and
    // library agree.
    EXPECT_STREQ(db_get_server_info(conn.get()), "SQLite " SQLITE_VERSION);
    EXPECT_EQ(db_get_server_info_int(conn.get()), static_cast<unsigned long>(SQLITE_VERSION_NUMBER));
    EXPECT_STREQ(db_lib_version(), "1.23.6");
}

} // namespace

} // namespace dbdriver_test
