// The provider files as the program reads them at every start, from
// "/etc/quintovale", with the module programs of "/usr/lib/quintovale/tls":
// the real binary runs as root in a private mount namespace whose /etc and
// /usr/lib are writable overlays holding the test's files, so that the
// host's own directories are never touched; its /etc/quintovale holds the
// test's files only, whatever provider files the host has there. A broken
// file (no JSON, a module name that is a path, a missing member) is skipped
// with its reason and the start goes on; the good file's provider is
// registered with the module, as the service user.

#include "ServiceFixture.h"
#include "FakeSystemd.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace providerstart_test {

namespace {

using namespace servicetest;
using json = nlohmann::json;

TEST_F(ServiceTest, ProviderFilesAreReadAtStartAndABrokenOneIsSkipped)
{
    fakesystemd::PrivateBus bus(tmp.path());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    const std::string conf = writeConfig();
    for (const char* d : {"etc-up/quintovale", "etc-work", "lib-up/quintovale/tls", "lib-work"})
        std::filesystem::create_directories(tmp / d);
    const std::string etc = tmp / "etc-up/quintovale";
    std::ofstream(etc + "/tls-a-broken.json") << "{\"module\": \"vevi\",";
    std::ofstream(etc + "/tls-b-path.json")
        << json{{"module", "../../../../bin/sh"}, {"providers", json::array()}}.dump();
    std::ofstream(etc + "/tls-c-noproviders.json") << R"({"module": "vevi"})";
    std::ofstream(etc + "/tls-d-good.json")
        << json{{"module", "vevi"},
                {"providers", json::array({{{"name", "Start CA"}, {"description", "Read at start"},
                                            {"logo", "s.svg"}, {"priority", 5}, {"website", ""},
                                            {"configuration", {{"directory", "https://ca.test/dir"}}}}})}}
               .dump();
    const std::string module = tmp / "lib-up/quintovale/tls/certwright.vevi";
    std::ofstream(module) << "#!/bin/sh\n/usr/bin/id -un > '" << (tmp / "db/module-user") << "'\n"
                          << "/bin/cat > '" << (tmp / "db/module-request") << "'\n"
                          << "echo '{\"success\": true, \"cache\": {\"started\": 1}}'\n";
    ASSERT_EQ(chmod(module.c_str(), 0755), 0);

    const std::string script = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (tmp / "etc-up") +
                               ",workdir=" + (tmp / "etc-work") + " /etc && mount --bind " + etc +
                               " /etc/quintovale && mount -t overlay overlay -o lowerdir=" +
                               "/usr/lib,upperdir=" + (tmp / "lib-up") + ",workdir=" + (tmp / "lib-work") +
                               " /usr/lib || exit 99; exec '" + QUINTOVALE_BIN + "' -c '" + conf + "'";
    auto start = run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
    if (start.status == 99)
        GTEST_SKIP() << "no overlay mounts here: " << start.out;
    ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");

    const std::string log = readFile(tmp / "quintovale.log");
    EXPECT_NE(log.find("/etc/quintovale/tls-a-broken.json: not a JSON document"), std::string::npos) << log;
    EXPECT_NE(log.find("/etc/quintovale/tls-b-path.json: Invalid TLS module name"), std::string::npos) << log;
    EXPECT_NE(log.find("/etc/quintovale/tls-c-noproviders.json: element 'providers' missing or invalid"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("registered new TLS provider: Start CA"), std::string::npos) << log;
    EXPECT_EQ(readFile(tmp / "db/module-user"), "nobody\n");
    EXPECT_EQ(json::parse(readFile(tmp / "db/module-request")),
              json::parse(R"({"configuration": {"directory": "https://ca.test/dir", "timeBudget": 10}})"))
        << "the registration tells the module to end before the panel's 15 s";

    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> conn(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
    auto s = conn->prepare("SELECT SP_NAME, SP_CACHE, SP_CONFIG_TS FROM SSLPROVIDERS");
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_TRUE(row);
    EXPECT_STREQ(row->string("SP_NAME"), "Start CA");
    EXPECT_STREQ(row->string("SP_CACHE"), R"({"started":1})");
    EXPECT_FALSE(row->isNull("SP_CONFIG_TS"));
    EXPECT_FALSE(s->fetchRow());
    EXPECT_TRUE(alive(pidFromFile()));
}

} // namespace

} // namespace providerstart_test
