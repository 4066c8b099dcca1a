// The site renderer against Debian's real Chromium and small sites on
// loopback: the page comes from the address the panel names, with the
// contract's host name as Host; nothing else is ever contacted (address
// literals, other names, other ports of the same name, a redirect away);
// a site that never answers and a page without end are cut off at the time
// limit with the browser and its profile gone; the picture is bounded.

#include "PngPixels.h"
#include "TinySite.h"
#include "TestSupport.h"

#include "server/Objects/Web/SiteRenderer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace siterenderer_test {

namespace {

using namespace std::chrono_literals;
using tinysite::TinySite;

// Processes of the browser that run a profile below the directory.
int browsersRunning(const std::string& dir)
{
    int count = 0;
    DIR* d = ::opendir("/proc");
    if (!d)
        return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // Not a stream: its read of a process that ends meanwhile throws.
        const std::string cmd = testsupport::readFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmd.find("--user-data-dir=" + dir + "/") != std::string::npos)
            ++count;
    }
    ::closedir(d);
    return count;
}

// What Chromium run as the renderer's user keeps in the host's temporary
// directory (its single-instance socket's directory and the like). Other
// tests' browsers run as root and are not counted.
std::set<std::string> browserTemps()
{
    uid_t renderer = ::geteuid();
    if (renderer == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody)
            renderer = nobody->pw_uid;
    }
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
        struct stat st {};
        const std::string name = e.path().filename();
        if (name.rfind("org.chromium.", 0) == 0 && ::lstat(e.path().c_str(), &st) == 0 && st.st_uid == renderer)
            out.insert(name);
    }
    return out;
}

class SiteRenderer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(::SiteRenderer::kProgram, X_OK) != 0)
            GTEST_SKIP() << "no Chromium at " << ::SiteRenderer::kProgram;
        // The browser's user passes through to its own profile.
        ::chmod(_work.path().c_str(), 0711);
        _tempsBefore = browserTemps();
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        // Every run removes its profile and leaves no browser behind, nor
        // anything of the browser's in /tmp.
        EXPECT_TRUE(std::filesystem::is_empty(_work.path()));
        EXPECT_EQ(browsersRunning(_work.path()), 0);
        for (const std::string& name : browserTemps())
            EXPECT_TRUE(_tempsBefore.count(name)) << "/tmp/" << name << " was left by the browser";
    }

    ::SiteRenderer::Limits limits(std::chrono::seconds time, size_t maxBytes = 8u << 20) const
    {
        ::SiteRenderer::Limits l;
        l.time = time;
        l.maxBytes = maxBytes;
        l.workDir = _work.path();
        return l;
    }

    static ::SiteRenderer::Target target(const TinySite& site, const std::string& host = "site.test")
    {
        ::SiteRenderer::Target t;
        t.host = host;
        t.address = "127.0.0.1";
        t.port = site.port();
        t.language = "de";
        return t;
    }

    testsupport::TempDir _work{"qvrender"};
    std::set<std::string> _tempsBefore;
};

TEST_F(SiteRenderer, ThePageComesFromTheNamedAddressAndNothingElseIsReached)
{
    TinySite other(TinySite::Mode::Page, "stolen");
    const std::string o = std::to_string(other.port());
    // Everything the page asks for lies elsewhere: address literals, names
    // that would resolve to loopback, the contract's name on another port.
    TinySite site(TinySite::Mode::Page,
                  "<html><body style=\"margin:0;background:#00c040\">"
                  "<img src=\"http://127.0.0.1:" + o + "/a.png\"><img src=\"http://localhost:" + o + "/b.png\">"
                  "<img src=\"http://site.test:" + o + "/c.png\"><img src=\"http://elsewhere.test/d.png\">"
                  "<script>fetch('http://127.0.0.1:" + o + "/e'); new WebSocket('ws://127.0.0.1:" + o + "/f');"
                  "</script></body></html>");
    const auto started = std::chrono::steady_clock::now();
    const ::SiteRenderer::Result r = ::SiteRenderer::render(target(site), limits(20s));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_TRUE(pngpixels::isPng(r.png));
    EXPECT_EQ(pngpixels::size(r.png), std::make_pair(1280u, 800u));
    // The page's own background, not a browser's error page.
    EXPECT_EQ(pngpixels::topRowPixel(r.png, 640), (pngpixels::Rgb{0x00, 0xc0, 0x40}));
    const std::vector<std::string> asked = site.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "GET / HTTP/1.1 @site.test");
    EXPECT_EQ(other.connections(), 0) << other.requests().size();
}

