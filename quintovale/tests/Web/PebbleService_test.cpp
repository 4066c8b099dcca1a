// The test certificate authority of the service helper: Debian's pebble
// validating http-01 against the private root's Apache, proven with
// Debian's lego, which a provider's administrator would use by hand. A
// certificate is issued only when Apache serves the challenge file, it
// chains to pebble's own issuing root, and pebble's listener is trusted
// only through the test's root file, never by the machine's store; the
// certificate module, which reads only the system's store, trusts it in
// the thread that asked for it.

#include "RealService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace pebbleservice_test {

namespace {

using namespace testsupport;

class PebbleService : public ::testing::Test {
protected:
    void SetUp() override
    {
        docroot = svc.path("/home/site/htdocs");
        std::filesystem::create_directories(docroot);
        for (const std::string& d : {svc.path("/home/site"), docroot})
            ::chmod(d.c_str(), 0755);
        // Debian's own Apache with its default modules: a static site is
        // all that http-01 needs. The virtual host takes every port of the
        // Listen lines.
        svc.stockApache(freePort(), freePort());
        std::ofstream(svc.path("/etc/apache2/sites-enabled/site.conf"))
            << "<VirtualHost *>\n    ServerName www.site.test\n    DocumentRoot " << docroot << "\n"
            << "    <Directory " << docroot << ">\n        Require all granted\n    </Directory>\n</VirtualHost>\n";
        svc.startStockApache();
        svc.startPebble();
    }

    // lego as an administrator runs it: the test root named for it alone.
    RunResult lego(const std::string& webroot, const std::string& name)
    {
        return run({"/usr/bin/env", "LEGO_CA_CERTIFICATES=" + svc.pebble().rootFile, "/usr/bin/lego", "--server",
            svc.pebble().directory, "--email", "ops@site.test", "--accept-tos", "--domains", name, "--http",
            "--http.webroot", webroot, "--path", svc.path("/var/lib/lego"), "--key-type", "ec256", "run"});
    }

    RealService svc;
    std::string docroot;
};

TEST_F(PebbleService, IssuesWhatApacheProvesUnderPebblesOwnRoot)
{
    RunResult issued = lego(docroot, "www.site.test");
    ASSERT_EQ(issued.status, 0) << issued.out;
    const std::string crt = svc.path("/var/lib/lego/certificates/www.site.test.crt");
    ASSERT_TRUE(std::filesystem::exists(crt)) << issued.out;

    const std::string root = svc.path("/etc/pebble-test/issuing-root.pem");
    std::ofstream(root) << svc.pebble().issuingRoot();
    // lego's file holds the leaf and then the intermediate.
    RunResult verify =
        run({"/usr/bin/openssl", "verify", "-CAfile", root, "-untrusted", crt, "-verify_hostname", "www.site.test", crt});
    EXPECT_EQ(verify.status, 0) << verify.out;
    // Not under the listener's root: the two roots are apart.
    RunResult other = run({"/usr/bin/openssl", "verify", "-CAfile", svc.pebble().rootFile, "-untrusted", crt, crt});
    EXPECT_NE(other.status, 0) << other.out;
}

TEST_F(PebbleService, RefusesWhenTheWebServerDoesNotServeTheChallenge)
{
    // Validated where nothing listens: nothing is issued.
    svc.pebble().resolveTo("127.0.0.2");
    RunResult unreachable = lego(docroot, "www.site.test");
    EXPECT_NE(unreachable.status, 0) << unreachable.out;
    EXPECT_FALSE(std::filesystem::exists(svc.path("/var/lib/lego/certificates/www.site.test.crt")));
    svc.pebble().resolveTo("127.0.0.1");

    // The challenge file lands outside what Apache serves for the name.
    const std::string elsewhere = svc.path("/var/lib/not-served");
    std::filesystem::create_directories(elsewhere);
    RunResult refused = lego(elsewhere, "www.site.test");
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.out.find("404"), std::string::npos) << refused.out;
    EXPECT_FALSE(std::filesystem::exists(svc.path("/var/lib/lego/certificates/www.site.test.crt")));
}

