// The picture of a web space's site in Chromium, against the real
// programs: the test makes a customer's contract with its site on Debian's
// Apache through REST; the customer then opens the web space in German,
// has a picture taken and sees it arrive over the live connection without
// reloading, on a desk's screen and on a phone's; a picture whose taking
// fails says so with its reason, and the page stops waiting for it.

#include "Web/BrowserRoad.h"
#include "ScreenshotRoadFixture.h"

namespace screenshotbrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class ScreenshotBrowserRoad : public browserroad::BrowserRoad<screenshotroad::ScreenshotRoad> {};

TEST_F(ScreenshotBrowserRoad, ACustomerHasAPictureOfTheSiteTakenInTheBrowser)
{
    if (const std::string why = browserroad::missing(); !why.empty())
        GTEST_SKIP() << why;
    extraConfig += "resource_path = " QV_RES_DIR "\n";
    ASSERT_NO_FATAL_FAILURE(startWithWebServer(20));
    const Customer owner = customer("W620");
    const std::string name = uniqueName("wp");
    json made = makeWebContract(owner.number, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string host = "pic" + name + ".test";
    ASSERT_NO_FATAL_FAILURE(site(owner, name, host, "index.html",
                                 "<html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;background:#e05010\"><h1>Bäckerei</h1>"
                                 "</body></html>"));
    ASSERT_TRUE(RealService::eventually([&] { return fetch(host).first == "200"; })) << fetch(host).second << log();

    const std::string out = std::string(QV_ARTIFACT_DIR) + "/screenshot-road";
    const json settings{{"base", panelBase()},
                        {"login", owner.login},
                        {"password", kPassword},
                        {"account", name},
                        {"host", host},
                        {"colour", {0xe0, 0x50, 0x10}},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    auto road = script("screenshot_road.py", settings)();
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    // The picture the page showed is the one the panel stored.
    EXPECT_EQ(query("SELECT COUNT(*) FROM SCREENSHOTS WHERE S_STATUS=1"), "1\n");
    for (const char* shot : {"road-screenshot-none-de.png", "road-screenshot-de.png", "road-screenshot-de-phone.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

// A rendering service that refuses every picture, with its own words.
const char* kRefusingService = R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        self.send_response(503, 'Busy Rendering')
        self.send_header('Content-Length', '4')
        self.end_headers()
        self.wfile.write(b'busy')
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

TEST_F(ScreenshotBrowserRoad, AFailedPictureSaysWhyInTheBrowser)
{
    if (const std::string why = browserroad::missing(); !why.empty())
        GTEST_SKIP() << why;
    testsupport::PeerProcess service({"/usr/bin/python3", "-c", kRefusingService});
    extraConfig += "resource_path = " QV_RES_DIR "\n";
    ASSERT_NO_FATAL_FAILURE(startWithWebServer(
        20, {{"webspace.screenshots.url", "http://127.0.0.1:" + std::to_string(service.port()) + "/render"}}));
    const Customer owner = customer("W621");
    const std::string name = uniqueName("wf");
    json made = makeWebContract(owner.number, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string host = "fail" + name + ".test";
    ASSERT_NO_FATAL_FAILURE(site(owner, name, host, "index.html", "<html><body>Shop</body></html>"));

    const std::string out = std::string(QV_ARTIFACT_DIR) + "/screenshot-road-failed";
    const json settings{{"base", panelBase()},
                        {"login", owner.login},
                        {"password", kPassword},
                        {"account", name},
                        {"host", host},
                        {"reason", "503: Busy Rendering"},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    auto road = script("screenshot_road.py", settings)("failed");
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    // What the page said is what the panel stored.
    EXPECT_EQ(query("SELECT S_STATUS, S_MESSAGE FROM SCREENSHOTS"), "2|503: Busy Rendering\n");
    EXPECT_TRUE(std::filesystem::exists(out + "/road-screenshot-failed-de-phone.png"));
}

} // namespace

} // namespace screenshotbrowserroad_test
