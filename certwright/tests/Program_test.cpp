// The program as the panel runs it: command line, exit statuses, the result
// document and its log, the masking of secrets in the log.

#include "CertwrightTest.h"
#include "StdRegex.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using cwtest::json;
using cwtest::runCommand;
using cwtest::runProgram;

namespace {

struct UsageCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err; // expected standard error, after "[ERROR] <program>: "
    std::string outStart;
};

TEST(CertwrightCommandLine, UsageHelpAndVersion)
{
    const std::string prog = CERTWRIGHT_BINARY;
    const UsageCase cases[] = {
        {"no arguments", {}, 64, "Command missing\n", ""},
        {"only options", {"-d", "-n"}, 64, "Command missing\n", ""},
        {"unknown short option", {"-x", "register"}, 64, "unknown option '-x'\n", ""},
        {"unprintable short option", {"-\x01", "register"}, 64, "unknown option '-\\x01'\n", ""},
        {"unknown long option", {"--frobnicate", "register"}, 64, "unknown option '--frobnicate'\n", ""},
        {"unknown option before -h", {"-x", "-h"}, 64, "unknown option '-x'\n", ""},
        {"-h before an unknown option", {"-h", "-x"}, 0, "", "certwright.vevi"},
        {"--version", {"--version"}, 0, "", "Quintovale version 0.0.1 (build 17991)\n"},
        {"-v after the command", {"register", "-v"}, 0, "", "Quintovale version 0.0.1 (build 17991)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = runProgram(c.args, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err.empty() ? std::string() : "[ERROR] " + prog + ": " + c.err);
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(CertwrightCommandLine, HelpListsOptionsAndCommandsInColumns)
{
    auto r = runProgram({"--help"});
    ASSERT_EQ(r.status, 0);
    const std::string prog = CERTWRIGHT_BINARY;
    EXPECT_NE(r.out.find("Usage: " + prog + " [options] [command]\n\nOptions:\n"
                        "  -d                   debug mode\n"
                        "  -h, --help           show this help\n"
                        "  -l                   dump log messages\n"
                        "  -n                   nice output\n"
                        "  -v, --version        show program version\n"
                        "Commands:\n"
                        "  register             register module\n"
                        "  createAccount        register new account\n"
                        "  loadAccount          load existing account\n"
                        "  editAccount          edit account details\n"
                        "  requestCertificate   request new certificate\n"
                        "  checkValidation      trigger domain validation\n"
                        "  fetchCertificate     fetch TLS certificate\n"),
              std::string::npos)
        << r.out;
}

TEST(CertwrightResult, UnknownCommandReadsNothingAndRunsNothing)
{
    // The request would not even parse: it must not be read.
    auto r = runProgram({"-d", "frobnicate"}, "this is not JSON");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.doc.is_object()) << r.out;
    EXPECT_FALSE(r.doc.contains("success"));
    EXPECT_FALSE(r.doc.contains("cache"));
    EXPECT_EQ(r.doc["duration"], 0);
    ASSERT_EQ(r.doc["log"].size(), 1u);
    EXPECT_TRUE(std::regex_match(r.doc["log"][0].get<std::string>(),
                                 std::regex(R"(\[\d+\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[DEBUG\] CMD: frobnicate)")))
        << r.doc["log"][0];
    // Command words are case-sensitive.
    auto upper = runProgram({"Register"}, "{}");
    EXPECT_FALSE(upper.doc.contains("success"));
}

TEST(CertwrightResult, RequestThatIsNotJsonIsAFailedDocument)
{
    for (const std::string input : {"", "{\"configuration\": ", "{} trailing", "/* comment */ {}"}) {
        SCOPED_TRACE(input);
        auto r = runProgram({"register"}, input);
        EXPECT_EQ(r.status, 65);
        ASSERT_TRUE(r.doc.is_object()) << r.out;
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_NE(r.doc["detail"].get<std::string>().find("parse error"), std::string::npos);
        EXPECT_TRUE(r.doc.contains("duration"));
    }
}

TEST(CertwrightResult, CommandFailureKeepsItsLogAndExitsZero)
{
    // A configuration without a directory fails in the command: the error
    // line stays in the log, no debug lines without -d.
    json request{{"configuration", {{"contactRequired", true}}}};
    auto r = runCommand("register", request);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.doc["success"], false);
    EXPECT_EQ(r.doc["final"], true);
    EXPECT_EQ(r.doc["detail"], "[json.exception.out_of_range.403] key 'directory' not found");
    ASSERT_EQ(r.doc["log"].size(), 1u);
    const std::string line = r.doc["log"][0];
    EXPECT_NE(line.find("] [ERR] r::r: key 'directory' not found: {\"contactRequired\":true}"), std::string::npos)
        << line;
    EXPECT_FALSE(r.doc.contains("veviError"));
    EXPECT_FALSE(r.doc.contains("retryAfter"));
    EXPECT_FALSE(r.doc.contains("cache"));

    // The same for a request that is no object and one without configuration.
    auto notObject = runCommand("createAccount", json::array());
    EXPECT_EQ(notObject.doc["detail"], "[json.exception.type_error.304] cannot use at() with array");
    auto noConfig = runCommand("loadAccount", json::object());
    EXPECT_EQ(noConfig.doc["detail"], "[json.exception.out_of_range.403] key 'configuration' not found");
}

TEST(CertwrightResult, DebugLogShowsInputWithSecretsMasked)
{
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAsecret\n-----END PRIVATE KEY-----\n";
    json request{{"configuration", json::object()},
                 {"account", {{"privateKey", pem}, {"url", "https://ca.test/acct/1"}, {"eab-hmac", "c2VjcmV0"}}},
                 {"eab-hmac", "dG9wLXNlY3JldA"},
                 {"eab-kid", "kid-1"}};
    auto r = runCommand("loadAccount", request, {"-d", "-l"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string all = r.out;
    EXPECT_EQ(all.find("MIGHAgEAsecret"), std::string::npos) << "private key reached the log";
    EXPECT_EQ(all.find("c2VjcmV0"), std::string::npos) << "account MAC key reached the log";
    EXPECT_EQ(all.find("dG9wLXNlY3JldA"), std::string::npos) << "request MAC key reached the log";
    std::string input;
    for (const auto& line : r.doc["log"])
        if (line.get<std::string>().find("[DEBUG] INPUT: ") != std::string::npos)
            input = line.get<std::string>().substr(line.get<std::string>().find("INPUT: ") + 7);
    ASSERT_FALSE(input.empty()) << r.out;
    json logged = json::parse(input);
    EXPECT_EQ(logged["account"]["privateKey"], "~~~REDACTED~~~");
    EXPECT_EQ(logged["account"]["eab-hmac"], "~~~REDACTED~~~");
    EXPECT_FALSE(logged["account"].contains("eab-kid"));
    EXPECT_EQ(logged["account"]["url"], "https://ca.test/acct/1");
    EXPECT_EQ(logged["eab-hmac"], "~~~REDACTED~~~");

    // -l with -d appends the log after the document, two blanks in front.
    auto sep = r.out.find("\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n");
    ASSERT_NE(sep, std::string::npos);
    EXPECT_NE(r.out.find("\n  [", sep), std::string::npos);
}

TEST(CertwrightResult, AccountThatIsNoObjectIsLoggedUnchanged)
{
    json request{{"configuration", json::object()}, {"account", "just text"}};
    auto r = runCommand("loadAccount", request, {"-d"});
    bool found = false;
    for (const auto& line : r.doc["log"])
        if (line.get<std::string>().find(R"(INPUT: {"account":"just text")") != std::string::npos)
            found = true;
    EXPECT_TRUE(found) << r.out;
}

TEST(CertwrightResult, OptionsAfterTheCommandWordAndNiceOutput)
{
    json request{{"configuration", json::object()}};
    auto plain = runCommand("register", request, {"-l"});
    EXPECT_EQ(plain.out.find("-=-=-"), std::string::npos) << "-l without -d prints no log";
    // Compact: one line, no blank between the first key and its value.
    EXPECT_EQ(plain.out.substr(0, 10), "{\"detail\":");
    EXPECT_EQ(plain.out.find('\n'), plain.out.size() - 1);

    auto r = runProgram({"register", "-d", "-n", "ignored", "words"}, request.dump());
    ASSERT_EQ(r.status, 0);
    // Indented by two blanks, keys in byte order.
    EXPECT_EQ(r.out.substr(0, 15), "{\n  \"detail\": \"") << r.out;
    json doc = json::parse(r.out);
    bool cmd = false;
    for (const auto& line : doc["log"])
        if (line.get<std::string>().find("[DEBUG] CMD: register") != std::string::npos)
            cmd = true;
    EXPECT_TRUE(cmd) << "-d after the command word";
}

TEST(CertwrightStartup, SetUserIdUseIsRefused)
{
    // Real and effective user differ, as under a set-user-id bit.
    auto r = runProgram({"register"}, "{}", [] {
        if (setreuid(65534, 0) != 0)
            _exit(126);
    });
    EXPECT_EQ(r.status, 71) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(std::string(CERTWRIGHT_BINARY) + ": ", 0), 0u) << r.err;
}

class CertwrightTrust : public cwtest::PeerTest {};

TEST_F(CertwrightTrust, ServerIsVerifiedWhateverTheEnvironmentSays)
{
    auto s = cwtest::scenario();
    const std::string ca = cwtest::stateOf("CA_BUNDLE");
    const std::string trust = cwtest::stateOf("TRUST_DIR");
    // With the system's directory back in place the test CA is not trusted;
    // the variables that would make the TLS library trust it are cleaned away.
    auto r = runProgram({"register"}, cwtest::configFor(s.directory).dump(), [&ca, &trust] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || umount2(cwtest::systemTrustDir, MNT_DETACH) != 0)
            _exit(125);
        setenv("SSL_CERT_FILE", ca.c_str(), 1);
        setenv("SSL_CERT_DIR", trust.c_str(), 1);
        setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
    });
    ASSERT_NE(r.status, 125) << "cannot put the system's directory back";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.doc["success"], false) << r.out;
    EXPECT_EQ(r.doc["detail"].get<std::string>().rfind("Curl easy perform failed: ", 0), 0u) << r.doc["detail"];
    EXPECT_TRUE(s.requests("GET").empty()) << "no request got through";
    // Inside it, the same request works.
    EXPECT_EQ(runProgram({"register"}, cwtest::configFor(s.directory).dump()).doc["success"], true);
}

