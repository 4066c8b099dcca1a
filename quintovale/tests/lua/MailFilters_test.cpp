// The mail server's virus scanner and greylisting as the system's Lua
// scripts configure them, against Debian's Postfix, Dovecot, clamd,
// clamav-milter and postgrey under a private root: mail is sent with
// Python's smtplib and read back with imaplib.

#include "MailClients.h"
#include "MailFilterDaemons.h"
#include "ModuleScript.h"
#include "RealService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace mailfilters_test {

namespace {

using namespace testsupport;

class MailFilters : public ::testing::Test {
protected:
    void SetUp() override
    {
        svc.startPostfix();
        svc.prepareDovecot();
        ports = svc.luaPorts();
    }

    std::string lua(const std::string& body)
    {
        return moduletest::runModuleScript(svc.path("/test.lua"),
            std::string("QV.quintovale.root = ") + luaText(svc.root()) + "\nQV.quintovale.ports = " + ports + "\n",
            body);
    }

    std::string smtpConfigure(const std::string& switches)
    {
        return lua("answer(QV.smtp.configure({ server = 'postfix', revision = 3, ips = { '127.0.0.1' }, "
                   "msgsize = 25, hideIp = false, spamfilter = false, dkim = false, srs = false, dane = false, "
                   "limit = false, subaddr = false, bccIn = false, bccOut = false, " +
            switches + " }))");
    }

    // Postfix and Dovecot configured with the filter switches, Dovecot up,
    // and the mailboxes of `boxes` (name, greylisting) in site.test.
    void serve(const std::string& switches, const std::vector<std::pair<std::string, bool>>& boxes)
    {
        const std::string answer = smtpConfigure(switches);
        ASSERT_EQ(answer.substr(0, 5), "true ") << answer;
        ASSERT_EQ(lua("answer(QV.popimap.configure({ server = 'dovecot', revision = 4, imapconn = -1, "
                      "pop3conn = -1 }))"),
            "true nil");
        svc.startDovecot();
        int id = 1;
        for (const auto& [name, greylist] : boxes) {
            const std::string req = "{ name = " + luaText(name) + ", domain = 'site.test', contract = 'c1', id = '" +
                std::to_string(id++) + "', mailbox = true, password = 'Secret', quota = 10, autoresponder = false, "
                "greylist = " + (greylist ? "true" : "false") + " }";
            ASSERT_EQ(lua("local req = " + req + "\nlocal ok, msg = QV.smtp.addMailbox(nil, req)\n"
                          "if ok then ok, msg = QV.popimap.addMailbox(nil, req) end\nanswer(ok, msg)"),
                "true nil");
        }
    }

    std::string send(const std::string& to, const std::string& body, const std::string& from = "someone@client.test")
    {
        return mailclients::send(svc.smtpPort(), "plain", "", "", from, to, body);
    }

    bool delivered(const std::string& user, const std::string& marker)
    {
        return RealService::eventually(
            [&] { return mailclients::imapCount(svc.imapPort(), user, "Secret", marker) == "FOUND 1"; });
    }

    RealService svc;
    mailfilters::FilterDaemons filters{svc};
    std::string ports;
};

TEST_F(MailFilters, AMailCarryingTheTestSignatureIsRefusedAndACleanOneDelivered)
{
    filters.startClamd();
    filters.startClamavMilter();
    serve("antivirus = true, greylist = false", {{"info", false}});
    const std::string refused = send("info@site.test", std::string("look: ") + mailfilters::kVirusMarker);
    EXPECT_EQ(refused.substr(0, 12), "REFUSED 550 ") << refused << readFile(svc.path("/var/log/mail.log"));
    EXPECT_EQ(send("info@site.test", "clean-mail"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "clean-mail"));
    // Only the clean one reached the mailbox.
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), "info@site.test", "Secret", "look:"), "FOUND 0");
}

