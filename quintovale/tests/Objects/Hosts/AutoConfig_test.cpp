// The mail clients' auto-configuration names on both backends. Every name
// that is written or removed is journalled for the zone's primary name
// server (template 1, name server 5) as a CNAME change of its host; each
// case looks at the rows inside the caller's transaction and rolls back.

#include "CustomerFixture.h"

#include "server/Objects/Hosts/AutoConfig.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"

#include "libtessel/Util/Log.h"

#include <memory>

namespace {

// Two zones and three hosts give the cases their contrasts. Zone 20 uses DNS template 1 and so has
// name server 5 to journal for; zone 21 has D_DNSSETID 0 and no template. In zone 20 there is a
// named host and the apex, in zone 21 the host "shop".
class AutoConfigNames : public PanelDb {
protected:
    void SetUp() override
    {
        // Runs before the inserts because they and the objects below work through the connection
        // that the base fixture holds. Contract 10 refers to customer 1, which is not inserted
        // here.
        PanelDb::SetUp();
        exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_PRISRV, DT_PRINAME) VALUES (1, 5, 'ns1.provider.example')");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (10, 'web10', 1, 1)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (20, "
             "'xn--mller-kva.example', 'm\xc3\xbcller.example', 10, 1)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (21, 'plain.example', "
             "'plain.example', 10, 0)");
        // The literal is split after \xa4 because a hex escape takes all the hex digits that
        // follow it: unsplit, the "de" of "den" would become part of the escape. The "ller" in the
        // domain name above needs no split, as l is no hex digit.
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_AUTOCONFIG) VALUES (30, 20, "
             "'xn--lden-gra', 'l\xc3\xa4" "den', 1)");
        // The empty SD_HOST is the row for the zone apex.
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_AUTOCONFIG) VALUES (31, 20, '', '', "
             "1)");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_AUTOCONFIG) VALUES (32, 21, 'shop', "
             "'shop', 1)");
        // The zones are made before the hosts, whose constructors are handed the dereferenced zone
        // pointers.
        zone = std::make_unique<Objects::Domain>(*conn, 20, "en");
        plainZone = std::make_unique<Objects::Domain>(*conn, 21, "en");
        shop = std::make_unique<Objects::Subdomain>(*conn, *zone, "xn--lden-gra", "en");
        apex = std::make_unique<Objects::Subdomain>(*conn, *zone, "", "en");
        unserved = std::make_unique<Objects::Subdomain>(*conn, *plainZone, "shop", "en");
    }

    // (internal flag, CNAME target or "<none>") of a name of zone 20.
    std::pair<std::string, std::string> name(const std::string& host)
    {
        return {text("SELECT SD_INTERNAL FROM SUBDOMAINS WHERE SD_DOMAINID=20 AND SD_HOST='" + host + "'"),
                text("SELECT DD_DATA1 FROM DOMAINDATA WHERE DD_DOMAINID=20 AND DD_TYPE=5 AND DD_HOST='" + host +
                     "'")};
    }

    // A name as an earlier enable left it.
    void existing(const std::string& host, const std::string& target, int status = 2)
    {
        // Host and record are written as a pair; a case that needs one without the other inserts
        // it by hand. The IDN column gets the ASCII name too, so cases about SD_HOST_IDN can't
        // rely on this helper.
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (20, '" + host + "', '" +
             host + "', 1)");
        exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES (20, '" + host +
             "', 5, '" + target + "', " + std::to_string(status) + ")");
    }

    // Runs fn in a transaction in which it must change and journal names;
    // check sees the rows before the rollback.
    void untilTheJournal(const std::function<bool()>& fn, const std::function<void()>& check, const char* what)
    {
        // Rows inserted before this call are outside the transaction and are still there after the
        // rollback, while what fn writes is gone. A case can therefore call the helper again from
        // the same starting rows.
        conn->begin();
        // EXPECT and not ASSERT: a failed ASSERT would return here and leave the transaction open.
        EXPECT_TRUE(fn()) << what;
        check();
        // Either kind of entry will do: a CNAME change (object type 2, event 4, data type 5) or a
        // host removal (object type 1, event 5) in zone 20. One matching row is enough, so this
        // doesn't count the names changed.
        EXPECT_GT(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SRVTYPE=1 AND OL_SRVID=5 AND ((OL_OBJTYPE=2 AND "
                         "OL_EVENT=4 AND OL_DATATYPE=5) OR (OL_OBJTYPE=1 AND OL_EVENT=5 AND OL_OBJID=20))"),
                  0u)
            << what << ": a change was not journalled";
        conn->rollback();
    }

    // Members are destroyed in reverse order, so the hosts go before the zones they were built
    // with.
    std::unique_ptr<Objects::Domain> zone, plainZone;
    std::unique_ptr<Objects::Subdomain> shop, apex, unserved;
};

} // namespace

