// The journal reader against journal files that systemd-journal-remote
// wrote, read where the system reads its journal: in a private mount
// namespace, so the host's journal is neither read nor touched.

#include "agent/platform/Journald.h"

#include "libtessel/Util/DateTimeZone.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>

using nlohmann::json;

namespace {

const char* const kJournalRemote = "/lib/systemd/systemd-journal-remote";

// One entry of the journal export format.
std::string entry(uint64_t realtimeUsec, const std::string& fields)
{
    static uint64_t monotonic = 1000;
    monotonic += 1000;
    return "__REALTIME_TIMESTAMP=" + std::to_string(realtimeUsec) + "\n__MONOTONIC_TIMESTAMP=" +
        std::to_string(monotonic) + "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n" + fields + "\n\n";
}

// A field of the export format's binary form, for a value that is no text.
std::string binaryField(const std::string& name, const std::string& value)
{
    std::string out = name + "\n";
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return out + value;
}

// Runs body in a child whose journal directories hold only the entries of
// `exported`; body's JSON result, or {"skip": text}.
template <typename Body>
json withJournal(const std::string& exported, Body body)
{
    testsupport::TempDir tmp;
    const std::string input = tmp.path() + "/in.export";
    std::ofstream(input) << exported;
    auto r = testsupport::inPrivateMounts([&](auto report) {
        for (const char* dir : {"/run/log", "/var/log/journal"}) {
            struct stat st{};
            if (::stat(dir, &st) == 0 && ::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
                report(std::string("SKIP tmpfs on ") + dir + ": " + strerror(errno));
        }
        const std::string dir = "/run/log/journal/0123456789abcdef0123456789abcdef";
        testsupport::run({"mkdir", "-p", dir});
        auto w = testsupport::run({kJournalRemote, "-o", dir + "/test.journal", input});
        if (w.status != 0)
            report("SKIP systemd-journal-remote: " + w.out);
        try {
            report(body().dump());
        } catch (const std::exception& e) {
            report(json{{"error", e.what()}}.dump());
        }
    });
    if (r.text.rfind("SKIP ", 0) == 0)
        return json{{"skip", r.text}};
    return json::parse(r.text, nullptr, false);
}

TEST(Journald, LastLinesOfAUnit)
{
    if (::access(kJournalRemote, X_OK) != 0)
        GTEST_SKIP() << "no systemd-journal-remote";
    // 2024-01-01 12:00:05 UTC and the seconds after it.
    const uint64_t t0 = 1704110405ull * 1000000;
    std::string exported = entry(t0, "_SYSTEMD_UNIT=demo.service\nMESSAGE=written by the unit") +
        entry(t0 + 1000000, "_SYSTEMD_UNIT=other.service\nMESSAGE=another unit") +
        entry(t0 + 2000000, "UNIT=demo.service\n_PID=1\n_UID=0\n_SYSTEMD_UNIT=init.scope\nMESSAGE=about the unit") +
        // What a tenant's shell or PHP writes with logger --journald: the
        // unit's name in the field any client may set.
        entry(t0 + 2500000, "UNIT=demo.service\n_SYSTEMD_UNIT=user@1000.service\n_UID=1000\n_PID=4242\n"
                            "MESSAGE=forged by a tenant") +
        entry(t0 + 2600000, "UNIT=demo.service\n_PID=1\n_UID=1000\nMESSAGE=a tenant's own init") +
        entry(t0 + 3000000, "_SYSTEMD_UNIT=demo.service\nMESSAGE=third \xc3\xa9 line") +
        entry(t0 + 4000000, "_SYSTEMD_UNIT=demo.service\n" + binaryField("MESSAGE", "bad \xff\xc3 end \xe2\x82")) +
        entry(t0 + 5000000, "_SYSTEMD_UNIT=demo.service\nPRIORITY=6");
    json got = withJournal(exported, [] {
        Journald::init();
        const DateTimeZone berlin("Europe/Berlin"), utc("UTC");
        json out = {
            {"all", Journald::getLastLines("demo.service", 10, utc)},
            {"two", Journald::getLastLines("demo.service", 2, utc)},
            {"none", Journald::getLastLines("demo.service", 0, utc)},
            {"unknown", Journald::getLastLines("nothing.service", 5, utc)},
            {"zone", Journald::getLastLines("demo.service", 1, berlin)},
        };
        Journald::cleanup();
        std::string error;
        try {
            Journald::getLastLines("demo.service", 1, utc);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        out["afterCleanup"] = error;
        return out;
    });
    if (got.contains("skip"))
        GTEST_SKIP() << got["skip"];
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["all"], json({"2024-01-01 12:00:05 written by the unit", "2024-01-01 12:00:07 about the unit",
                              "2024-01-01 12:00:08 third \xc3\xa9 line",
                              "2024-01-01 12:00:09 bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd\xef\xbf\xbd",
                              "2024-01-01 12:00:10 "}));
    EXPECT_EQ(got["two"], json({"2024-01-01 12:00:09 bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd\xef\xbf\xbd",
                              "2024-01-01 12:00:10 "}));
    EXPECT_EQ(got["none"], json::array());
    EXPECT_EQ(got["unknown"], json::array());
    EXPECT_EQ(got["zone"], json({"2024-01-01 13:00:10 "}));
    EXPECT_EQ(got["afterCleanup"], "Journald lib not initialized -> call Journald::init() first");
}

// A host where no journald writes (the journal directories hold no file)
// says so, instead of answering that the unit wrote nothing.
TEST(Journald, AHostWithoutJournalFilesSaysSo)
{
    if (::access(kJournalRemote, X_OK) != 0)
        GTEST_SKIP() << "no systemd-journal-remote";
    testsupport::TempDir tmp;
    auto r = testsupport::inPrivateMounts([&](auto report) {
        for (const char* dir : {"/run/log", "/var/log/journal"}) {
            struct stat st{};
            if (::stat(dir, &st) == 0 && ::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
                report(std::string("SKIP tmpfs on ") + dir + ": " + strerror(errno));
        }
        Journald::init();
        try {
            Journald::getLastLines("demo.service", 5, DateTimeZone::utcTz);
            report("no exception");
        } catch (const Journald::NoJournal& e) {
            report(std::string("NoJournal: ") + e.what());
        } catch (const std::exception& e) {
            report(std::string("other: ") + e.what());
        }
        Journald::cleanup();
    });
    if (r.text.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << r.text;
    EXPECT_EQ(r.text, "NoJournal: no systemd journal on this host");
}

} // namespace
