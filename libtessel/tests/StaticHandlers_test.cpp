/*
 * Runs HttpHandlers::fileHandler and cdbHandler behind a real router and server, and judges them
 * by the bytes a client gets back. Each test builds a StaticServer over its own temporary
 * directory, puts files or cdb archives there, sends raw HTTP/1.1 requests and checks status,
 * headers and body. File times are pinned to one fixed second, so the tests can work out the
 * expected ETag and Last-Modified themselves. The archive tests also need the cdb command line
 * tool. CdbCache is shared by the whole process, so StaticServer empties it when it starts and
 * when it goes.
 */
#include "libtessel/Socket/Http/HttpHandlers.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Cdb.h"

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

namespace statichandlers_test {

namespace fs = std::filesystem;

namespace {

using httptest::Client;
using httptest::Server;

constexpr time_t fixedMtime = 1700000000; // Tue, 14 Nov 2023 22:13:20 +0000
// The same instant as fixedMtime, written as Last-Modified sends it. ConditionalRequests also
// spells out dates around it by hand, so a new time has to be changed in all these places.
const std::string fixedHttpDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// Creates missing parent directories, so a test can write straight into a new subdirectory. A
// failed ASSERT leaves this helper only; the calling test runs on.
void writeFile(const std::string& path, const std::string& content, time_t mtime = fixedMtime)
{
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement. The time must be
    // set after that, or the late write would move it again.
    std::ofstream(path, std::ios::binary) << content;
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Builds the validator the handlers are expected to send: time, name length and size in hex,
// inside double quotes. For fixedMtime, a name of 10 bytes and 5 bytes of content it gives
// "6553f100-a-5". What counts as the name differs: the resolved path for a file, the record key
// for an archive entry.
std::string etagOf(time_t mtime, size_t nameLength, size_t size)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "\"%lx-%zx-%zx\"", static_cast<unsigned long>(mtime), nameLength, size);
    return buf;
}

// The total includes the descriptor the iterator itself holds on the directory. That one is there
// in each call, so two results can be compared, but a single one is no exact figure.
size_t openDescriptors()
{
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The front end's routes over a document directory and a resource
// directory, both in a fresh temporary directory.
class StaticServer {
public:
    // The handlers capture this and read docroot and resdir on every request, so a test may assign
    // another docroot while the server is in use.
    StaticServer()
        : docroot(tmp.file("htdocs"))
        , resdir(tmp.file("res"))
        , router({})
    {
        fs::create_directories(docroot);
        fs::create_directories(resdir);
        router.get("/static/**", false, [this](HttpRequest& r) { HttpHandlers::fileHandler(r, docroot, false); });
        // With true as last argument the path names the one file to serve; with false, as above,
        // it names a directory and the file comes from the rest of the URL.
        router.get("/exact", false,
            [this](HttpRequest& r) { HttpHandlers::fileHandler(r, docroot + "/exact.html", true); });
        // The archive name is limited to 1 to 30 lower-case letters and digits, so it can hold
        // neither a dot nor a slash. /res/app/app.js leads to app.res in resdir.
        router.get("/res/{resource:^[a-z0-9]{1,30}$}/**", false,
            [this](HttpRequest& r) { HttpHandlers::cdbHandler(r, resdir, ".res"); });
        // Routing takes two steps, one when the headers are in and one when the request is
        // complete, and both must be wired to the same router.
        server.configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return router.preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return router.completeRoute(r); });
        };
        // Several tests use an archive called "app"; emptying the cache here and in the destructor
        // keeps one test's archive from reaching the next.
        CdbCache::clearCache();
    }
    ~StaticServer() { CdbCache::clearCache(); }

    // Opens a new connection for each call. The path goes out as written, so escapes such as %2F
    // are the caller's job, and each line in headers must bring its own CRLF because only the
    // closing blank line is added here.
    httptest::Response get(const std::string& path, const std::string& headers = "", bool head = false)
    {
        Client client(server);
        EXPECT_TRUE(client.send(std::string(head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: x\r\n" + headers
            + "\r\n"));
        // The parser has to know about HEAD: such an answer announces a Content-Length but no body
        // follows, and waiting for one would fail.
        auto r = client.next(head);
        EXPECT_TRUE(r.has_value()) << path;
        if (head) {
            EXPECT_TRUE(client.received.empty());
        }
        // A missing answer has already been recorded as a failure; the default response lets the
        // test go on to its other checks.
        return r.value_or(httptest::Response{});
    }

    // Written by the cdb tool, an independent writer of the format.
    void writeArchive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& records)
    {
        // Each record reads +keylength,datalength:key->data, so res/help.txt with the content help
        // becomes "+12,4:res/help.txt->help". As the lengths are given, data may hold newlines and
        // NUL bytes.
        std::string input;
        for (const auto& [k, v] : records)
            input += "+" + std::to_string(k.size()) + "," + std::to_string(v.size()) + ":" + k + "->" + v + "\n";
        // An empty line ends the list of records; the tool treats input without it as incomplete.
        input += "\n";
        const std::string src = tmp.file("records");
        std::ofstream(src, std::ios::binary) << input;
        const std::string path = resdir + "/" + name + ".res";
        // The paths go through the shell unquoted, so archive names must be free of blanks and
        // shell characters.
        ASSERT_EQ(std::system(("cdb -c " + path + " < " + src).c_str()), 0);
        // Entries carry no time of their own: their Last-Modified and ETag are expected to show
        // the archive's time, so it is pinned once the tool is done.
        struct timeval times[2] = {{fixedMtime, 0}, {fixedMtime, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }

    // Must stay the first member: docroot and resdir are initialised from it, and members are
    // built in the order of their declaration.
    qvtest::TempDir tmp;
    std::string docroot;
    std::string resdir;
    Server server;
    HttpRouter router;
};

TEST(StaticFiles, ServesFilesWithValidatorsAndTypes)
{
    StaticServer s;
    // 6699 is 1a2b in hex, which the ETag check below looks for literally.
    const std::string body(6699, 'x');
    // The upper-case extension shows that the type is found regardless of case.
    writeFile(s.docroot + "/css/STYLE.CSS", body);
    writeFile(s.docroot + "/README", "plain");
    writeFile(s.docroot + "/exact.html", "<p>exact</p>");

    auto r = s.get("/static/css/STYLE.CSS");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.headers["content-type"], "text/css; charset=utf-8");
    // The name length in the ETag is that of the path with symbolic links resolved, which may
    // differ from docroot if the temporary directory is reached through a link.
    const std::string resolved = fs::canonical(s.docroot + "/css/STYLE.CSS").string();
    EXPECT_EQ(r.headers["etag"], etagOf(fixedMtime, resolved.size(), 6699));
    // Checks the tail against a literal too, so a mistake shared by etagOf and the handler would
    // still show.
    EXPECT_EQ(r.headers["etag"].substr(r.headers["etag"].size() - 6), "-1a2b\"");
    EXPECT_EQ(r.headers["last-modified"], fixedHttpDate);
    // Expires lies three days ahead of the answer; the five seconds allow for the time between the
    // answer and this check.
    const long expires = Date(r.headers["expires"], Date::RFC2822).toEpoch();
    EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(time(nullptr) + 3 * 24 * 3600), 5.0);

    r = s.get("/static/README");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "plain");
    // A name without extension gets no guessed type, and nosniff is left out along with it.
    EXPECT_EQ(r.headers.count("content-type"), 0u);
    EXPECT_EQ(r.headers.count("x-content-type-options"), 0u);

    r = s.get("/exact");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>exact</p>");
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
}

