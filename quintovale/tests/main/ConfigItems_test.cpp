// The main program's configuration vocabulary, loaded by the core reader.

#include "main/ConfigItems.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

// A false result leaves its reason in Configuration::getLastError(); loaded values are read
// through the global cfg.
bool load(const std::string& file)
{
    return Configuration::load(file, ConfigItems::mainProgram(), false);
}

} // namespace

TEST(ConfigItems, AFileWithOneKeyGivesEveryOtherDefault)
{
    testsupport::TempDir dir("qvcfg");
    const std::string file = dir / "q.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // load() reads it.
    std::ofstream(file) << "db_driver = mysql\n";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_TRUE(load(file)) << Configuration::getLastError();
    EXPECT_EQ((*cfg)["db_driver"], "mysql");
    EXPECT_EQ((*cfg)["db_name"], "/var/lib/quintovale/quintovale.db");
    EXPECT_EQ((*cfg)["http_url_prefix"], "/quintovale");
    EXPECT_EQ((*cfg)["qvcp_local_mode"], "0666");
    EXPECT_EQ((*cfg)["http_ssl_socket"], "*:8443");
    const std::string server = (*cfg)["server"];
    // 7 characters for "socket:", 1 for the NUL and 23 for the rest. A value cut off at the NUL
    // would have only 7.
    EXPECT_EQ(server.size(), 31u);
    // The NUL is added as a character, because a string built from a literal would stop there.
    // "#pid#" is still unreplaced after loading.
    EXPECT_EQ(server, std::string("socket:") + '\0' + "qvclient-internal-#pid#");
    EXPECT_EQ((*cfg)["base_path"], std::string(cwd));
}

// "http_ssl_socket" collects its values in file order and drops its default "*:8443", whereas for
// "log_level" the last line wins.
TEST(ConfigItems, RepeatedKeys)
{
    testsupport::TempDir dir("qvcfg");
    const std::string file = dir / "q.conf";
    std::ofstream(file) << "http_ssl_socket = 127.0.0.1:1\nhttp_ssl_socket = [::1]:2\n"
                           "log_level = debug\nlog_level = err\nhttp_read_timeout = 30\n";
    ASSERT_TRUE(load(file)) << Configuration::getLastError();
    EXPECT_EQ(cfg->getStringList("http_ssl_socket"), (std::list<std::string>{"127.0.0.1:1", "[::1]:2"}));
    EXPECT_EQ((*cfg)["log_level"], "err");
    EXPECT_EQ((*cfg)["http_read_timeout"], "30");
}

// One unknown key is enough to fail the load, even after a valid line, and the error has to name
// it.
TEST(ConfigItems, UnknownKeysFailTheLoad)
{
    testsupport::TempDir dir("qvcfg");
    const std::string file = dir / "q.conf";
    std::ofstream(file) << "db_driver = sqlite\nno_such_key = 1\n";
    EXPECT_FALSE(load(file));
    EXPECT_NE(Configuration::getLastError().find("no_such_key"), std::string::npos) << Configuration::getLastError();
}