TEST_P(AutoConfigNames, EnableWritesTheInternalHostAndItsRecordAndJournalsIt)
{
    untilTheJournal([&] { return AutoConfig::enable(*conn, *shop, true, "mail.provider.example"); },
                    [&] {
                        EXPECT_EQ(name("autoconfig.xn--lden-gra"),
                                  std::make_pair(std::string("1"), std::string("mail.provider.example")));
                        // The prefix is put before both spellings of the host: the ASCII one in
                        // SD_HOST and the Unicode one in SD_HOST_IDN.
                        EXPECT_EQ(text("SELECT SD_HOST_IDN FROM SUBDOMAINS WHERE SD_HOST='autoconfig.xn--lden-gra'"),
                                  "autoconfig.l\xc3\xa4" "den");
                        EXPECT_EQ(text("SELECT DD_STATUS FROM DOMAINDATA WHERE DD_HOST='autoconfig.xn--lden-gra'"),
                                  "1");
                    },
                    "new name");
    // Zero rows after the rollback shows that enable left the commit to its caller; had it
    // committed by itself, the record would still be here.
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINDATA"), 0u);

    // At the zone apex the names stand alone.
    untilTheJournal([&] { return AutoConfig::addRR(*conn, 20, "autodiscover", "", "", "mail.provider.example"); },
                    [&] { EXPECT_EQ(name("autodiscover").second, "mail.provider.example"); }, "apex");
}

TEST_P(AutoConfigNames, WhatIsRightAlreadyOrNotServedWritesNothing)
{
    existing("autoconfig.xn--lden-gra", "mail.provider.example");
    existing("autodiscover.xn--lden-gra", "mail.provider.example");
    // Counted after the two names are in place, so the cases below are compared with a state that
    // already holds them.
    const uint64_t rows = number("SELECT COUNT(*) FROM DOMAINDATA") + number("SELECT COUNT(*) FROM SUBDOMAINS");
    struct Case {
        const char* what;
        std::function<bool()> run;
    } cases[] = {
        {"unchanged target", [&] { return AutoConfig::enable(*conn, *shop, true, "mail.provider.example"); }},
        {"auto-configuration off on the server", [&] { return AutoConfig::enable(*conn, *apex, false, "x.example"); }},
        {"zone without DNS template", [&] { return AutoConfig::enable(*conn, *unserved, true, "x.example"); }},
        {"no name to remove", [&] { return AutoConfig::disable(*conn, *apex); }},
    };
    // The cases run one after another against the same baseline, without a rollback between them;
    // a row added by one would also fail those after it.
    for (const Case& c : cases) {
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINDATA") + number("SELECT COUNT(*) FROM SUBDOMAINS"), rows)
            << c.what;
    }
    // An overwritten target leaves the row count unchanged, so the value is checked as well.
    EXPECT_EQ(name("autoconfig.xn--lden-gra").second, "mail.provider.example");
}

TEST_P(AutoConfigNames, ANewTargetReplacesTheDataAndKeepsTheStatus)
{
    // Just one of the two names exists beforehand, so a single enable has to update autoconfig and
    // insert autodiscover: 1 + 1 gives the two records counted below.
    existing("autoconfig.xn--lden-gra", "old.provider.example", 1);
    untilTheJournal([&] { return AutoConfig::enable(*conn, *shop, true, "new.provider.example"); },
                    [&] {
                        EXPECT_EQ(name("autoconfig.xn--lden-gra").second, "new.provider.example");
                        EXPECT_EQ(text("SELECT DD_STATUS FROM DOMAINDATA WHERE DD_HOST='autoconfig.xn--lden-gra'"),
                                  "1");
                        // The changed name and the new second one.
                        EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINDATA"), 2u);
                    },
                    "changed target");
}