TEST_F(MailFilters, AFirstDeliveryIsGreylistedOnlyForTheMailboxesThatAskAndTakenOnRetry)
{
    filters.postgrey(true);
    serve("antivirus = false, greylist = true", {{"grey", true}, {"plain", false}});
    const std::string first = send("grey@site.test", "greylisted-mail");
    EXPECT_EQ(first.substr(0, 12), "REFUSED 450 ") << first;
    EXPECT_NE(first.find("Greylisted for a test"), std::string::npos) << first;
    // postgrey's delay is its shortest here, one second (it takes 0 for
    // its default of 300): a retry after it is taken.
    EXPECT_TRUE(RealService::eventually([&] { return send("grey@site.test", "greylisted-mail") == "SENT"; }));
    EXPECT_TRUE(delivered("grey@site.test", "greylisted-mail"));
    // A mailbox without greylisting takes its first mail from the same
    // unknown sender at once.
    EXPECT_EQ(send("plain@site.test", "plain-mail", "other@client.test"), "SENT");
    EXPECT_TRUE(delivered("plain@site.test", "plain-mail"));

    // Greylisting switched off for the mailbox: a new sender is not deferred.
    ASSERT_EQ(lua("answer(QV.smtp.editMailbox(nil, { name = 'grey', domain = 'site.test', contract = 'c1', "
                  "id = '1', mailbox = true, password = 'Secret', quota = 10, autoresponder = false, "
                  "greylist = false }))"),
        "true nil");
    EXPECT_TRUE(RealService::eventually([&] { return send("grey@site.test", "after-off", "new@client.test") == "SENT"; }));
}

// A filter switched on that cannot filter fails the configuration with the
// reason, and the configuration before it goes on serving unchanged.
TEST_F(MailFilters, AFilterSwitchedOnWithoutItsDaemonFailsAndTheLastConfigurationServes)
{
    serve("antivirus = false, greylist = false", {{"info", false}});
    const std::string mainCf = readFile(svc.path("/etc/postfix/main.cf"));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* switches;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"clamav-milter without a configuration", [] {}, "antivirus = true, greylist = false",
            "names no MilterSocket"},
        {"clamav-milter that quarantines", [&] {
             filters.clamavConfiguredNotRunning();
             std::ofstream(svc.path("/etc/clamav/clamav-milter.conf"), std::ios::app) << "OnInfected Quarantine\n";
         }, "antivirus = true, greylist = false", "set OnInfected Reject"},
        {"clamav-milter configured, not running", [&] { filters.clamavConfiguredNotRunning(); },
            "antivirus = true, greylist = false", "clamav-milter does not answer at inet:127.0.0.1:"},
        {"clamav-milter on a socket outside the queue", [&] {
             std::ofstream(svc.path("/etc/clamav/clamav-milter.conf"), std::ios::trunc)
                 << "MilterSocket /run/clamav/clamav-milter.ctl\nOnInfected Reject\n";
         }, "antivirus = true, greylist = false", "where its chrooted daemons cannot reach it"},
        {"postgrey configured, not running", [&] { filters.postgrey(false); },
            "antivirus = false, greylist = true", "postgrey does not answer at inet:127.0.0.1:"},
    };
    for (const auto& c : cases) {
        c.arrange();
        const std::string answer = smtpConfigure(c.switches);
        EXPECT_EQ(answer.substr(0, 6), "false ") << c.what << ": " << answer;
        EXPECT_NE(answer.find(c.says), std::string::npos) << c.what << ": " << answer;
        EXPECT_EQ(readFile(svc.path("/etc/postfix/main.cf")), mainCf) << c.what;
    }
    EXPECT_EQ(send("info@site.test", "still-served"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "still-served"));
}

// The agent's report names the filters' versions as the programs print them
// and their units for the panel's service list.
TEST_F(MailFilters, TheReportNamesTheInstalledFiltersVersions)
{
    auto version = [](const std::vector<std::string>& argv, const std::string& prefix) {
        const std::string out = run(argv).out;
        const size_t at = out.find(prefix);
        if (at == std::string::npos)
            return std::string("none");
        const std::string rest = out.substr(at + prefix.size());
        return rest.substr(0, rest.find_first_of(" /\n"));
    };
    const std::string clamav = version({"/usr/sbin/clamd", "-V"}, "ClamAV ");
    const std::string postgrey = version({"/usr/sbin/postgrey", "--version"}, "postgrey ");
    ASSERT_NE(clamav, "none");
    ASSERT_NE(postgrey, "none");
    EXPECT_EQ(lua("local d = QV.smtp.detect()[1]\nanswer(true, d.clamav .. ' ' .. d.postgrey .. ' ' .. "
                  "d.units.clamav .. ' ' .. d.units['clamav-milter'] .. ' ' .. d.units.postgrey)"),
        "true " + clamav + " " + postgrey + " clamav-daemon.service clamav-milter.service postgrey.service");
}

} // namespace

} // namespace mailfilters_test
