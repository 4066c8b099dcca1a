// The mail server's virus scanner and greylisting as the system's Lua
// scripts configure them, against Debian's Postfix, Dovecot, clamd,
// clamav-milter and postgrey under a private root: mail is sent with
// Python's smtplib and read back with imaplib.

#include "MailClients.h"
#include "lua/MailFilterDaemons.h"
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

// Fixture that gives each test its own RealService, with Postfix started and Dovecot only
// prepared. A test first starts the filter daemons it needs, then calls serve(), which configures
// both servers and creates the mailboxes, and then sends mail and looks for it over IMAP. The
// daemons come first because configuring a filter whose daemon does not answer fails.
class MailFilters : public ::testing::Test {
protected:
    void SetUp() override
    {
        svc.startPostfix();
        svc.prepareDovecot();
        // The ports are kept as Lua source, taken once both servers are set up, and lua() pastes
        // them unquoted into every script.
        ports = svc.luaPorts();
    }

    // Runs `body` after two lines that point the module at this test's root and ports. The result
    // is the text the script's answer() gives, its values separated by a space, so a plain success
    // reads "true nil".
    std::string lua(const std::string& body)
    {
        return moduletest::runModuleScript(svc.path("/test.lua"),
            std::string("QV.quintovale.root = ") + luaText(svc.root()) + "\nQV.quintovale.ports = " + ports + "\n",
            body);
    }

    // `switches` is pasted as bare Lua fields at the end of the table, so it carries no braces of
    // its own. A switch left out is nil for the module, as spamfilter is in the first case of the
    // failure test.
    std::string smtpConfigure(const std::string& switches)
    {
        return lua("answer(QV.smtp.configure({ server = 'postfix', revision = 3, ips = { '127.0.0.1' }, "
                   "msgsize = 25, hideIp = false, dkim = false, srs = false, dane = false, "
                   "limit = false, subaddr = false, bccIn = false, bccOut = false, " +
            switches + " }))");
    }

    // Postfix and Dovecot configured with the filter switches, Dovecot up,
    // and the mailboxes of `boxes` (name, its further fields) in site.test.
    void serve(const std::string& switches, const std::vector<std::pair<std::string, std::string>>& boxes)
    {
        const std::string answer = smtpConfigure(switches);
        // Only the first five characters are compared, so a successful configure may return
        // anything as its second value. The ASSERT macros need a function that returns void, which
        // is why serve() hands nothing back.
        ASSERT_EQ(answer.substr(0, 5), "true ") << answer;
        ASSERT_EQ(lua("answer(QV.popimap.configure({ server = 'dovecot', revision = 4, imapconn = -1, "
                      "pop3conn = -1 }))"),
            "true nil");
        // Dovecot starts only after popimap.configure has succeeded, and the mailboxes are added
        // once it is up.
        svc.startDovecot();
        // Ids follow the order of `boxes` from 1. Tests that later edit or delete a mailbox rely
        // on this: the first one listed is id '1'.
        int id = 1;
        for (const auto& [name, fields] : boxes)
            ASSERT_EQ(addMailbox(name, std::to_string(id++), fields), "true nil");
    }

    // Adds the mailbox on the SMTP side first and on the IMAP side only if that succeeded, so a
    // refusal by QV.smtp is answered with its own message and QV.popimap is not called. `fields`
    // is raw Lua, while `name` is quoted.
    std::string addMailbox(const std::string& name, const std::string& id, const std::string& fields)
    {
        const std::string req = "{ name = " + luaText(name) + ", domain = 'site.test', contract = 'c1', id = '" + id +
            "', mailbox = true, password = 'Secret', quota = 10, autoresponder = false, " + fields + " }";
        return lua("local req = " + req + "\nlocal ok, msg = QV.smtp.addMailbox(nil, req)\n"
                   "if ok then ok, msg = QV.popimap.addMailbox(nil, req) end\nanswer(ok, msg)");
    }

