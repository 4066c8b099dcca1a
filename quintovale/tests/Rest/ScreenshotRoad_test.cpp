// A picture of a contract's site through REST with a customer's API key,
// taken by headless Chromium from the real Apache the panel host's agent
// configured: the PNG shows the site, it reaches the contract's customer's
// WebSocket and no other customer's, and it is served only to who may see
// the contract. A site that redirects to another host is not followed
// there, one that never answers ends at the time limit while the panel
// goes on answering, and a huge page is bounded the same way.

#include "PngPixels.h"
#include "ScreenshotRoadFixture.h"
#include "TinySite.h"

#include <sys/stat.h>

namespace screenshotroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

using screenshotroad::ScreenshotRoad;

TEST_F(ScreenshotRoad, APictureOfTheSiteReachesItsOwnerOnly)
{
    ASSERT_NO_FATAL_FAILURE(startWithWebServer(20));
    const Customer owner = customer("W600"), other = customer("W601");
    const std::string name = uniqueName("ws"), othersName = uniqueName("wo");
    json made = makeWebContract(owner.number, name, 100, {{"api", true}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    // The other customer has a contract of its own on the same server.
    made = makeWebContract(other.number, othersName, 100, {{"api", true}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string host = "shot" + name + ".test";
    const std::string page = "<html><body style=\"margin:0;background:#1060e0\"><h1>Shop</h1></body></html>";
    ASSERT_NO_FATAL_FAILURE(site(owner, name, host, "index.html", page));
    ASSERT_TRUE(RealService::eventually([&] { return fetch(host).first == "200"; })) << fetch(host).second << log();

    // Both customers' browsers are open.
    Login ownerLogin = login(owner.login, kPassword), otherLogin = login(other.login, kPassword);
    auto ownerWs = websocket(ownerLogin), otherWs = websocket(otherLogin);
    ASSERT_TRUE(ownerWs->waitFor("open qvws1")) << ownerWs->output() << log();
    ASSERT_TRUE(otherWs->waitFor("open qvws1")) << otherWs->output() << log();

    // Another customer may neither ask for nor read the contract's picture.
    EXPECT_EQ(as(other, "GET", "/accounts/" + name + "/screenshot")["status"], 404);
    json asked = as(owner, "GET", "/accounts/" + name + "/screenshot");
    ASSERT_EQ(asked["status"], 204) << asked.dump() << log();

    ASSERT_EQ(settled(name), "1|\n") << log();
    json contract = as(owner, "GET", "/accounts/" + name);
    ASSERT_EQ(contract["status"], 200) << contract.dump();
    const std::string file = contract["body"]["data"]["screenshot"].value("name", "");
    ASSERT_EQ(file.size(), 10u) << contract.dump();
    EXPECT_EQ(file.substr(6), ".png");

    const Raw png = raw(owner, "/accounts/" + name + "/screenshot/" + file);
    EXPECT_EQ(png.status, "200");
    EXPECT_EQ(png.type, "image/png");
    ASSERT_TRUE(pngpixels::isPng(png.body)) << png.body.substr(0, 200);
    EXPECT_EQ(pngpixels::size(png.body), std::make_pair(1280u, 800u));
    EXPECT_EQ(pngpixels::topRowPixel(png.body, 640), (pngpixels::Rgb{0x10, 0x60, 0xe0}));
    EXPECT_EQ(png.body, testsupport::readFile(_shots + "/" + file));
    struct stat st {};
    ASSERT_EQ(::stat((_shots + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(raw(other, "/accounts/" + name + "/screenshot/" + file).status, "404");

    const std::string push =
        R"({"cmd":"/app/screenshot/fetched","data":{"account":")" + name + R"(","filename":")" + file + R"("}})";
    EXPECT_TRUE(ownerWs->waitFor(push)) << ownerWs->output() << log();
    noticeToAll("after the picture");
    ASSERT_TRUE(otherWs->waitFor("after the picture")) << otherWs->output() << log();
    EXPECT_EQ(otherWs->output().find("screenshot"), std::string::npos) << otherWs->output();
    EXPECT_EQ(otherWs->output().find(name), std::string::npos) << otherWs->output();

    // The site's host served from another folder: its pictures are stale
    // and go, file and row.
    json moved = as(owner, "PATCH", "/domains/" + host,
                    {{"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_TRUE(moved["status"] == 200 || moved["status"] == 204) << moved.dump() << log();
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(_shots + "/" + file); })) << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM SCREENSHOTS"), "0\n");
    EXPECT_EQ(raw(owner, "/accounts/" + name + "/screenshot/" + file).status, "404");
}

TEST_F(ScreenshotRoad, HostileSitesEndWithoutHoldingThePanel)
{
    ASSERT_NO_FATAL_FAILURE(startWithWebServer(6));
    const Customer owner = customer("W610");
    const std::string name = uniqueName("wh");
    json made = makeWebContract(owner.number, name, 100, {{"php", "FPM"}, {"api", true}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    tinysite::TinySite elsewhere(tinysite::TinySite::Mode::Page, "<html><body>elsewhere</body></html>");
    const std::string away = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/";

    struct Row {
        const char* what;
        const char* index;
        std::string content;
        const char* expected;
    } rows[] = {
        // The browser's own error page is no picture of the site.
        {"a redirect to another host", "index.php", "<?php header('Location: " + away + "', true, 302);",
         "2|Failed to fetch: the browser made no picture\n"},
        {"a site that never answers", "index.php", "<?php sleep(40);",
         "2|Failed to fetch: the page did not render within 6 s\n"},
        {"a huge page", "index.html", "<html><body><pre>" + std::string(48u << 20, 'x'), nullptr},
    };
    int n = 0;
    for (const Row& r : rows) {
        const std::string host = "hostile" + std::to_string(++n) + name + ".test";
        ASSERT_NO_FATAL_FAILURE(site(owner, name, host, r.index, r.content)) << r.what;
        const auto started = std::chrono::steady_clock::now();
        json asked = as(owner, "GET", "/accounts/" + name + "/screenshot");
        ASSERT_EQ(asked["status"], 204) << r.what << asked.dump();
        // The panel answers while the page renders.
        json list = as(owner, "GET", "/accounts");
        EXPECT_EQ(list["status"], 200) << r.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << r.what;
        const std::string row = settled(name, 60);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << r.what;
        if (r.expected)
            EXPECT_EQ(row, r.expected) << r.what << "\n" << log();
        else
            EXPECT_TRUE(row == "1|\n" || row == "2|Failed to fetch: the page did not render within 6 s\n")
                << r.what << ": " << row;
        EXPECT_EQ(elsewhere.connections(), 0) << r.what;
    }
    // No browser, no profile is left behind.
    const auto left = testsupport::run({"/usr/bin/pgrep", "-a", "-f", "user-data-dir=/tmp/qv-render-"});
    EXPECT_EQ(left.status, 1) << left.out;
}

// A rendering service of the provider's: each POST's body is written to
// the next numbered file of its folder; the first answer is a small AVIF,
// every later one a 503.
const char* kRenderingService = R"PY(
import http.server, os, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = len(os.listdir(root))
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(os.path.join(root, '%d.json' % n), 'wb') as f:
            f.write(self.headers.get('Content-Type', '').encode() + b'\n' + body)
        if n == 0:
            out = b'\x00\x00\x00\x1cftypavif' + b'picture'
            self.send_response(200)
        else:
            out = b'busy'
            self.send_response(503, 'Busy Rendering')
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// A rendering service the provider names takes the browser's place: it is
// asked once per picture with the page's address, the caller's language and
// the service's password, and its answer is the picture, kept and served as
// what it is; a service that refuses leaves its status as the reason.
TEST_F(ScreenshotRoad, ARenderingServiceTheProviderNamesTakesTheBrowsersPlace)
{
    testsupport::TempDir asked("qvrenderer");
    testsupport::PeerProcess service({"/usr/bin/python3", "-c", kRenderingService, asked.path()});
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/render";
    ASSERT_NO_FATAL_FAILURE(
        startWithWebServer(20, {{"webspace.screenshots.url", url}, {"webspace.screenshots.passwd", "render pw"}}));
    const Customer owner = customer("W620");
    const std::string name = uniqueName("wr");
    json made = makeWebContract(owner.number, name, 100, {{"api", true}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string host = "rendered" + name + ".test";
    ASSERT_NO_FATAL_FAILURE(site(owner, name, host, "index.html", "<html><body>Shop</body></html>"));

    ASSERT_EQ(as(owner, "GET", "/accounts/" + name + "/screenshot")["status"], 204);
    ASSERT_EQ(settled(name), "1|\n") << log();
    const std::string request = testsupport::readFile(asked / "0.json");
    ASSERT_EQ(request.substr(0, request.find('\n')), "application/json") << request;
    EXPECT_EQ(json::parse(request.substr(request.find('\n') + 1)),
              (json{{"url", "http://" + host + "/"}, {"language", "en"}, {"pass", "render pw"}}))
        << request;
    json contract = as(owner, "GET", "/accounts/" + name);
    const std::string file = contract["body"]["data"]["screenshot"].value("name", "");
    ASSERT_EQ(file.size(), 11u) << contract.dump();
    EXPECT_EQ(file.substr(6), ".avif");
    const Raw picture = raw(owner, "/accounts/" + name + "/screenshot/" + file);
    EXPECT_EQ(picture.status, "200");
    EXPECT_EQ(picture.type, "image/avif");
    EXPECT_EQ(picture.body, std::string("\x00\x00\x00\x1c", 4) + "ftypavif" + "picture");

    ASSERT_EQ(as(owner, "GET", "/accounts/" + name + "/screenshot")["status"], 204);
    EXPECT_EQ(settled(name), "2|503: Busy Rendering\n") << log();
}

} // namespace

} // namespace screenshotroad_test