TEST(StaticFiles, CommonExtensionsGoOutWithTheirType)
{
    StaticServer s;
    const std::pair<const char*, const char*> files[] = {
        {"notes.txt", "text/plain; charset=utf-8"},
        {"data.JSON", "application/json"},
        {"feed.xml", "application/xml"},
        {"manual.pdf", "application/pdf"},
        {"page.htm", "text/html; charset=utf-8"},
        {"module.mjs", "text/javascript; charset=utf-8"},
        {"photo.jpeg", "image/jpeg"},
    };
    for (const auto& [name, type] : files) {
        SCOPED_TRACE(name);
        writeFile(s.docroot + "/" + name, "x");
        auto r = s.get(std::string("/static/") + name);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], type);
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    }
    // The cdb handler must name types just as the file handler does. In the archive the key starts
    // with "res/", so /res/docs/help.txt is looked up in docs.res as res/help.txt.
    s.writeArchive("docs", {{"res/help.txt", "help"}});
    auto r = s.get("/res/docs/help.txt");
    EXPECT_EQ(r.body, "help");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
}

TEST(StaticFiles, NothingOutsideTheDirectory)
{
    StaticServer s;
    writeFile(s.tmp.file("secret.txt"), "secret");
    // "htdocs2" begins with "htdocs", so comparing paths as plain strings without a closing slash
    // would take this file for one inside.
    writeFile(s.tmp.file("htdocs2/a"), "sibling");
    writeFile(s.docroot + "/ok.txt", "ok");
    fs::create_symlink(s.tmp.file("secret.txt"), s.docroot + "/link.txt");
    // A relative target is resolved from the link's own directory, so this one stays inside
    // docroot.
    fs::create_symlink("ok.txt", s.docroot + "/inlink.txt");
    fs::create_directory_symlink(s.tmp.path(), s.docroot + "/up");
    fs::create_directories(s.docroot + "/sub");
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a handler
    // that opened it plainly would hang the test.
    ASSERT_EQ(::mkfifo((s.docroot + "/fifo").c_str(), 0600), 0);

    struct Row {
        const char* what;
        std::string path;
        int status;
    };
    // What counts is where the path ends up, not how it is spelled: "../htdocs/ok.txt" leaves and
    // returns and is served. The path is walked for real, not shortened as text, so
    // "ok.txt/../ok.txt" fails because ok.txt is no directory, while "sub/../ok.txt" works because
    // sub exists. A NUL makes the request itself bad, hence 400 and not 404.
    const std::vector<Row> rows = {
        // Outside the directory, existing or not, all alike.
        {"dot-dot segments to an existing file", "/static/..%2Fsecret.txt", 404},
        {"sibling directory sharing the prefix", "/static/..%2Fhtdocs2%2Fa", 404},
        {"symbolic link leading out", "/static/link.txt", 404},
        {"missing file", "/static/nope.txt", 404},
        {"dot-dot to a missing file", "/static/..%2Fnope", 404},
        {"directory", "/static/sub", 404},
        {"FIFO does not block and is not served", "/static/fifo", 404},
        {"symbolic link to a file inside", "/static/inlink.txt", 200},
        {"through a linked directory", "/static/up%2Fsecret.txt", 404},
        {"dot-dot out and back in", "/static/..%2Fhtdocs%2Fok.txt", 200},
        {"a file used as a directory", "/static/ok.txt%2F..%2Fok.txt", 404},
        {"a file inside", "/static/sub%2F..%2Fok.txt", 200},
        {"leading slashes stay inside", "/static/%2F%2Fok.txt", 200},
        {"NUL cuts no name short", "/static/ok.txt%00.png", 400},
        {"NUL alone", "/static/%00", 400},
    };
    // A directory named by its real path has its files opened by their full
    // names; one named through a link is opened through its descriptor.
    fs::create_directory_symlink(s.tmp.path(), s.tmp.file("via"));
    const std::vector<std::string> roots = {s.docroot, s.tmp.file("via") + "/htdocs"};
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        // The route reads docroot anew for each request, so this switches the running server to
        // the other spelling of the same directory.
        s.docroot = root;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            auto r = s.get(row.path);
            EXPECT_EQ(r.status, row.status);
            // This also catches an error page that repeats the requested path, since several of
            // the paths contain these words.
            EXPECT_EQ(r.body.find("secret"), std::string::npos);
            EXPECT_EQ(r.body.find("sibling"), std::string::npos);
        }
    }
}