    // Looks once and does not wait. Call delivered() for the mail first, or a count may be taken
    // before it has arrived.
    std::string count(const std::string& user, const std::string& marker)
    {
        return mailclients::imapCount(svc.imapPort(), user, "Secret", marker);
    }

    // Returns the client's text: "SENT" when the mail was taken, or "REFUSED " followed by the
    // reply code and its message.
    std::string send(const std::string& to, const std::string& body, const std::string& from = "someone@client.test")
    {
        return mailclients::send(svc.smtpPort(), "plain", "", "", from, to, body);
    }

    // Polls, because a mail accepted over SMTP reaches the mailbox some time later. It wants
    // exactly one match, so a marker must be unique within its mailbox: a second mail with the
    // same text would give "FOUND 2".
    bool delivered(const std::string& user, const std::string& marker)
    {
        return RealService::eventually(
            [&] { return mailclients::imapCount(svc.imapPort(), user, "Secret", marker) == "FOUND 1"; });
    }

    // Declared before `filters`, which keeps a reference to it: members are built in this order
    // and destroyed in reverse, so the service outlives its user.
    RealService svc;
    mailfilters::FilterDaemons filters{svc};
    std::string ports;
};

TEST_F(MailFilters, AMailCarryingTheTestSignatureIsRefusedAndACleanOneDelivered)
{
    // clamd goes first: startClamd() creates the directories that the milter's configuration, pid
    // file and temporary files go into, and the socket the milter asks.
    filters.startClamd();
    filters.startClamavMilter();
    serve("antivirus = true, greylist = false, spamfilter = false", {{"info", "greylist = false"}});
    const std::string refused = send("info@site.test", std::string("look: ") + mailfilters::kVirusMarker);
    // Twelve characters cover "REFUSED " and "550 ", the permanent refusal. The mail log is added
    // to the message if this fails.
    EXPECT_EQ(refused.substr(0, 12), "REFUSED 550 ") << refused << readFile(svc.path("/var/log/mail.log"));
    EXPECT_EQ(send("info@site.test", "clean-mail"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "clean-mail"));
    // Only the clean one reached the mailbox.
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), "info@site.test", "Secret", "look:"), "FOUND 0");
}