TEST_F(PebbleService, ListenerIsTrustedOnlyThroughTheTestRoot)
{
    EXPECT_NE(run({"/usr/bin/curl", "-sS", "-o", "/dev/null", svc.pebble().directory}).status, 0);
    RunResult dir = run({"/usr/bin/curl", "-sSf", "--cacert", svc.pebble().rootFile, svc.pebble().directory});
    ASSERT_EQ(dir.status, 0) << dir.out;
    EXPECT_NE(dir.out.find("newOrder"), std::string::npos) << dir.out;
    // The copy of the hashed directory holds the test root beside the
    // system's: curl finds it there by its hash.
    const std::string listener =
        svc.pebble().directory.substr(8, svc.pebble().directory.rfind('/') - 8); // 127.0.0.1:<port>
    auto handshake = [&](const std::string& caPath) {
        return run({"/usr/bin/openssl", "s_client", "-connect", listener, "-CApath", caPath, "-no-CAfile",
            "-verify_return_error", "-brief"}, "");
    };
    RunResult viaDir = handshake(svc.pebble().trustDir);
    EXPECT_EQ(viaDir.status, 0) << viaDir.out;
    RunResult viaSystem = handshake("/etc/ssl/certs");
    EXPECT_NE(viaSystem.status, 0) << viaSystem.out;
    EXPECT_TRUE(std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_EQ(readFile("/etc/ssl/certs/ca-certificates.crt").find(readFile(svc.pebble().rootFile)), std::string::npos);
}

TEST_F(PebbleService, TrustReachesOnlyTheThreadThatAskedForIt)
{
    // A thread that was there before keeps the machine's view.
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, done = false;
    std::string bundleSeenElsewhere;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return asked; });
        bundleSeenElsewhere = readFile("/etc/ssl/certs/ca-certificates.crt");
        done = true;
        cv.notify_all();
    });
    svc.trustPebbleInThisThread();
    // Programs that read the system's store now trust pebble.
    RunResult dir = run({"/usr/bin/curl", "-sSf", svc.pebble().directory});
    EXPECT_EQ(dir.status, 0) << dir.out;
    {
        std::unique_lock<std::mutex> lock(m);
        asked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    }
    other.join();
    const std::string root = readFile(svc.pebble().rootFile);
    ASSERT_FALSE(root.empty());
    EXPECT_NE(readFile("/etc/ssl/certs/ca-certificates.crt").find(root), std::string::npos);
    EXPECT_FALSE(bundleSeenElsewhere.empty());
    EXPECT_EQ(bundleSeenElsewhere.find(root), std::string::npos);
}

TEST_F(PebbleService, TheCertificateModuleTrustsPebbleOnlyFromTheTrustingThread)
{
    // The module verifies against the system's hashed directory alone.
    const std::string request = "{\"configuration\": {\"directory\": \"" + svc.pebble().directory + "\"}}";
    RunResult before = run({CERTWRIGHT_BIN, "register"}, request);
    EXPECT_EQ(before.out.find("\"success\":true"), std::string::npos) << before.out;
    svc.trustPebbleInThisThread();
    RunResult after = run({CERTWRIGHT_BIN, "register"}, request);
    EXPECT_NE(after.out.find("\"success\":true"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("newNonce"), std::string::npos) << after.out;
}

TEST_F(PebbleService, AnOverlayTakesFilesAtFixedPlacesAndLeavesTheMachineAlone)
{
    const std::string probe = "/etc/qvtest-overlay-" + std::to_string(::getpid());
    ASSERT_FALSE(std::filesystem::exists(probe));
    std::string seenElsewhere = "unset";
    {
        // The same thread before and after: a thread started first stays
        // in the machine's namespace.
        std::mutex m;
        std::condition_variable cv;
        bool made = false, looked = false;
        std::thread other([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return made; });
            seenElsewhere = std::filesystem::exists(probe) ? "there" : "absent";
            looked = true;
            cv.notify_all();
        });
        svc.overlayInThisThread("/etc");
        std::filesystem::create_directories(probe);
        std::ofstream(probe + "/file") << "x";
        // A program started from here sees it.
        EXPECT_EQ(run({"/bin/cat", probe + "/file"}).out, "x");
        {
            std::unique_lock<std::mutex> lock(m);
            made = true;
            cv.notify_all();
            cv.wait(lock, [&] { return looked; });
        }
        other.join();
    }
    EXPECT_EQ(seenElsewhere, "absent");
    EXPECT_TRUE(std::filesystem::exists(svc.path("/overlay/etc/upper/" + probe.substr(5) + "/file")));
}

} // namespace

} // namespace pebbleservice_test