TEST(StaticFiles, ConditionalRequests)
{
    StaticServer s;
    writeFile(s.docroot + "/app.js", "let a = 1;");
    const std::string etag = s.get("/static/app.js").headers["etag"];
    // With an empty tag the rows below would test nothing, so the test stops here.
    ASSERT_FALSE(etag.empty());

    struct Row {
        const char* what;
        std::string headers;
        int status;
    };
    // A matching tag settles the matter, while a tag that does not match leaves the decision to
    // the date. A date equal to the file's time counts as unchanged: 22:13:20 gives 304, one
    // second earlier gives 200. A date that cannot be parsed is ignored and the file is sent.
    const std::vector<Row> rows = {
        {"matching etag", "If-None-Match: " + etag + "\r\n", 304},
        {"matching etag wins over an older date",
            "If-None-Match: " + etag + "\r\nIf-Modified-Since: Mon, 01 Jan 2001 00:00:00 +0000\r\n", 304},
        {"other etag falls back to the date", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + fixedHttpDate + "\r\n",
            304},
        {"date before the change", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 +0000\r\n", 200},
        {"our own Last-Modified sent back", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304},
        {"date after the change", "If-Modified-Since: Wed, 15 Nov 2023 10:00:00 GMT\r\n", 304},
        {"unparsable date", "If-Modified-Since: yesterday\r\n", 200},
        {"other etag alone", "If-None-Match: \"x\"\r\n", 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = s.get("/static/app.js", row.headers);
        EXPECT_EQ(r.status, row.status);
        // The 304 repeats the tag but carries neither Last-Modified nor Content-Type.
        if (row.status == 304) {
            EXPECT_EQ(r.headers["etag"], etag);
            EXPECT_EQ(r.headers.count("last-modified"), 0u);
            EXPECT_EQ(r.headers.count("content-type"), 0u);
            EXPECT_TRUE(r.body.empty());
        } else {
            EXPECT_EQ(r.body, "let a = 1;");
        }
    }
}

TEST(StaticFiles, HeadSendsNoBodyAndClosesTheFile)
{
    StaticServer s;
    writeFile(s.docroot + "/big.txt", std::string(100000, 'b'));
    s.get("/static/big.txt", "", true); // settle lazily opened descriptors
    const size_t before = openDescriptors();
    auto r = s.get("/static/big.txt", "", true);
    EXPECT_EQ(r.status, 200);
    // HEAD announces the size a GET would send, so the handler has to look at the file although
    // its content stays unsent.
    EXPECT_EQ(r.headers["content-length"], "100000");
    EXPECT_TRUE(r.body.empty());
    // The file must be closed on this path too, where no sending of content comes to an end that
    // could trigger it.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(StaticFiles, EverySizeIsServedWholeAndNeverCompressed)
{
    StaticServer s;
    // Covers the empty file and sizes on both sides of 128 and 16384, where an off-by-one in a
    // limit or a block would show.
    const size_t sizes[] = {0, 1, 127, 128, 16383, 16384, 16385, 100000};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string body;
        // The pattern repeats every 7 bytes, so a block of 16384 bytes that is lost or sent twice
        // shifts the rest and is noticed.
        for (size_t i = 0; i < size; ++i)
            body += static_cast<char>('a' + i % 7); // compresses well
        const std::string name = "/f" + std::to_string(size) + ".css";
        writeFile(s.docroot + name, body);
        s.get("/static" + name); // settle lazily opened descriptors
        const size_t before = openDescriptors();
        auto r = s.get("/static" + name, "Accept-Encoding: gzip\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-length"], std::to_string(size));
        EXPECT_EQ(r.headers.count("content-encoding"), 0u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 100000 bytes twice.
        EXPECT_TRUE(r.body == body);
        EXPECT_EQ(openDescriptors(), before) << "the file is closed once sent";
    }
}

// A file answer leaves in two writes, head and file; the second must not
// wait for the client's acknowledgement of the first, which a client delays
// while it waits for the rest of the answer (some 40 ms every time).
TEST(StaticFiles, KeptAliveConnectionGetsFileAnswersWithoutStalling)
{
    StaticServer s;
    const std::string body(5000, 'f');
    writeFile(s.docroot + "/f.txt", body);
    // One client for all answers, because StaticServer::get would open a new connection each time
    // and the wait between answers could not build up.
    Client client(s.server);
    constexpr int kAnswers = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAnswers; ++i) {
        ASSERT_TRUE(client.send("GET /static/f.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->body, body);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The limit is 20 * 40 / 2 = 400 ms. A stall on every answer would take about 800 ms, which
    // leaves room for a slow machine.
    EXPECT_LT(took, std::chrono::milliseconds(kAnswers * 40 / 2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms for " << kAnswers;
}

TEST(ResourceArchives, EntriesVariantsAndHiddenNames)
{
    StaticServer s;
    const std::string js = "console.log('app');";
    // The handler passes the variant's bytes on untouched, NUL bytes
    // included.
    const std::string gz("\x1f\x8b\x08\x00\x00compressed\x00tail", 20);
    // A compressed variant is stored under the plain key plus ".gz". The one for logo.png is there
    // to prove that it is not used.
    s.writeArchive("app", {{"res/app.js", js}, {"res/app.js.gz", gz}, {"res/only.css", "a{}"},
                              {"res/_private.txt", "private"}, {"res/a/_b.txt", "b"}, {"res/logo.png", "PNG"},
                              {"res/logo.png.gz", "never"}});

    auto r = s.get("/res/app/app.js", "Accept-Encoding: deflate, gzip\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, gz);
    EXPECT_EQ(r.headers["content-encoding"], "gzip");
    // Vary is expected on the plain answer as well, further down; otherwise a cache could hand one
    // form to a client that asked for the other.
    EXPECT_EQ(r.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(r.headers["content-type"], "text/javascript; charset=utf-8");
    // The tag is built from the variant's own key and size, here 13 and 20 bytes, so it ends in
    // -d-14. The plain entry with 10 and 19 bytes ends in -a-13, and the two forms cannot be
    // confused.
    EXPECT_EQ(r.headers["etag"], etagOf(fixedMtime, std::string("res/app.js.gz").size(), gz.size()));
    EXPECT_EQ(r.headers["last-modified"], fixedHttpDate);

    r = s.get("/res/app/app.js");
    EXPECT_EQ(r.body, js);
    EXPECT_EQ(r.headers.count("content-encoding"), 0u);
    EXPECT_EQ(r.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(r.headers["etag"], etagOf(fixedMtime, std::string("res/app.js").size(), js.size()));

    // Only an entry exactly "gzip" counts, the first one decides.
    r = s.get("/res/app/app.js", "Accept-Encoding: gzip;q=1, br\r\n");
    EXPECT_EQ(r.body, js);

    // Without a stored variant the plain entry is sent even though the client accepts gzip.
    r = s.get("/res/app/only.css", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "a{}");
    EXPECT_EQ(r.headers["content-type"], "text/css; charset=utf-8");

    r = s.get("/res/app/logo.png", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(r.body, "PNG") << "no variant for images";
    EXPECT_EQ(r.headers["content-type"], "image/png");

    // A leading underscore in a name hides the entry, although the archive does contain it.
    EXPECT_EQ(s.get("/res/app/_private.txt").status, 404);
    EXPECT_EQ(s.get("/res/app/a/_b.txt").status, 404) << "hidden at any depth";
    EXPECT_EQ(s.get("/res/app/missing.js").status, 404);
    // 10 is the length of the key res/app.js; the request does not ask for gzip, so the plain
    // entry's tag applies.
    EXPECT_EQ(s.get("/res/app/app.js", "If-None-Match: " + etagOf(fixedMtime, 10, js.size()) + "\r\n").status, 304);
}

TEST(ResourceArchives, AnArchiveNobodyInstalledIsNotFound)
{
    StaticServer s;
    qvtest::CaptureLog log(Log::DEBUG);
    // Any name of the route's alphabet reaches the handler; each request
    // for one that does not exist is the client's 404, worth a debug line
    // at most.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.get("/res/nothere/app.js").status, 404);
    // A hidden name in a missing archive gets the same answer as any other name.
    EXPECT_EQ(s.get("/res/nothere/_x").status, 404);
    size_t debug = 0;
    for (const auto& line : log.lines()) {
        // The lines are judged before the broken archive is requested below, as only missing
        // archives have to stay at debug level.
        EXPECT_EQ(line.level, Log::DEBUG) << line.text;
        debug += line.text.find("nothere.res") != std::string::npos;
    }
    // At least one line per request of the loop has to name the file looked for, so the failure
    // can still be traced.
    EXPECT_GE(debug, 3u);
    // An archive that is there and cannot be read is the server's fault.
    writeFile(s.resdir + "/broken.res", "short");
    // Five bytes are less than the 2048-byte table every cdb file starts with, so the archive
    // cannot be opened.
    EXPECT_EQ(s.get("/res/broken/app.js").status, 500);
}

TEST(ResourceArchives, OverrideDirectoryWinsAndStaysInside)
{
    StaticServer s;
    s.writeArchive("app", {{"res/app.js", "archive"}});
    writeFile(s.tmp.file("secret.txt"), "secret");
    // This first request makes the server open the archive, so the override below has to work
    // against one already in use.
    EXPECT_EQ(s.get("/res/app/app.js").body, "archive");

    // Without restart: the loose file replaces the entry from now on.
    writeFile(s.resdir + "/app.res.d/app.js", "override");
    // Loose files live in a directory named like the archive plus ".d", without the "res/" of the
    // keys: app.res.d/app.js stands in for res/app.js.
    auto r = s.get("/res/app/app.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "override");
    EXPECT_EQ(r.headers["content-type"], "text/javascript; charset=utf-8");

    // Two steps up from res/app.res.d is the temporary directory itself, where secret.txt really
    // exists.
    r = s.get("/res/app/..%2F..%2Fsecret.txt");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);

    // Hidden names stay hidden under every spelling of the path.
    writeFile(s.resdir + "/app.res.d/_hidden.txt", "concealed-content");
    writeFile(s.resdir + "/app.res.d/sub/_hidden.txt", "concealed-content");
    writeFile(s.resdir + "/app.res.d/sub/x", "x");
    // The hidden files hold a text that is not part of any path, so finding it in a body means
    // that content got out and not just a name.
    for (const char* path : {"/res/app/_hidden.txt", "/res/app/./_hidden.txt", "/res/app//_hidden.txt",
             "/res/app/sub/../_hidden.txt", "/res/app/sub%2F..%2F_hidden.txt", "/res/app/sub/_hidden.txt",
             "/res/app/sub/./_hidden.txt"}) {
        r = s.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body.find("concealed-content"), std::string::npos) << path;
    }
    // Counterpart to the loop: a dot segment alone does not lead to 404, so the refusals above are
    // due to the hidden name.
    EXPECT_EQ(s.get("/res/app/sub/./x").body, "x");
}

TEST(StaticFiles, ADirectoryReplacedUnderItsNameIsFollowed)
{
    StaticServer s;
    writeFile(s.docroot + "/a.txt", "first");
    EXPECT_EQ(s.get("/static/a.txt").body, "first");
    // A descriptor kept from the first request would still reach the renamed directory and serve
    // "first" again.
    fs::rename(s.docroot, s.tmp.file("old-htdocs"));
    writeFile(s.docroot + "/a.txt", "second");
    auto r = s.get("/static/a.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "second");

    fs::remove_all(s.docroot);
    fs::create_directory_symlink(s.tmp.file("old-htdocs"), s.docroot);
    r = s.get("/static/a.txt");
    EXPECT_EQ(r.status, 200) << "a link naming the directory itself is the operator's choice";
    EXPECT_EQ(r.body, "first");
    // The path now resolves into old-htdocs, which makes the name four bytes longer than it was
    // under htdocs; the tag has to follow the resolved path.
    const std::string resolved = fs::canonical(s.docroot + "/a.txt").string();
    EXPECT_EQ(r.headers["etag"], etagOf(fixedMtime, resolved.size(), 5));

    // Removes the link and not the directory behind it. With no directory under the name any more,
    // the answer is a plain 404.
    fs::remove(s.docroot);
    EXPECT_EQ(s.get("/static/a.txt").status, 404);
}

TEST(StaticFiles, MissingPathCannotForgeLogLines)
{
    StaticServer s;
    qvtest::CaptureLog log(Log::DEBUG);
    // %0D%0A decodes to CR and LF; written out raw, the rest would begin a log line of its own.
    EXPECT_EQ(s.get("/static/nope%0D%0A<0>%20EMERG%20forged").status, 404);
    bool mentioned = false;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
        mentioned = mentioned || line.text.find("nope\\x0d\\x0a<0> EMERG forged") != std::string::npos;
    }
    // Without this the test would also pass if nothing had been logged at all.
    EXPECT_TRUE(mentioned);
}

// A plus means a blank in form data but not in a path. Both files exist, so decoding it wrongly
// would show up as the wrong body.
TEST(StaticFiles, PlusInAPathIsAPlus)
{
    StaticServer s;
    writeFile(s.docroot + "/a+b.txt", "plus");
    writeFile(s.docroot + "/a b.txt", "space");
    EXPECT_EQ(s.get("/static/a+b.txt").body, "plus");
    EXPECT_EQ(s.get("/static/a%20b.txt").body, "space");
}

} // namespace

} // namespace statichandlers_test
