/*
 * Checks the table of library versions, the program's own version and its commit hash against
 * independent sources: the libraries' header macros and runtime functions, and git. Entries are
 * compared as whole texts of the form "built (runtime: running)", except libdb and libev, which
 * carry a single version. The PCRE text comes from a helper, because that library writes it into a
 * caller's buffer.
 */
#include "libtessel/Util/Versions.h"
#include "StdRegex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <curl/curl.h>
#include <ev.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <sqlite3.h>
#include <string>
#include <vector>
#include <zlib.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

using libtessel::Versions;

namespace {

// Asks PCRE2 twice: with a null buffer the call returns the needed length including the final
// zero, with a buffer it fills it. The zero is then cut off, as it would otherwise count in
// comparisons.
std::string pcreRaw()
{
    std::string text(pcre2_config(PCRE2_CONFIG_VERSION, nullptr), '\0');
    pcre2_config(PCRE2_CONFIG_VERSION, text.data());
    text.resize(text.find('\0'));
    return text;
}

} // namespace

TEST(Versions, TableKeysAndOrder)
{
    auto table = Versions::getLibVersions();
    std::vector<std::string> keys;
    for (const auto& [k, v] : table)
        keys.push_back(k);
    // In byte order upper-case letters come before lower-case ones, which puts "cURL" after
    // "SQLite".
    EXPECT_EQ(keys, (std::vector<std::string>{"OpenSSL", "PCRE", "SQLite", "cURL", "libdb", "libev", "zlib"}));
}

TEST(Versions, BuildAndRuntimeTexts)
{
    auto table = Versions::getLibVersions();
    const std::string raw = pcreRaw();
    struct Row {
        const char* key;
        std::string built;
        std::string runtime;
    } rows[] = {
        {"cURL", LIBCURL_VERSION, curl_version()},
        {"OpenSSL", OPENSSL_VERSION_STR, OpenSSL_version(OPENSSL_VERSION_STRING)},
        {"PCRE", std::to_string(PCRE2_MAJOR) + "." + std::to_string(PCRE2_MINOR), raw.substr(0, raw.find(' '))},
        {"SQLite", SQLITE_VERSION, sqlite3_libversion()},
        {"zlib", ZLIB_VERSION, zlibVersion()},
    };
    for (const auto& r : rows)
        EXPECT_EQ(table.at(r.key), r.built + " (runtime: " + r.runtime + ")") << r.key;

    EXPECT_EQ(table.at("libdb"), "1.23.6");
    EXPECT_EQ(table.at("libev"), std::to_string(ev_version_major()) + "." + std::to_string(ev_version_minor()));
}

TEST(Versions, PcreReleaseDateIsDropped)
{
    // PCRE2 reports "10.42 2022-12-11"; only the version number is kept, on
    // every call.
    const std::string raw = pcreRaw();
    ASSERT_NE(raw.find(' '), std::string::npos) << raw;
    for (int i = 0; i < 2; ++i) {
        std::string entry = Versions::getLibVersions().at("PCRE");
        std::smatch m;
        // Group 1 stops at a space or bracket, so "10.42 (runtime: 10.42 2022-12-11)" would not
        // match.
        ASSERT_TRUE(std::regex_match(entry, m, std::regex(R"(^[0-9.]+ \(runtime: ([^ )]+)\)$)"))) << entry;
        EXPECT_EQ(m[1].str(), raw.substr(0, raw.find(' ')));
    }
}

TEST(Versions, OwnVersionAndRevision)
{
    EXPECT_EQ(Versions::getVersion(), "0.9.1");
    std::string rev = Versions::getCommitHash();
    ASSERT_TRUE(std::regex_match(rev, std::regex("^[0-9a-f]{8}$"))) << rev;

    // Built from a checkout, the revision is that of the checkout.
    std::string cmd = std::string("git -C '") + QV_TEST_SOURCE_DIR + "' rev-parse HEAD 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    bool got = fgets(buf, sizeof buf, p) != nullptr;
    int rc = pclose(p);
    // Without git or a checkout there is no output or a non-zero exit status, and the comparison
    // is skipped.
    if (got && rc == 0) {
        EXPECT_EQ(rev, std::string(buf, 8));
    }
}