// A host row left without its record is what the name was reserved for:
// the record is put back, not reported as published while missing.
TEST_P(AutoConfigNames, AnInternalHostWithoutItsRecordGetsIt)
{
    // Inserted by hand because existing() would add the CNAME too. SD_INTERNAL 1 marks the host as
    // the panel's own, unlike the user's host in the next case.
    exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (20, "
         "'autoconfig.xn--lden-gra', 'autoconfig.l\xc3\xa4" "den', 1)");
    untilTheJournal([&] { return AutoConfig::addRR(*conn, 20, "autoconfig", "xn--lden-gra", "l\xc3\xa4" "den",
                                                   "mail.provider.example"); },
                    [&] {
                        EXPECT_EQ(name("autoconfig.xn--lden-gra"),
                                  std::make_pair(std::string("1"), std::string("mail.provider.example")));
                        EXPECT_EQ(text("SELECT DD_STATUS FROM DOMAINDATA WHERE DD_HOST='autoconfig.xn--lden-gra'"),
                                  "1");
                        // The host row already there is used again; a second insert would make
                        // this 2.
                        EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST='autoconfig.xn--lden-gra'"),
                                  1u);
                    },
                    "missing record");
}

TEST_P(AutoConfigNames, AUsersHostOfTheNameIsLeftAlone)
{
    // SD_INTERNAL is left out and takes the column's default, read back as "0" further down. That
    // flag is what tells a user's host from one the panel may fill or remove.
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (40, 20, "
         "'autoconfig.xn--lden-gra', 'autoconfig.l\xc3\xa4" "den')");
    // Must exist before the call whose log line it is to catch.
    testsupport::CaptureChannel log(Log::DEBUG);
    // There is no CNAME in the zone at this point: the host row 40 alone is enough for the refusal
    // and for the log line naming it.
    EXPECT_FALSE(AutoConfig::addRR(*conn, 20, "autoconfig", "xn--lden-gra", "l\xc3\xa4" "den", "mail.provider.example"));
    bool said = false;
    for (const auto& [level, line] : log.got)
        said |= level == Log::INFO && line == "AutoDiscover: another CNAME RR already exists for this domain (SD_ID=40)";
    EXPECT_TRUE(said);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINDATA"), 0u);
    // The other name is still published, and the user's host never removed.
    untilTheJournal([&] { return AutoConfig::enable(*conn, *shop, true, "mail.provider.example"); },
                    [&] {
                        // enable still returns true here, since one refused name doesn't stop the
                        // other: autoconfig stays without a record and autodiscover gets its own.
                        EXPECT_EQ(name("autoconfig.xn--lden-gra"), std::make_pair(std::string("0"), std::string("<none>")));
                        EXPECT_EQ(name("autodiscover.xn--lden-gra").second, "mail.provider.example");
                    },
                    "second name");
    // Returns false as nothing was removed: the name matches, but the row isn't internal.
    EXPECT_FALSE(AutoConfig::delRR(*conn, 20, "autoconfig", "xn--lden-gra", "l\xc3\xa4" "den"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_ID=40"), 1u);
}

TEST_P(AutoConfigNames, DisableRemovesTheRecordsAndTheHostsAndJournalsEach)
{
    existing("autoconfig.xn--lden-gra", "mail.provider.example");
    existing("autodiscover.xn--lden-gra", "mail.provider.example");
    // Disabled on the mail server or not: the names go.
    untilTheJournal([&] { return AutoConfig::disable(*conn, *shop); },
                    [&] {
                        EXPECT_EQ(name("autoconfig.xn--lden-gra"),
                                  std::make_pair(std::string("<none>"), std::string("<none>")));
                        EXPECT_EQ(name("autodiscover.xn--lden-gra"),
                                  std::make_pair(std::string("<none>"), std::string("<none>")));
                        // Two names are removed, and ordering by OL_ID puts the oldest entry
                        // first, so this also fixes the order: autoconfig goes before
                        // autodiscover. The entry carries the full host name, not just the prefix.
                        EXPECT_EQ(text("SELECT OL_DATA FROM OBJECTLOG WHERE OL_EVENT=5 ORDER BY OL_ID"),
                                  "autoconfig.xn--lden-gra");
                    },
                    "removal");
}

// TEST_P only defines the cases; they run once the suite is instantiated, here for both database
// backends.
QV_ON_BOTH_BACKENDS(AutoConfigNames);
