// The temporary internal logins of customer databases, on SQLite and on
// MariaDB: the row they leave for the agent, the names and passwords
// refused before anything is written, the uniqueness per database service,
// and the marking for deletion.

#include "CustomerFixture.h"

#include "server/Objects/Db/Database.h"

#include "common/Crypt.h"

#include <string>

namespace databaselogins_test {

// The helpers load the Database afresh by id on each call, so a test sees what is stored in the
// rows, not state left in an object by an earlier call.
class DatabaseLogins : public PanelDb {
protected:
    // The base set-up comes first because exec needs its connection. Rows follow those they refer
    // to: servers, then contracts and services, then the databases.
    void SetUp() override
    {
        PanelDb::SetUp();
        // Two customer databases on service 3, one on service 4, each of
        // its contract on a server of its own.
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (21, 'db21', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (22, 'db22', 1)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (1, 1, 'c1', 21)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (2, 1, 'c2', 22)",
                 "INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_CODE) VALUES (3, 21, 1, 'mysql')",
                 "INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_CODE) VALUES (4, 22, 1, 'mysql')",
             })
            exec(sql);
        database(10, 3, "c1_shop", "c1_shop", 1);
        database(11, 3, "c1_blog", "c1_blog", 1);
        database(12, 4, "c2_shop", "c2_shop", 2);
    }

    // DB_INTERNAL and DB_STATUS are left to their column defaults; the tests count on these rows
    // being neither internal nor marked.
    void database(uint64_t id, uint64_t service, const std::string& name, const std::string& login,
                  uint64_t contract)
    {
        exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_NAME, DB_LOGIN, DB_CONTRACTID) VALUES (" + std::to_string(id) +
             ", " + std::to_string(service) + ", '" + name + "', '" + login + "', " + std::to_string(contract) + ")");
    }

    // Returns the id of the new row. A refusal arrives as an exception, so callers that expect one
    // need no return value.
    uint64_t create(uint64_t database, const std::string& login, const std::string& password = "Pw0rd pw0rd")
    {
        Objects::Database db(*conn, database, "en");
        return db.createInternalUser(*conn, login, password);
    }
    uint64_t remove(uint64_t database, const std::string& login)
    {
        Objects::Database db(*conn, database, "en");
        return db.deleteInternalUser(*conn, login);
    }

    uint64_t internalRows() { return number("SELECT COUNT(*) FROM DBS WHERE DB_INTERNAL=1"); }
};

// The new row takes service, name and contract from database 10, and only login and password from
// the call. The final count of 3 is databases 10 and 11 plus this login.
TEST_P(DatabaseLogins, TheRowCarriesItsDatabaseAndTheEncryptedPassword)
{
    // The two escapes are the UTF-8 bytes of one letter, so the round trip covers non-ASCII text.
    // A hex escape runs on through every following hex digit; it ends here only because "n" is not
    // one.
    const std::string password = "Gr\xc3\xbcn s3cret!";
    const uint64_t id = create(10, "bk_10", password);
    ASSERT_NE(id, 0u);
    const std::string row = std::to_string(id);
    EXPECT_EQ(text("SELECT DB_SERVERID FROM DBS WHERE DB_ID=" + row), "3");
    EXPECT_EQ(text("SELECT DB_NAME FROM DBS WHERE DB_ID=" + row), "c1_shop");
    EXPECT_EQ(text("SELECT DB_CONTRACTID FROM DBS WHERE DB_ID=" + row), "1");
    EXPECT_EQ(text("SELECT DB_LOGIN FROM DBS WHERE DB_ID=" + row), "bk_10");
    EXPECT_EQ(text("SELECT DB_COMMENT FROM DBS WHERE DB_ID=" + row), "QV Internal user");
    EXPECT_EQ(text("SELECT DB_INTERNAL FROM DBS WHERE DB_ID=" + row), "1");
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_ID=" + row), "0");
    const std::string stored = text("SELECT DB_PASSWORD FROM DBS WHERE DB_ID=" + row);
    EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
    EXPECT_EQ(Crypt::decrypt(stored), password);
    // The whole contract counts it until it is gone.
    EXPECT_EQ(Objects::Database::countByAccount(*conn, 1), 3u);
}