TEST_F(MailFilters, AFirstDeliveryIsGreylistedOnlyForTheMailboxesThatAskAndTakenOnRetry)
{
    filters.postgrey(true);
    serve("antivirus = false, greylist = true, spamfilter = false", {{"grey", "greylist = true"}, {"plain", "greylist = false"}});
    const std::string first = send("grey@site.test", "greylisted-mail");
    // 450 is a temporary refusal, which tells the sender to try again, unlike the 550 given for a
    // virus or spam.
    EXPECT_EQ(first.substr(0, 12), "REFUSED 450 ") << first;
    // This text is the --greylist-text given to postgrey on its command line, so finding it shows
    // that postgrey caused the deferral and not some other temporary error.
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
    serve("antivirus = false, greylist = false, spamfilter = false", {{"info", "greylist = false"}});
    // Compared in full after each case: a failed configure must leave this file exactly as it was.
    const std::string mainCf = readFile(svc.path("/etc/postfix/main.cf"));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* switches;
        const char* says;
    };
    // The cases share one root and nothing is reset between them, so their order matters. The
    // first needs clamav-milter.conf not to exist yet, and "spamd not running" must precede
    // startSpamd(), which writes an /etc/default/spamd with another port than the 783 expected
    // here.
    const std::vector<Case> cases = {
        {"clamav-milter without a configuration", [] {}, "antivirus = true, greylist = false",
            "names no MilterSocket"},
        {"clamav-milter that quarantines", [&] {
             // The file written by the helper already says OnInfected Reject. The line appended
             // here wins, because the last of a repeated key counts.
             filters.clamavConfiguredNotRunning();
             std::ofstream(svc.path("/etc/clamav/clamav-milter.conf"), std::ios::app) << "OnInfected Quarantine\n";
         }, "antivirus = true, greylist = false, spamfilter = false", "set OnInfected Reject"},
        {"clamav-milter configured, not running", [&] { filters.clamavConfiguredNotRunning(); },
            "antivirus = true, greylist = false, spamfilter = false", "clamav-milter does not answer at inet:127.0.0.1:"},
        {"clamav-milter on a socket outside the queue", [&] {
             // Replaces the whole file, so the inet socket of the case before is gone and only the
             // path outside Postfix's queue remains.
             std::ofstream(svc.path("/etc/clamav/clamav-milter.conf"), std::ios::trunc)
                 << "MilterSocket /run/clamav/clamav-milter.ctl\nOnInfected Reject\n";
         }, "antivirus = true, greylist = false, spamfilter = false", "where its chrooted daemons cannot reach it"},
        {"postgrey configured, not running", [&] { filters.postgrey(false); },
            "antivirus = false, greylist = true, spamfilter = false", "postgrey does not answer at inet:127.0.0.1:"},
        {"spamd not running", [] {}, "antivirus = false, greylist = false, spamfilter = true",
            "spamd does not answer at inet:127.0.0.1:783"},
        // Last: spamd answering, only its milter missing.
        {"qvsam not running", [&] { filters.startSpamd(); }, "antivirus = false, greylist = false, spamfilter = true",
            "qvsam (the spam filter's milter) does not answer at unix:"},
    };
    for (const auto& c : cases) {
        c.arrange();
        const std::string answer = smtpConfigure(c.switches);
        EXPECT_EQ(answer.substr(0, 6), "false ") << c.what << ": " << answer;
        EXPECT_NE(answer.find(c.says), std::string::npos) << c.what << ": " << answer;
        EXPECT_EQ(readFile(svc.path("/etc/postfix/main.cf")), mainCf) << c.what;
    }
    // After seven failed configurations the first one must still take and deliver mail.
    EXPECT_EQ(send("info@site.test", "still-served"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "still-served"));
}

// SpamAssassin's public test text, which scores about 1000 points by itself. That lies between the
// levels 5 and 5000 of one mailbox below and far above the reject level 10 of another.
const char* const kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// The subject prefix with the signs SpamAssassin's and Postfix's files
// would read as a comment or an expansion: it reaches the header as text.
const char* const kPrefix = "[SPAM #1 100%]";