TEST_F(SiteRenderer, ARedirectOffTheHostIsNotFollowed)
{
    TinySite other(TinySite::Mode::Page, "<html><body>elsewhere</body></html>");
    const std::string o = std::to_string(other.port());
    const std::vector<std::string> locations{"http://127.0.0.1:" + o + "/", "http://localhost:" + o + "/",
                                             "http://elsewhere.test/", "http://site.test:" + o + "/",
                                             "https://127.0.0.1:" + o + "/"};
    for (const std::string& location : locations) {
        TinySite site(TinySite::Mode::Redirect, location);
        const ::SiteRenderer::Result r = ::SiteRenderer::render(target(site), limits(20s));
        EXPECT_FALSE(site.requests().empty()) << location;
        EXPECT_EQ(other.connections(), 0) << location;
        // Whatever the browser shows in its place, it is not the other
        // site: an error page has no green to find.
        if (r.ok) {
            EXPECT_NE(pngpixels::topRowPixel(r.png, 640), (pngpixels::Rgb{0x00, 0xc0, 0x40})) << location;
        }
    }
}

TEST_F(SiteRenderer, ASiteThatNeverAnswersAndAnEndlessPageEndAtTheLimit)
{
    for (TinySite::Mode mode : {TinySite::Mode::Hang, TinySite::Mode::Endless}) {
        TinySite site(mode);
        const auto started = std::chrono::steady_clock::now();
        const ::SiteRenderer::Result r = ::SiteRenderer::render(target(site), limits(4s));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 4s);
        EXPECT_LT(took, 12s);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "the page did not render within 4 s");
        EXPECT_TRUE(r.png.empty());
        EXPECT_EQ(browsersRunning(_work.path()), 0);
    }
}

TEST_F(SiteRenderer, APictureLargerThanTheBoundIsRefused)
{
    TinySite site(TinySite::Mode::Page, "<html><body style=\"background:#123456\">big</body></html>");
    const ::SiteRenderer::Result r = ::SiteRenderer::render(target(site), limits(20s, 64));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the picture is larger than 64 bytes");
    EXPECT_TRUE(r.png.empty());
}

// Host and address end up in the browser's resolver rules, where a comma,
// a blank or a bracket would add rules or hosts of their own.
TEST(SiteRendererTargets, OnlyPlainNamesAndAddressesAreTaken)
{
    struct Row {
        const char* what;
        const char* host;
        const char* address;
        bool taken;
    } rows[] = {
        {"a host and an IPv4 address", "www.example.test", "192.0.2.10", true},
        {"an IPv6 address", "example.test", "2001:db8::1", true},
        {"an underscore in a label", "my_site.example.test", "192.0.2.10", true},
        {"a second rule after a comma", "a.test, MAP * 10.0.0.1", "192.0.2.10", false},
        {"a blank", "a.test b.test", "192.0.2.10", false},
        {"a wildcard", "*.test", "192.0.2.10", false},
        {"a port in the name", "a.test:8080", "192.0.2.10", false},
        {"an empty label", "a..test", "192.0.2.10", false},
        {"a label that starts with a dash", "-a.test", "192.0.2.10", false},
        {"a label that ends with a dash", "a-.test", "192.0.2.10", false},
        {"a label of 64 characters", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test", "192.0.2.10",
         false},
        {"a name that is not ASCII", "b\xc3\xbc" "cher.test", "192.0.2.10", false},
        {"no name", "", "192.0.2.10", false},
        {"a name for an address", "a.test", "localhost", false},
        {"an address with a rule behind it", "a.test", "192.0.2.10, MAP * 10.0.0.1", false},
        {"no address", "a.test", "", false},
    };
    for (const Row& r : rows) {
        ::SiteRenderer::Target t;
        t.host = r.host;
        t.address = r.address;
        t.port = 80;
        if (r.taken)
            EXPECT_NO_THROW(::SiteRenderer::check(t)) << r.what;
        else
            EXPECT_THROW(::SiteRenderer::check(t), std::invalid_argument) << r.what;
    }
}

// The rules the browser gets: the host on its scheme's port to the web
// server, everything else to nowhere, and no shell between.
TEST(SiteRendererTargets, TheBrowserMapsOnlyTheContractsHost)
{
    ::SiteRenderer::Target t;
    t.tls = true;
    t.host = "shop.example.test";
    t.address = "2001:db8::5";
    t.port = 8443;
    t.language = "de; rm -rf";
    const std::vector<std::string> args = ::SiteRenderer::arguments(t, "/tmp/p", "/tmp/p/out.png");
    EXPECT_EQ(args.front(), ::SiteRenderer::kProgram);
    EXPECT_EQ(args.back(), "https://shop.example.test/");
    const auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    EXPECT_TRUE(has("--host-resolver-rules=MAP shop.example.test:443 [2001:db8::5]:8443, MAP * ~NOTFOUND"));
    EXPECT_TRUE(has("--proxy-bypass-list=<-loopback>;shop.example.test"));
    // A language that is no plain tag is left out.
    for (const std::string& a : args)
        EXPECT_EQ(a.rfind("--lang=", 0), std::string::npos) << a;
}

} // namespace

} // namespace siterenderer_test