// Every run used to parse the whole system bundle, about half of its CPU; a
// run looks up only the roots its servers need, by subject hash, so a
// bundle it cannot read costs it nothing.
TEST_F(CertwrightTrust, RootsComeFromTheHashedDirectoryNotTheBundle)
{
    auto s = cwtest::scenario();
    const std::string bundle = std::string(cwtest::systemTrustDir) + "/ca-certificates.crt";
    auto r = runProgram({"register"}, cwtest::configFor(s.directory).dump(), [&bundle] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("/dev/null", bundle.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(125);
    });
    ASSERT_NE(r.status, 125) << "cannot hide the bundle";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.doc["success"], true) << r.out;
}


// A host that trusts a private root keeps its own copy of the system's
// directory with the root added and names it in the configuration; the
// system's directory (here the real one, without the test CA) is then not
// asked, and a setting that names nothing usable fails every connection
// rather than trusting roots the host did not choose.
TEST_F(CertwrightTrust, TheConfigurationNamesTheTrustDirectory)
{
    const std::string trust = cwtest::stateOf("TRUST_DIR");
    struct Case {
        const char* what;
        json setting;
        bool success;
        std::string detailStart; // when it fails
        bool warned;             // "Ignoring 'trustDirectory'" in the log
    };
    const Case cases[] = {
        {"the host's copy with the test CA", trust, true, "", false},
        {"the same with a trailing slash", trust + "/", true, "", false},
        {"the system's directory, which lacks the test CA", "/etc/ssl/certs", false, "Curl easy perform failed: ", false},
        {"a directory that is not there", "/nonexistent/certs", false,
         "Curl easy perform failed: error setting certificate path: /nonexistent/certs", false},
        {"a file, not a directory", trust + "/ca-certificates.crt", false,
         "Curl easy perform failed: error setting certificate path: ", false},
        {"a relative path: the system's directory", "certs", false, "Curl easy perform failed: ", true},
        {"not a text: the system's directory", 42, false, "Curl easy perform failed: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = cwtest::scenario();
        json request = cwtest::configFor(s.directory);
        request["configuration"]["trustDirectory"] = c.setting;
        auto r = runProgram({"register"}, request.dump(), [] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || umount2(cwtest::systemTrustDir, MNT_DETACH) != 0)
                _exit(125);
        });
        ASSERT_NE(r.status, 125) << "cannot put the system's directory back";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.doc["success"], c.success) << r.out;
        if (!c.success) {
            EXPECT_EQ(r.doc["detail"].get<std::string>().rfind(c.detailStart, 0), 0u) << r.doc["detail"];
            EXPECT_TRUE(s.requests("GET").empty()) << "no request got through";
        }
        EXPECT_EQ(r.doc["log"].dump().find("Ignoring 'trustDirectory'") != std::string::npos, c.warned) << r.out;
    }
}

} // namespace