TEST_F(MailFilters, GtubeIsMarkedAtTheWarnLevelRefusedAtTheRejectLevelAndTheListsDecideFirst)
{
    // spamd must be started before qvsam, whose command line carries the port that startSpamd()
    // picks. Both must answer before serve() switches the filter on.
    filters.startSpamd();
    filters.startQvsam(QVSAM_BIN);
    const std::string lists = "whitelist = { 'friend@trusted.test', '*.partner.test' }, blacklist = { '*@foe.test' }";
    serve("antivirus = false, greylist = false, spamfilter = true",
        {{"marked", "greylist = false, spamfilter = { warn = 5, reject = 5000, subjprefix = " + luaText(kPrefix) +
                        ", " + lists + " }"},
         {"refusing", "greylist = false, spamfilter = { warn = 5, reject = 10, subjprefix = '', " + lists + " }"},
         {"unfiltered", "greylist = false"}});
    const std::string log = svc.path("/var/log/qvsam.log");

    EXPECT_EQ(send("marked@site.test", std::string("spam-one ") + kGtube), "SENT") << readFile(log);
    EXPECT_TRUE(delivered("marked@site.test", "spam-one"));
    EXPECT_EQ(count("marked@site.test", std::string("Subject: ") + kPrefix + " qv test"), "FOUND 1");
    EXPECT_EQ(count("marked@site.test", "X-Spam-Flag: YES"), "FOUND 1");
    // Matches the start of the number only. With a warn level of 5, a score that is "Yes" and
    // begins with 1 is at least 10, as GTUBE's is.
    EXPECT_EQ(count("marked@site.test", "X-Spam-Status: Yes, score=1"), "FOUND 1");

    const std::string refused = send("refusing@site.test", std::string("spam-two ") + kGtube);
    EXPECT_EQ(refused.substr(0, 12), "REFUSED 550 ") << refused;
    EXPECT_NE(refused.find("spam"), std::string::npos) << refused;

    struct Case {
        const char* what;
        const char* from;
        const char* body;
        const char* to;
        bool taken;
    };
    // Each list is tried against the score: allowed senders get GTUBE through a reject level of
    // 10, and a blocked one is refused with clean text. '*.partner.test' has to match the
    // subdomain mail.partner.test.
    const std::vector<Case> cases = {
        {"clean mail", "someone@client.test", "clean-ham", "refusing@site.test", true},
        {"spam from an allowed address", "friend@trusted.test", "allowed-spam", "refusing@site.test", true},
        {"spam from an allowed domain", "x@mail.partner.test", "allowed-domain-spam", "refusing@site.test", true},
        {"clean mail from a blocked domain", "anyone@foe.test", "blocked-ham", "refusing@site.test", false},
        {"spam for a mailbox without the filter", "someone@client.test", "unfiltered-spam", "unfiltered@site.test",
            true},
    };
    for (const auto& c : cases) {
        // The marker decides the content: a body with "spam" in its name gets GTUBE appended, one
        // with "ham" does not. A new case must be named accordingly.
        const bool spam = std::string(c.body).find("spam") != std::string::npos;
        const std::string body = std::string(c.body) + " " + (spam ? kGtube : "");
        const std::string got = send(c.to, body, c.from);
        EXPECT_EQ(got.substr(0, 4) == "SENT", c.taken) << c.what << ": " << got;
        if (c.taken) {
            EXPECT_TRUE(delivered(c.to, c.body)) << c.what;
        }
    }
    EXPECT_EQ(count("refusing@site.test", "X-Spam-Flag"), "FOUND 0");
    EXPECT_EQ(count("unfiltered@site.test", "X-Spam-"), "FOUND 0");
    // Three mails were taken for this mailbox, but only "clean-ham" may carry a score line. The
    // two from allowed senders have none, which shows that the list decided and not the score.
    EXPECT_EQ(count("refusing@site.test", "X-Spam-Status: No, score="), "FOUND 1");
}

