// How the agent writes networks, names and secrets into the account
// statements of a MySQL/MariaDB server; what these texts do on a real
// server is shown by the database agent tests (DatabaseAgent_test beside this file).

#include "agent/handlers/db/MySQLNetwork.h"
#include "common/MySqlText.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace databasetext_test {

TEST(MySQLNetwork, HostPartOfAnAccount)
{
    struct Row {
        const char* network;
        const char* host;
    };
    const Row rows[] = {
        {"192.168.10.7/24", "192.168.10.0/255.255.255.0"},
        {"10.0.0.0/8", "10.0.0.0/255.0.0.0"},
        {"172.16.5.4/16", "172.16.0.0/255.255.0.0"},
        // The server's netmask form covers whole octets only: any other
        // prefix is the single network address.
        {"10.1.2.0/23", "10.1.2.0"},
        {"10.1.2.17/28", "10.1.2.16"},
        {"198.51.100.7/32", "198.51.100.7"},
        {"198.51.100.7", "198.51.100.7"},
        {"2001:db8::/32", "2001:db8::%"},
        {"2001:db8:1:2::/64", "2001:db8:1:2::%"},
        {"2001:db8:0:0:1::/80", "2001:db8:0:0:1::%"},
        // The trailing zero groups go even where the compression is elsewhere.
        {"2001:0:0:0:1:2::/112", "2001::1:2:%"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:db8::1/128", "2001:db8::1"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(MySQLNetwork(r.network).mysqlHost(), r.host) << r.network;
    EXPECT_EQ(MySQLNetwork("2001:db8::/32").v4host(), "");
    // No host name ever becomes an account host.
    for (const char* bad : {"localhost", "db.example.org", "10.1.2.3/33", "10.1.2.3/", "", "10.1.2.3\n%"})
        EXPECT_THROW(MySQLNetwork{bad}, std::runtime_error) << bad;
}

TEST(MySqlText, QuotingKeepsEveryCharacterInsideItsLiteral)
{
    struct Row {
        const char* what;
        std::string text;
        std::string literal;
        std::string identifier;
        std::string pattern;
    };
    const Row rows[] = {
        {"plain", "shop", "'shop'", "`shop`", "`shop`"},
        {"single quote", "o'neil", "'o\\'neil'", "`o'neil`", "`o\\'neil`"},
        {"quote then closing", "x'; DROP USER root; --", "'x\\'; DROP USER root; --'",
            "`x'; DROP USER root; --`", "`x\\'; DROP USER root; --`"},
        {"backslash before quote", "a\\'b", "'a\\\\\\'b'", "`a\\'b`", "`a\\\\\\'b`"},
        {"backtick", "a`b", "'a`b'", "`a``b`", "`a``b`"},
        {"wildcards", "a_b%", "'a_b%'", "`a_b%`", "`a\\_b\\%`"},
        {"double quote", "a\"b", "'a\"b'", "`a\"b`", "`a\"b`"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(mysqltext::literal(r.text), r.literal) << r.what;
        EXPECT_EQ(mysqltext::identifier(r.text), r.identifier) << r.what;
        EXPECT_EQ(mysqltext::databasePattern(r.text), r.pattern) << r.what;
    }
    EXPECT_EQ(mysqltext::account("o'neil", "10.0.0.0/255.0.0.0"), "'o\\'neil'@'10.0.0.0/255.0.0.0'");
}

TEST(MySqlText, NamesThatWouldLeaveTheirPlaceAreRefused)
{
    for (const std::string& bad : {std::string(), std::string("-p"), std::string("--all-databases"),
             std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_THROW(mysqltext::checkName("login", bad), std::runtime_error) << bad;
    for (const char* good : {"shop", "a-b", "o'neil", "a`b", "x%"})
        EXPECT_NO_THROW(mysqltext::checkName("login", good)) << good;
    EXPECT_NO_THROW(mysqltext::checkSecret("password", ""));
    EXPECT_NO_THROW(mysqltext::checkSecret("password", "-'\"\\`%_"));
    EXPECT_THROW(mysqltext::checkSecret("password", "a\nb"), std::runtime_error);
    EXPECT_THROW(mysqltext::checkSecret("password", std::string("a\0b", 3)), std::runtime_error);

    for (const char* schema : {"mysql", "MySQL", "information_schema", "performance_schema", "sys"})
        EXPECT_TRUE(mysqltext::isSystemSchema(schema)) << schema;
    EXPECT_FALSE(mysqltext::isSystemSchema("mysql_shop"));
    for (const char* login : {"root", "ROOT", "mariadb.sys", "mysql.session", "debian-sys-maint"})
        EXPECT_TRUE(mysqltext::isSystemLogin(login)) << login;
    EXPECT_FALSE(mysqltext::isSystemLogin("rooter"));
}

} // namespace databasetext_test
