// The FTP road through the real programs: the panel host's own agent
// reports the ProFTPD it can configure, the panel configures it once the
// service is managed, and an FTP account made through REST with an API key
// uploads with curl into its contract's web space, as the web space's user
// and locked into its home.

#include "HostFtpDbRoad.h"

#include <pwd.h>
#include <sys/stat.h>

namespace ftproad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class FtpRoad : public HostFtpDbRoad {
protected:
    void SetUp() override
    {
        HostFtpDbRoad::SetUp();
        ftpServerOfTheHost();
    }

    testsupport::RunResult curl(std::vector<std::string> args, const std::string& login, const std::string& password)
    {
        return ftp(std::move(args), login, password);
    }
    std::string url(const std::string& path) const { return ftpUrl(path); }
};

} // namespace

TEST_F(FtpRoad, AnAccountMadeThroughRestUploadsIntoItsWebSpaceAsItsUser)
{
    startPanel();
    // The provider hands the FTP service to the panel, which sends it its
    // configuration at once.
    ASSERT_NO_FATAL_FAILURE(manageHostsFtpServer());

    // A contract of the administrator's own customer with web space and
    // FTP accounts, and one account made through REST into its htdocs.
    const std::string contract = uniqueName("fr");
    json made = makeOwnWebContract(contract, {{"ftpAccounts", 3}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(contract)) << systemAccountStatus(contract) << "\n" << log();
    const std::string web = webPath(contract);
    json ftp = api("POST", "/webspace/" + contract + "/ftp",
        {{"login", "upload"}, {"password", "Upload pass: 1"}, {"baseDir", "/htdocs"}});
    ASSERT_EQ(ftp["status"], 201) << ftp.dump() << log();
    std::string login = ftp["location"].get<std::string>();
    login = login.substr(login.rfind('/') + 1);
    ASSERT_FALSE(login.empty()) << ftp.dump();

    const std::string file = svc.path("/upload.txt");
    std::ofstream(file) << "through the panel\n";
    testsupport::RunResult put;
    ASSERT_TRUE(waitFor([&] {
        put = curl({"-T", file, url("/road.txt")}, login, "Upload pass: 1");
        return put.status == 0;
    })) << put.out << proftpdLog() << query("SELECT AC_LOGIN, AC_STATUS FROM ACCOUNTS") << log();
    struct stat st {};
    ASSERT_EQ(::stat((web + "/htdocs/road.txt").c_str(), &st), 0) << web;
    const passwd* owner = ::getpwnam(contract.c_str());
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(st.st_uid, owner->pw_uid);
    EXPECT_EQ(testsupport::readFile(web + "/htdocs/road.txt"), "through the panel\n");
    EXPECT_NE(curl({"-T", file, url("/road.txt")}, login, "wrong").status, 0) << "a wrong password passed";

    // ".." does not leave the account's home: whatever the server makes of
    // the path, nothing lands above it.
    for (const char* path : {"/../escape.txt", "/../../escape.txt", "/../../../../../escape.txt"})
        curl({"--path-as-is", "--ftp-create-dirs", "-T", file, url(path)}, login, "Upload pass: 1");
    for (const std::string& above : {web + "/escape.txt", svc.path("/var/www/escape.txt"), svc.path("/escape.txt"),
             std::string("/escape.txt")})
        EXPECT_NE(::stat(above.c_str(), &st), 0) << above;
    auto listing = curl({"--path-as-is", "--list-only", url("/../../")}, login, "Upload pass: 1");
    EXPECT_EQ(listing.out.find("htdocs"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("road.txt"), std::string::npos) << listing.out;

    // The contract's own account, its password set through REST, uploads
    // into the whole web space.
    json own = api("PATCH", "/webspace/" + contract + "/ftp/" + contract, {{"password", "Own pass: 2"}});
    ASSERT_EQ(own["status"], 204) << own.dump() << log();
    ASSERT_TRUE(waitFor([&] {
        put = curl({"-T", file, url("/htdocs/own.txt")}, contract, "Own pass: 2");
        return put.status == 0;
    })) << put.out << proftpdLog() << query("SELECT AC_LOGIN, AC_STATUS FROM ACCOUNTS") << log();
    ASSERT_EQ(::stat((web + "/htdocs/own.txt").c_str(), &st), 0) << web;
    EXPECT_EQ(st.st_uid, owner->pw_uid);

    // The contract removed, neither of its logins opens FTP any more.
    json removed = api("DELETE", "/accounts/" + contract + "?confirm=true");
    ASSERT_TRUE(removed["status"] == 200 || removed["status"] == 204) << removed.dump() << log();
    // The panel forgets the contract once the agent answered its removal.
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='" + contract + "'") == "0\n";
    })) << log();
    EXPECT_EQ(::getpwnam(contract.c_str()), nullptr);
    EXPECT_NE(curl({"--list-only", url("/")}, contract, "Own pass: 2").status, 0);
    EXPECT_EQ(testsupport::readFile(svc.path("/etc/quintovale/ftpd.passwd")).find(contract + ":"), std::string::npos);

    // Offered and required TLS, and a renewed certificate, are
    // FtpConfig_test's: it starts ProFTPD with certificates of its own.
}

} // namespace ftproad_test