// Every value of a mailbox's spam filter reaches qvsam's file as data: one
// that could add a line, a field or a list entry of its own is refused and
// the file stays as it was; the signs that mean nothing there are kept.
TEST_F(MailFilters, HostileSpamFilterValuesAreRefusedAndHarmlessOnesKeptAsText)
{
    // The server-wide switch is off, so neither spamd nor qvsam is needed, yet the mailbox's
    // values are still written to the file.
    serve("antivirus = false, greylist = false, spamfilter = false",
        {{"info", "greylist = false, spamfilter = { warn = 5, reject = 10, subjprefix = '[S]' }"}});
    const std::string file = svc.path("/etc/postfix/quintovale/spamfilter");
    const std::string before = readFile(file);
    // Fields are separated by tabs: address, warn and reject level with two decimals, the prefix
    // in hex, the allow list and the deny list. "[S]" becomes 5b 53 5d, and the two empty lists
    // leave only their tabs.
    ASSERT_NE(before.find("info@site.test\t5.00\t10.00\t5b535d\t\t\n"), std::string::npos) << before;
    struct Case {
        const char* what;
        std::string spam;
    };
    // The doubled backslashes leave an escape in the Lua source, so it is Lua that turns it into a
    // real line feed, tab or carriage return inside the value.
    const std::vector<Case> refused = {
        {"line feed in an allow entry", "whitelist = { 'a@b.test\\nevil@site.test\\t1\\t1' }"},
        {"space in a deny entry", "blacklist = { 'a@b.test c@d.test' }"},
        {"comment sign in an entry", "whitelist = { 'a#b@c.test' }"},
        {"list separator in an entry", "whitelist = { 'a@b.test,*@*' }"},
        {"tab in an entry", "blacklist = { 'a@b.test\\tx' }"},
        {"line feed in the prefix", "subjprefix = 'x\\nBcc: a@b.test'"},
        {"carriage return in the prefix", "subjprefix = 'x\\rBcc: a@b.test'"},
        {"zero warn level", "warn = 0"},
        {"warn level the panel would store as 0", "warn = 0.004"},
        {"reject level past a million", "reject = 1000000.01"},
        {"level not a number", "reject = 'x'"},
        {"not a list", "whitelist = 'a@b.test'"},
    };
    for (const auto& c : refused) {
        // Adds the same mailbox with the same id again, so an accepted value would change its
        // existing line.
        const std::string got = addMailbox("info", "1", "greylist = false, spamfilter = { warn = 5, reject = 10, " +
            c.spam + " }");
        EXPECT_EQ(got.substr(0, 6), "false ") << c.what << ": " << got;
        EXPECT_EQ(readFile(file), before) << c.what;
    }
    // The panel's bounds are taken.
    ASSERT_EQ(addMailbox("info", "1", "greylist = false, spamfilter = { warn = 0.01, reject = 1000000 }"), "true nil");
    // Without a prefix or lists the last three fields are empty. Together with the refused 0.004
    // and 1000000.01, this pins both ends of the range.
    EXPECT_NE(readFile(file).find("info@site.test\t0.01\t1000000.00\t\t\t\n"), std::string::npos) << readFile(file);
    ASSERT_EQ(addMailbox("info", "1", "greylist = false, spamfilter = { warn = 5.5, reject = 12, subjprefix = "
        "'# 100% $x', whitelist = { 'a%b&c=d~e@x.test' }, blacklist = { '*@Y.TEST', '*.z.test' } }"), "true nil");
    // The prefix "# 100% $x" is 23 20 31 30 30 25 20 24 78 in hex, so none of its signs appear in
    // the file. The deny entries are joined by a comma, and '*@Y.TEST' is stored in lower case.
    const std::string line = "info@site.test\t5.50\t12.00\t" "23203130302520247" "8\ta%b&c=d~e@x.test\t*@y.test,*.z.test\n";
    EXPECT_NE(readFile(file).find(line), std::string::npos) << readFile(file);
    // The mailbox gone, its line goes with it.
    ASSERT_EQ(lua("answer(QV.smtp.deleteMailbox(nil, { name = 'info', domain = 'site.test', contract = 'c1', "
                  "id = '1' }))"), "true nil");
    EXPECT_EQ(readFile(file).find("info@site.test"), std::string::npos) << readFile(file);
}

// The agent's report names the filters' versions as the programs print them
// and their units for the panel's service list.
TEST_F(MailFilters, TheReportNamesTheInstalledFiltersVersions)
{
    // Returns what follows `prefix` up to a space, slash or line end: "ClamAV 1.2.3/456" gives
    // "1.2.3". Without the prefix it gives "none", which the assertions below reject, so a program
    // that did not run is not compared as a version.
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
    const std::string spamd = version({"/usr/sbin/spamd", "--version"}, "SpamAssassin Server version ");
    ASSERT_NE(spamd, "none");
    // Joining with `..` raises an error in Lua on a nil value, so a version or unit absent from
    // the report fails the test.
    EXPECT_EQ(lua("local d = QV.smtp.detect()[1]\nanswer(true, d.clamav .. ' ' .. d.postgrey .. ' ' .. "
                  "d.spamassassin .. ' ' .. d.units.clamav .. ' ' .. d.units['clamav-milter'] .. ' ' .. "
                  "d.units.postgrey .. ' ' .. d.units.spamassassin .. ' ' .. d.units.qvsam)"),
        "true " + clamav + " " + postgrey + " " + spamd +
            " clamav-daemon.service clamav-milter.service postgrey.service spamd.service qvsam.service");
}

} // namespace

} // namespace mailfilters_test