TEST_P(DatabaseLogins, BadNamesAndPasswordsWriteNothing)
{
    // Each case breaks one rule: bad logins come with a good password, and bad passwords with a
    // good login, so the message shows which check refused. The explicit length 9 keeps the NUL
    // inside the string; without it the text would end at "pass".
    struct Case {
        const char* what;
        std::string login, password, error;
    } cases[] = {
        {"empty login", "", "pw", "Invalid database login"},
        {"root", "root", "pw", "Invalid database login"},
        {"maintenance login", "debian-sys-maint", "pw", "Invalid database login"},
        {"leading dash", "-e", "pw", "Invalid database login"},
        {"single quote", "bk'1", "pw", "Invalid database login"},
        {"double quote", "bk\"1", "pw", "Invalid database login"},
        {"backtick", "bk`1", "pw", "Invalid database login"},
        {"backslash", "bk\\1", "pw", "Invalid database login"},
        {"line feed", "bk\n1", "pw", "Invalid database login"},
        {"space", "bk 1", "pw", "Invalid database login"},
        {"host part", "bk@localhost", "pw", "Invalid database login"},
        {"33 characters", std::string(33, 'b'), "pw", "Invalid database login"},
        {"empty password", "bk_1", "", "Invalid database password"},
        {"password with a line feed", "bk_1", "pass\nword", "Invalid database password"},
        {"password with a NUL", "bk_1", std::string("pass\0word", 9), "Invalid database password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            create(10, c.login, c.password);
            ADD_FAILURE() << "accepted";
        } catch (const basic_Object::InputException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Checked after every case, so a row written before the refusal is pinned to the input
        // that caused it.
        EXPECT_EQ(internalRows(), 0u);
    }
    // The longest name, and a dash inside one, are fine.
    EXPECT_NE(create(10, std::string(32, 'b')), 0u);
    EXPECT_NE(create(10, "bk-1"), 0u);
}

TEST_P(DatabaseLogins, ALoginIsUniqueOnItsServiceOnly)
{
    // Stored first on purpose: as a LIKE pattern, "bk_1" would match "bkx1", and the next call
    // would be refused.
    create(10, "bkx1");
    // Compared as it is, not as a pattern: "_" matches no other character.
    EXPECT_NE(create(10, "bk_1"), 0u);
    // All three names are in use on service 3. The second and third are asked for through the
    // sibling of the database that holds them, so a check limited to one database would miss them.
    struct Case {
        const char* what;
        uint64_t database;
        std::string login;
    } taken[] = {
        {"internal login of the same database", 10, "bk_1"},
        {"internal login of another database on the service", 11, "bkx1"},
        {"a customer database's own login", 10, "c1_blog"},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.what);
        // Two internal logins exist by now, bkx1 and bk_1, and each refused call must leave it at
        // two.
        const uint64_t before = internalRows();
        EXPECT_THROW(create(c.database, c.login), basic_Object::ObjectExistsException);
        EXPECT_EQ(internalRows(), before);
    }
    // Another service may have the same login.
    EXPECT_NE(create(12, "bk_1"), 0u);
    // This is database 10's own login on service 3, yet it is free on service 4, where database 12
    // lives.
    EXPECT_NE(create(12, "c1_shop"), 0u);
}

TEST_P(DatabaseLogins, OnlyTheDatabasesOwnInternalLoginIsMarkedForDeletion)
{
    // One login per database: two share service 3 and the third is on service 4, so a search by
    // service alone or by login alone would find a row it must not touch.
    const uint64_t mine = create(10, "bk_1");
    const uint64_t sibling = create(11, "bk_2");
    const uint64_t elsewhere = create(12, "bk_3");
    // Every case asks through database 10. The last name must be compared as a plain value; read
    // as SQL, its condition would be true for other rows.
    struct Case {
        const char* what;
        uint64_t database;
        std::string login;
    } missing[] = {
        {"login of another database on the service", 10, "bk_2"},
        {"login of a database on another service", 10, "bk_3"},
        {"the customer database's own login", 10, "c1_shop"},
        {"no such login", 10, "bk_9"},
        {"a name no login can have", 10, "bk_1' OR '1'='1"},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.what);
        try {
            remove(c.database, c.login);
            ADD_FAILURE() << "marked";
        } catch (const basic_Object::NotFoundException& e) {
            EXPECT_STREQ(e.what(), "Database user not found!");
        }
    }
    // None of the failed calls may have changed a status, neither on the logins nor on the three
    // customer databases.
    EXPECT_EQ(number("SELECT COUNT(*) FROM DBS WHERE DB_STATUS<>0"), 0u);

    // The id returned is the one create gave, and status 4 marks the row for deletion.
    EXPECT_EQ(remove(10, "bk_1"), mine);
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_ID=" + std::to_string(mine)), "4");
    for (uint64_t other : {sibling, elsewhere})
        EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_ID=" + std::to_string(other)), "0");
    // The row stays, with its password, until the agent confirms.
    EXPECT_EQ(Crypt::decrypt(text("SELECT DB_PASSWORD FROM DBS WHERE DB_ID=" + std::to_string(mine))), "Pw0rd pw0rd");
}

// An internal login row is no database of its own, and a rolled-back
// caller leaves no row.
TEST_P(DatabaseLogins, NoLoginOfALoginAndNoneAfterARollback)
{
    // The login's id is a DBS id like 10 or 11, so only its internal mark tells it apart. The
    // removal names a login that does exist, which leaves the id as the reason for the refusal.
    const uint64_t login = create(10, "bk_1");
    EXPECT_THROW(create(login, "bk_2"), basic_Object::NotFoundException);
    EXPECT_THROW(remove(login, "bk_1"), basic_Object::NotFoundException);

    // The insert has to take part in the caller's transaction: if createInternalUser committed by
    // itself, the rollback would come too late and the row would remain.
    conn->begin();
    create(11, "bk_9");
    conn->rollback();
    EXPECT_EQ(number("SELECT COUNT(*) FROM DBS WHERE DB_LOGIN='bk_9'"), 0u);
}

// The TEST_P bodies above run only through this instantiation, once for each backend.
QV_ON_BOTH_BACKENDS(DatabaseLogins);

} // namespace databaselogins_test
