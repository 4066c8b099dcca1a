// The file manager through the real panel and the panel host's own agent:
// curl works on a web space over the REST API with an API key, the agent
// does the work as the web space's user below its home, and what the
// client is told is checked against the files themselves. Paths that leave
// the web space, links that lead out of it, other customers' keys, a
// read-only key and names with a line break are refused, and nothing
// outside changes.

#include "WebRoadFixture.h"

#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <map>
#include <fstream>

namespace webspacefilesroad_test {

namespace {

using namespace servicetest;
namespace fs = std::filesystem;

using Params = std::vector<std::pair<std::string, std::string>>;

// One REST request of the file manager.
struct Call {
    Call(std::string m, std::string r, Params p = {}, std::string j = "", std::string u = "")
        : method(std::move(m)), route(std::move(r)), params(std::move(p)), json(std::move(j)), upload(std::move(u))
    {
    }
    std::string method;
    // Below "/webspace/<contract>".
    std::string route;
    Params params;
    // Sent as the body, as JSON.
    std::string json;
    // A file sent as the body, as an upload sends it.
    std::string upload;
};

struct Answer {
    std::string status;
    std::string body;
    std::string head;
};

std::string sha256(const std::string& bytes)
{
    const auto digest = Hash::hash(bytes, Hash::SHA256);
    return StringUtil::toHex(digest.data(), digest.size());
}

class FilesRoad : public WebRoad {
protected:
    static std::string encoded(const std::string& text)
    {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    static std::string form(const Params& params)
    {
        std::string out;
        for (const auto& [name, value] : params)
            out += (out.empty() ? "" : "&") + encoded(name) + "=" + encoded(value);
        return out;
    }

    // A GET's parameters, an upload's and a permission change's (whose
    // body is the file or the JSON) go into the query string; the other
    // changes send them as a form, as a browser's form does.
    static bool inQuery(const Call& call)
    {
        return call.method == "GET" || !call.json.empty() || !call.upload.empty();
    }

    std::string url(const std::string& contract, const Call& call) const
    {
        std::string u = "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1/webspace/" + contract +
                        call.route;
        if (inQuery(call) && !call.params.empty())
            u += "?" + form(call.params);
        return u;
    }

    // The request with curl as a client sends it, waited for.
    Answer send(const std::string& contract, const Call& call, const std::string& key = kKey)
    {
        const std::string out = tmp.file("answer-" + std::to_string(++_calls));
        const std::string head = out + ".head";
        std::vector<std::string> args{"/usr/bin/curl", "-sk", "-m", "60", "-o", out, "-D", head, "-w", "%{http_code}",
                                      "-X", call.method, "-H", "Authorization: Bearer " + key,
                                      "-H", "Accept: application/json"};
        if (!call.json.empty()) {
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", call.json});
        } else if (!call.upload.empty()) {
            args.insert(args.end(), {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + call.upload});
        } else if (!inQuery(call)) {
            args.insert(args.end(), {"-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary",
                                     form(call.params)});
        }
        args.push_back(url(contract, call));
        Answer a;
        a.status = testsupport::run(args).out;
        a.body = testsupport::readFile(out);
        a.head = testsupport::readFile(head);
        return a;
    }

    // A contract of web space whose system user is made; its home.
    std::string ownWebSpace(const std::string& name)
    {
        // Its FTP accounts give the administrator the files right on it.
        nlohmann::json made = makeOwnWebContract(name, {{"ftpAccounts", 5}});
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        EXPECT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
        return webPath(name);
    }

    // The names of a listing's entries; empty when the answer is none.
    static std::set<std::string> names(const Answer& a)
    {
        std::set<std::string> out;
        nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
        if (!j.is_object() || !j.contains("data") || !j["data"].is_array())
            return out;
        for (const auto& e : j["data"])
            out.insert(e.value("name", ""));
        return out;
    }

    static nlohmann::json entry(const Answer& a, const std::string& name)
    {
        nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
        if (j.is_object() && j.contains("data") && j["data"].is_array())
            for (const auto& e : j["data"])
                if (e.value("name", "") == name)
                    return e;
        return nullptr;
    }

    // Owner and permission bits of a path itself (a link is not followed).
    static std::pair<uid_t, unsigned> ownerAndMode(const std::string& path)
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return {static_cast<uid_t>(-1), 0};
        return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
    }

    // How many open descriptors of all processes lead to the file.
    static size_t holders(const std::string& path)
    {
        const fs::path real = fs::canonical(path);
        size_t n = 0;
        std::error_code ec;
        for (const auto& proc : fs::directory_iterator("/proc", ec)) {
            const std::string pid = proc.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code gone;
            for (const auto& fd : fs::directory_iterator(proc.path() / "fd", gone)) {
                std::error_code unreadable;
                if (fs::read_symlink(fd.path(), unreadable) == real)
                    ++n;
            }
        }
        return n;
    }

    static uid_t uidOf(const std::string& user)
    {
        passwd* pw = ::getpwnam(user.c_str());
        return pw ? pw->pw_uid : static_cast<uid_t>(-1);
    }

    // A file as its user would have left it there.
    static void placeAs(const std::string& user, const std::string& path, const std::string& content, mode_t mode)
    {
        std::ofstream(path, std::ios::binary) << content;
        passwd* pw = ::getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr) << user;
        ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    static void linkAs(const std::string& user, const std::string& target, const std::string& path)
    {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        passwd* pw = ::getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr) << user;
        ASSERT_EQ(::lchown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
    }

    // An API key of the administrator with only these CRUD bits.
    std::string adminKey(const std::string& key, uint32_t crud)
    {
        addAdminApiKey(tmp / "db/panel.db", key, "crud" + std::to_string(crud), crud);
        return key;
    }

    // An API key of the customer's main user, with the API and the files
    // right given to the customer as the provider gives them.
    std::string customerKey(const std::string& number, const std::string& key)
    {
        for (const char* right : {"1, 2", "2, 5"})
            sql(std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) "
                            "SELECT CUST_ID, ") + right + ", 0 FROM CUSTOMERS WHERE CUST_CID='" + number + "'");
        std::string user = query("SELECT U_ID FROM USERS, CUSTOMERS WHERE U_CUSTOMERID=CUST_ID AND CUST_CID='" +
                                 number + "' ORDER BY U_ID");
        user = user.substr(0, user.find('\n'));
        EXPECT_FALSE(user.empty()) << number;
        addAdminApiKey(tmp / "db/panel.db", key, "customer" + number, 15);
        sql("UPDATE APIKEYS SET AK_USERID=" + user + " WHERE AK_NAME='customer" + number + "'");
        return key;
    }

private:
    int _calls = 0;
};

TEST_F(FilesRoad, AnUploadedFileComesBackWhole)
{
    startPanel();
    const std::string name = uniqueName("wf");
    const std::string home = ownWebSpace(name);
    ASSERT_FALSE(HasFailure());

    // Three MiB and a bit, every byte value, in no repeating run.
    std::string content;
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < 3 * 1024 * 1024 + 17; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        content.push_back(static_cast<char>(x));
    }
    const std::string source = tmp.file("source.bin");
    std::ofstream(source, std::ios::binary) << content;

    Answer up = send(name, {"POST", "/files/upload", {{"path", "report q.bin"}}, "", source});
    EXPECT_EQ(up.status, "204") << up.body << log();
    const std::string placed = home + "/report q.bin";
    EXPECT_TRUE(testsupport::readFile(placed) == content) << "the file in the web space differs";
    EXPECT_EQ(ownerAndMode(placed), std::make_pair(uidOf(name), 0644u)) << "written as the web space's user";

    Answer back = send(name, {"GET", "/files/download", {{"path", "/report q.bin"}}});
    EXPECT_EQ(back.status, "200") << log();
    EXPECT_TRUE(back.body == content) << "the download differs";
    EXPECT_NE(back.head.find("attachment; filename=\"report q.bin\""), std::string::npos) << back.head;
}

// Every operation of the file manager once, as a client uses them on a
// site: the answers, and the files as the web space's user left them.
TEST_F(FilesRoad, AWebSpaceIsListedChangedAndItsLogFollowedAsItsUser)
{
    startPanel();
    const std::string name = uniqueName("wm");
    const std::string home = ownWebSpace(name);
    ASSERT_FALSE(HasFailure());
    const uid_t uid = uidOf(name);

    // The web space as the agent made it.
    Answer root = send(name, {"GET", "/files", {{"path", "/"}}});
    ASSERT_EQ(root.status, "200") << root.body << log();
    for (const char* dir : {".", "..", "htdocs", "logs", "tmp"})
        EXPECT_TRUE(names(root).count(dir)) << dir << " " << root.body;
    const nlohmann::json htdocs = entry(root, "htdocs");
    EXPECT_EQ(htdocs.value("type", ""), "dir") << root.body;
    EXPECT_EQ(htdocs.value("user", ""), name) << root.body;
    // Closed to the other web spaces: the web server serves it as its own
    // user.
    EXPECT_EQ(htdocs.value("mode", ""), "0750") << root.body;
    EXPECT_EQ(htdocs.value("group", ""), name) << root.body;
    // The web directories alone: the document root (the application
    // directory is not there yet).
    Answer webDirs = send(name, {"GET", "/files", {{"path", "/"}, {"show", "httpdirs"}}});
    ASSERT_EQ(webDirs.status, "200") << webDirs.body;
    EXPECT_EQ(names(webDirs), std::set<std::string>{"htdocs"}) << webDirs.body;

    // A directory for the site, and files uploaded into it and into
    // directories that do not exist yet.
    Answer made = send(name, {"POST", "/files/mkdir", {{"path", "/htdocs/site/"}}});
    ASSERT_EQ(made.status, "204") << made.body << log();
    EXPECT_EQ(ownerAndMode(home + "/htdocs/site"), std::make_pair(uid, 0755u));
    std::string page = "<!doctype html><title>road</title>\n";
    for (int i = 0; i < 4000; ++i)
        page += "<p>line " + std::to_string(i) + "</p>\n";
    const std::string pageFile = tmp.file("index.html");
    std::ofstream(pageFile, std::ios::binary) << page;
    Answer up = send(name, {"POST", "/files/upload", {{"path", "/htdocs/site/index.html"}}, "", pageFile});
    ASSERT_EQ(up.status, "204") << up.body << log();
    EXPECT_EQ(testsupport::readFile(home + "/htdocs/site/index.html"), page);
    EXPECT_EQ(ownerAndMode(home + "/htdocs/site/index.html"), std::make_pair(uid, 0644u));
    Answer deep = send(name, {"POST", "/files/upload", {{"path", "/htdocs/assets/css/site.css"}}, "", pageFile});
    ASSERT_EQ(deep.status, "204") << deep.body << log();
    EXPECT_EQ(testsupport::readFile(home + "/htdocs/assets/css/site.css"), page);
    for (const char* made : {"/htdocs/assets", "/htdocs/assets/css"})
        EXPECT_EQ(ownerAndMode(home + made), std::make_pair(uid, 0755u)) << made;
    EXPECT_EQ(ownerAndMode(home + "/htdocs/assets/css/site.css"), std::make_pair(uid, 0644u));
    // Relative to the web space as well, and empty.
    const std::string nothing = tmp.file("nothing");
    std::ofstream(nothing).flush();
    Answer empty = send(name, {"POST", "/files/upload", {{"path", "htdocs/empty/none.txt"}}, "", nothing});
    ASSERT_EQ(empty.status, "204") << empty.body << log();
    EXPECT_EQ(ownerAndMode(home + "/htdocs/empty/none.txt"), std::make_pair(uid, 0644u));
    EXPECT_EQ(fs::file_size(home + "/htdocs/empty/none.txt"), 0u);

    // Below the document root the web-directory view holds directories
    // only.
    Answer inRoot = send(name, {"GET", "/files", {{"path", "/htdocs"}, {"show", "httpdirs"}}});
    ASSERT_EQ(inRoot.status, "200") << inRoot.body;
    EXPECT_TRUE(names(inRoot).count("site") && names(inRoot).count("assets")) << inRoot.body;
    EXPECT_FALSE(names(inRoot).count("index.html")) << inRoot.body;
    Answer onlyFiles = send(name, {"GET", "/files", {{"path", "/htdocs/site"}, {"show", "files"}}});
    ASSERT_EQ(onlyFiles.status, "200") << onlyFiles.body;
    EXPECT_EQ(names(onlyFiles), std::set<std::string>{"index.html"}) << onlyFiles.body;
    // One file is described by itself.
    Answer one = send(name, {"GET", "/files", {{"path", "/htdocs/site/index.html"}}});
    ASSERT_EQ(one.status, "200") << one.body;
    const nlohmann::json described = nlohmann::json::parse(one.body, nullptr, false);
    ASSERT_TRUE(described.is_object() && described["data"].is_object()) << one.body;
    EXPECT_EQ(described["data"].value("size", -1), static_cast<int64_t>(page.size()));
    EXPECT_EQ(described["data"].value("user", ""), name);

    // Moved, copied, its mode changed: each as the user.
    Answer moved = send(name, {"PATCH", "/files/mv", {{"from", "/htdocs/site/index.html"}, {"to", "/htdocs/site/home.html"}}});
    ASSERT_EQ(moved.status, "204") << moved.body << log();
    EXPECT_FALSE(fs::exists(home + "/htdocs/site/index.html"));
    EXPECT_EQ(testsupport::readFile(home + "/htdocs/site/home.html"), page);
    EXPECT_EQ(ownerAndMode(home + "/htdocs/site/home.html"), std::make_pair(uid, 0644u));
    Answer onto = send(name, {"PATCH", "/files/mv", {{"from", "/htdocs/site/home.html"}, {"to", "/htdocs/assets/css/site.css"}}});
    EXPECT_EQ(onto.status, "409") << onto.body;
    EXPECT_TRUE(fs::exists(home + "/htdocs/site/home.html"));
    Answer copied = send(name, {"PATCH", "/files/cp", {{"from", "/htdocs/site/home.html"}, {"to", "/htdocs/site/copy.html"}}});
    ASSERT_EQ(copied.status, "204") << copied.body << log();
    EXPECT_EQ(testsupport::readFile(home + "/htdocs/site/copy.html"), page);
    EXPECT_EQ(ownerAndMode(home + "/htdocs/site/copy.html"), std::make_pair(uid, 0644u));
    // A directory without "recursive" is refused with the reason, not
    // answered as copied with nothing made.
    Answer flat = send(name, {"PATCH", "/files/cp", {{"from", "/htdocs/assets"}, {"to", "/htdocs/assets3"}}});
    EXPECT_EQ(flat.status, "400") << flat.body << log();
    EXPECT_NE(flat.body.find("A directory is copied only with recursive=true"), std::string::npos) << flat.body;
    EXPECT_FALSE(fs::exists(home + "/htdocs/assets3"));
    Answer tree = send(name, {"PATCH", "/files/cp", {{"from", "/htdocs/assets"}, {"to", "/htdocs/assets2"}, {"recursive", "true"}}});
    ASSERT_EQ(tree.status, "204") << tree.body << log();
    EXPECT_EQ(testsupport::readFile(home + "/htdocs/assets2/css/site.css"), page);
    EXPECT_EQ(ownerAndMode(home + "/htdocs/assets2/css"), std::make_pair(uid, 0755u));
    Answer chmod = send(name, {"PATCH", "/files/perms", {{"path", "/htdocs/site/copy.html"}}, R"({"mode": "0600"})"});
    ASSERT_EQ(chmod.status, "204") << chmod.body << log();
    EXPECT_EQ(ownerAndMode(home + "/htdocs/site/copy.html"), std::make_pair(uid, 0600u));
    Answer listed = send(name, {"GET", "/files", {{"path", "/htdocs/site"}}});
    EXPECT_EQ(entry(listed, "copy.html").value("mode", ""), "0600") << listed.body;

    // A mode that is no octal number is refused before it reaches the
    // agent.
    Answer letters = send(name, {"PATCH", "/files/perms", {{"path", "/htdocs/site/copy.html"}}, R"({"mode": "rwx"})"});
    EXPECT_EQ(letters.status, "400") << letters.body << log();
    EXPECT_EQ(ownerAndMode(home + "/htdocs/site/copy.html"), std::make_pair(uid, 0600u));

    // Directories the host's administrator keeps: one the user may read
    // but not write is listed as read-only; one the user may not read is
    // refused, and nothing is uploaded into either.
    fs::create_directories(home + "/htdocs/locked");
    fs::create_directories(home + "/htdocs/closed");
    fs::permissions(home + "/htdocs/closed", fs::perms::owner_all);
    Answer locked = send(name, {"GET", "/files", {{"path", "/htdocs/locked"}}});
    ASSERT_EQ(locked.status, "200") << locked.body;
    EXPECT_EQ(entry(locked, ".").value("readOnly", false), true) << locked.body;
    EXPECT_FALSE(entry(listed, ".").contains("readOnly")) << listed.body;
    Answer closed = send(name, {"GET", "/files", {{"path", "/htdocs/closed"}}});
    EXPECT_EQ(closed.status, "403") << closed.body;
    EXPECT_NE(closed.body.find("Access denied"), std::string::npos) << closed.body;
    for (const char* dir : {"/htdocs/locked", "/htdocs/closed"}) {
        const std::string into = std::string(dir) + "/index.html";
        Answer refused = send(name, {"POST", "/files/upload", {{"path", into}}, "", pageFile});
        EXPECT_EQ(refused.status, "403") << into << ": " << refused.body << log();
        EXPECT_NE(refused.body.find("Access denied"), std::string::npos) << refused.body;
        EXPECT_FALSE(fs::exists(home + into)) << into;
    }
    // An empty upload truncates a file the user may write in place, even
    // there, and makes none the directory does not let it make.
    placeAs(name, home + "/htdocs/locked/status.txt", "busy\n", 0664);
    Answer truncated = send(name, {"POST", "/files/upload", {{"path", "/htdocs/locked/status.txt"}}, "", nothing});
    EXPECT_EQ(truncated.status, "204") << truncated.body << log();
    EXPECT_EQ(fs::file_size(home + "/htdocs/locked/status.txt"), 0u);
    EXPECT_EQ(ownerAndMode(home + "/htdocs/locked/status.txt"), std::make_pair(uid, 0664u));
    Answer emptyNew = send(name, {"POST", "/files/upload", {{"path", "/htdocs/locked/new.txt"}}, "", nothing});
    EXPECT_EQ(emptyNew.status, "403") << emptyNew.body << log();
    EXPECT_FALSE(fs::exists(home + "/htdocs/locked/new.txt"));
    Answer notMade = send(name, {"POST", "/files/upload", {{"path", "/htdocs/locked/below/index.html"}}, "", pageFile});
    EXPECT_EQ(notMade.status, "500") << notMade.body << log();
    EXPECT_NE(notMade.body.find("Failed to create target directory"), std::string::npos) << notMade.body;
    EXPECT_FALSE(fs::exists(home + "/htdocs/locked/below"));
    // Nothing of the refused uploads is left behind: tmp holds the PHP
    // sessions' directory alone.
    std::set<std::string> inTmp;
    for (const auto& e : fs::directory_iterator(home + "/tmp"))
        inTmp.insert(e.path().filename().string());
    EXPECT_EQ(inTmp, std::set<std::string>{"sessions"});

    // Removed: a file, a tree only when asked for.
    Answer gone = send(name, {"DELETE", "/files/rm", {{"path", "/htdocs/site/copy.html"}}});
    ASSERT_EQ(gone.status, "204") << gone.body << log();
    EXPECT_FALSE(fs::exists(home + "/htdocs/site/copy.html"));
    Answer full = send(name, {"DELETE", "/files/rm", {{"path", "/htdocs/assets2"}}});
    EXPECT_EQ(full.status, "500") << full.body;
    EXPECT_TRUE(fs::exists(home + "/htdocs/assets2/css/site.css"));
    Answer treeGone = send(name, {"DELETE", "/files/rm", {{"path", "/htdocs/assets2"}, {"recursive", "true"}}});
    ASSERT_EQ(treeGone.status, "204") << treeGone.body << log();
    EXPECT_FALSE(fs::exists(home + "/htdocs/assets2"));

    // The agent's refusals reach the client with their status.
    const std::pair<Call, const char*> refusals[] = {
        {{"GET", "/files", {{"path", "/htdocs/missing"}}}, "404"},
        {{"GET", "/files/download", {{"path", "/htdocs/missing.html"}}}, "404"},
        {{"GET", "/files/download", {{"path", "/htdocs/site"}}}, "400"},
        {{"GET", "/log/stream", {{"path", "/logs/missing.log"}, {"offset", "0"}}}, "404"},
        {{"POST", "/files/mkdir", {{"path", "/htdocs/missing/below"}}}, "404"},
        {{"POST", "/files/mkdir", {{"path", "/"}}}, "400"},
        {{"PATCH", "/files/perms", {{"path", "/htdocs/missing.html"}}, R"({"mode": "0644"})"}, "404"},
        {{"PATCH", "/files/cp", {{"from", "/htdocs/site/home.html"}, {"to", "/htdocs/assets"}}}, "409"},
        {{"DELETE", "/files/rm", {{"path", "/htdocs/missing.html"}}}, "404"},
    };
    for (const auto& [call, status] : refusals) {
        const Answer a = send(name, call);
        EXPECT_EQ(a.status, status) << call.method << " " << call.route << " " << call.params.front().second << ": "
                                    << a.body;
    }

    // A download is the file, byte for byte.
    Answer down = send(name, {"GET", "/files/download", {{"path", "/htdocs/site/home.html"}}});
    ASSERT_EQ(down.status, "200") << log();
    const std::string onDisk = testsupport::run({"/usr/bin/sha256sum", home + "/htdocs/site/home.html"}).out;
    EXPECT_EQ(sha256(down.body), onDisk.substr(0, 64));
    EXPECT_NE(down.head.find("filename=\"home.html\""), std::string::npos) << down.head;

    // The web server's logs (written as it writes them, as root): the
    // log files of the directory and one level below, nothing else.
    const std::string logs = home + "/logs";
    const std::string access = logs + "/access.log";
    std::ofstream(access) << "first line\nsecond line\nthird line\n";
    fs::create_directories(logs + "/2026");
    std::ofstream(logs + "/2026/error.log") << "an error\n";
    std::ofstream(logs + "/notes.txt") << "not a log\n";
    fs::create_directories(logs + "/dir.log");
    Answer logList = send(name, {"GET", "/log/files"});
    ASSERT_EQ(logList.status, "200") << logList.body << log();
    EXPECT_EQ(nlohmann::json::parse(logList.body, nullptr, false),
              nlohmann::json({{"success", true}, {"data", {"access.log", "2026/error.log"}}}))
        << logList.body;
    // A subdirectory the user may not open is passed over; a logs
    // directory it may not read fails the list instead of answering it
    // empty, and the log names the pattern.
    fs::permissions(logs + "/2026", fs::perms::none);
    Answer passedOver = send(name, {"GET", "/log/files"});
    EXPECT_EQ(nlohmann::json::parse(passedOver.body, nullptr, false),
              nlohmann::json({{"success", true}, {"data", {"access.log"}}}))
        << passedOver.body << log();
    fs::permissions(logs + "/2026", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const fs::perms logsMode = fs::status(logs).permissions();
    fs::permissions(logs, fs::perms::none);
    Answer unreadable = send(name, {"GET", "/log/files"});
    fs::permissions(logs, logsMode);
    EXPECT_EQ(unreadable.status, "500") << unreadable.body << log();
    EXPECT_NE(unreadable.body.find("Failed to list logfiles"), std::string::npos) << unreadable.body;
    EXPECT_TRUE(waitFor([&] { return log().find("/logs/*.log) failed (list logfiles)") != std::string::npos; }, 30))
        << log();

    // Followed from the last whole line of its last 15 bytes; a line the
    // server writes while the client watches comes after it.
    {
        LiveChild follow({"/usr/bin/curl", "-sNk", "-m", "60", "-H", "Authorization: Bearer " + kKey,
                          url(name, {"GET", "/log/stream", {{"path", "/logs/access.log"}, {"offset", "15"}}})},
                         tmp.file("follow.out"));
        ASSERT_TRUE(follow.waitFor("third line\n")) << follow.output() << log();
        std::ofstream(access, std::ios::app) << "appended while followed\n";
        ASSERT_TRUE(follow.waitFor("appended while followed\n")) << follow.output() << log();
        EXPECT_EQ(follow.output(), "third line\nappended while followed\n");
        EXPECT_GT(holders(access), 0u);
    }
    // The client gone, the agent lets go of the log once the panel has
    // found it gone: a stream never ends by itself.
    std::ofstream(access, std::ios::app) << "written after the client left\n";
    EXPECT_TRUE(waitFor([&] { return holders(access) == 0; }, 30)) << log();
}

// Hostile requests, each refused where the file manager draws its line;
// afterwards nothing outside the web space, nor in it, has changed.
TEST_F(FilesRoad, PathsLinksKeysAndNamesThatReachOutsideAreRefused)
{
    startPanel();
    const std::string name = uniqueName("wh");
    const std::string home = ownWebSpace(name);
    // A second web space with a user of its own, another customer's.
    const std::string customer = makeCustomer("F" + std::to_string(::getpid() % 100000));
    const std::string neighbour = uniqueName("wn");
    nlohmann::json theirs = makeWebContract(customer, neighbour, 100, {{"ftpAccounts", 5}});
    ASSERT_EQ(theirs["status"], 201) << theirs.dump() << log();
    ASSERT_TRUE(systemAccountMade(neighbour)) << systemAccountStatus(neighbour) << "\n" << log();
    ASSERT_FALSE(HasFailure());
    const std::string neighbourHome = webPath(neighbour);
    const std::string theirKey = customerKey(customer, "filesroadcustomerkeyfilesroad001");
    const std::string readOnly = adminKey("filesroadreadonlykeyfilesroad001", 2);

    placeAs(name, home + "/htdocs/keep.txt", "kept as it is\n", 0640);
    placeAs(neighbour, neighbourHome + "/htdocs/secret.txt", "the neighbour's secret\n", 0644);
    linkAs(name, "/etc/shadow", home + "/htdocs/shadow");
    linkAs(name, neighbourHome + "/htdocs/secret.txt", home + "/htdocs/neighbour");
    linkAs(name, neighbourHome + "/htdocs", home + "/htdocs/neighbourdir");
    ASSERT_FALSE(HasFailure());
    const std::string source = tmp.file("planted.bin");
    std::ofstream(source, std::ios::binary) << "planted\n";
    std::ofstream(tmp.file("empty"));
    const auto shadowMode = ownerAndMode("/etc/shadow");

    // The keys work where they may, so that their refusals below are the
    // file manager's.
    EXPECT_EQ(send(neighbour, {"GET", "/files", {{"path", "/htdocs"}}}, theirKey).status, "200") << log();
    EXPECT_EQ(send(name, {"GET", "/files", {{"path", "/htdocs"}}}, readOnly).status, "200") << log();
    EXPECT_EQ(send(name, {"GET", "/files/download", {{"path", "/htdocs/keep.txt"}}}).body, "kept as it is\n");

    const std::string adminsKey = kKey;
    struct Row {
        const char* what;
        std::string key;
        std::string contract;
        Call call;
        const char* status;
    };
    // The links to the neighbour's web space end at its closed home, which
    // the web space's user (whom the file manager acts as) cannot enter:
    // not found, before the file manager's own check of the link.
    const Row rows[] = {
        {"'..' in a listing", adminsKey, name, {"GET", "/files", {{"path", "/htdocs/../.."}}}, "400"},
        {"'..' in a download", adminsKey, name, {"GET", "/files/download", {{"path", "../../../../etc/passwd"}}}, "400"},
        {"'..' in a followed log", adminsKey, name, {"GET", "/log/stream", {{"path", "../../../../etc/passwd"}, {"offset", "0"}}}, "400"},
        {"'..' as an upload's target", adminsKey, name, {"POST", "/files/upload", {{"path", "../escaped.bin"}}, "", source}, "400"},
        {"'..' as a new directory", adminsKey, name, {"POST", "/files/mkdir", {{"path", "/../made"}}}, "400"},
        {"'..' as a move's target", adminsKey, name, {"PATCH", "/files/mv", {{"from", "/htdocs/keep.txt"}, {"to", "/../../moved.txt"}}}, "400"},
        {"'..' as a copy's source", adminsKey, name, {"PATCH", "/files/cp", {{"from", "/../" + neighbour + "/htdocs/secret.txt"}, {"to", "/htdocs/got.txt"}}}, "400"},
        {"'..' as what is removed", adminsKey, name, {"DELETE", "/files/rm", {{"path", "/htdocs/../../" + neighbour + "/htdocs/secret.txt"}}}, "400"},
        {"a link to /etc/shadow, downloaded", adminsKey, name, {"GET", "/files/download", {{"path", "/htdocs/shadow"}}}, "400"},
        {"a link to /etc/shadow, described", adminsKey, name, {"GET", "/files", {{"path", "/htdocs/shadow"}}}, "400"},
        {"a link to /etc/shadow, followed", adminsKey, name, {"GET", "/log/stream", {{"path", "/htdocs/shadow"}, {"offset", "0"}}}, "400"},
        {"a link to /etc/shadow, its mode changed", adminsKey, name, {"PATCH", "/files/perms", {{"path", "/htdocs/shadow"}}, R"({"mode": "0666"})"}, "400"},
        {"a link to /etc/shadow, an empty upload onto it", adminsKey, name, {"POST", "/files/upload", {{"path", "/htdocs/shadow"}}, "", tmp.file("empty")}, "400"},
        {"a link to the neighbour's file, downloaded", adminsKey, name, {"GET", "/files/download", {{"path", "/htdocs/neighbour"}}}, "404"},
        {"a link to the neighbour's directory, listed", adminsKey, name, {"GET", "/files", {{"path", "/htdocs/neighbourdir"}}}, "404"},
        {"a link to the neighbour's directory, uploaded into", adminsKey, name, {"POST", "/files/upload", {{"path", "/htdocs/neighbourdir/planted.txt"}}, "", source}, "404"},
        {"a link to the neighbour's directory, copied out of", adminsKey, name, {"PATCH", "/files/cp", {{"from", "/htdocs/neighbourdir/secret.txt"}, {"to", "/htdocs/got.txt"}}}, "404"},
        {"a link to the neighbour's directory, a directory made in it", adminsKey, name, {"POST", "/files/mkdir", {{"path", "/htdocs/neighbourdir/made"}}}, "404"},
        {"a link to the neighbour's directory, removed from", adminsKey, name, {"DELETE", "/files/rm", {{"path", "/htdocs/neighbourdir/secret.txt"}}}, "404"},
        {"another customer's key lists", theirKey, name, {"GET", "/files", {{"path", "/"}}}, "404"},
        {"another customer's key downloads", theirKey, name, {"GET", "/files/download", {{"path", "/htdocs/keep.txt"}}}, "404"},
        {"another customer's key uploads", theirKey, name, {"POST", "/files/upload", {{"path", "/htdocs/planted.txt"}}, "", source}, "404"},
        {"another customer's key removes", theirKey, name, {"DELETE", "/files/rm", {{"path", "/htdocs/keep.txt"}}}, "404"},
        {"another customer's key lists the logs", theirKey, name, {"GET", "/log/files"}, "404"},
        {"a read-only key changes a mode", readOnly, name, {"PATCH", "/files/perms", {{"path", "/htdocs/keep.txt"}}, R"({"mode": "0666"})"}, "401"},
        {"a read-only key removes", readOnly, name, {"DELETE", "/files/rm", {{"path", "/htdocs/keep.txt"}}}, "401"},
        {"a read-only key moves", readOnly, name, {"PATCH", "/files/mv", {{"from", "/htdocs/keep.txt"}, {"to", "/htdocs/moved.txt"}}}, "401"},
        {"a read-only key copies", readOnly, name, {"PATCH", "/files/cp", {{"from", "/htdocs/keep.txt"}, {"to", "/htdocs/got.txt"}}}, "401"},
        {"a read-only key makes a directory", readOnly, name, {"POST", "/files/mkdir", {{"path", "/htdocs/made"}}}, "401"},
        {"a read-only key uploads", readOnly, name, {"POST", "/files/upload", {{"path", "/htdocs/keep.txt"}}, "", source}, "401"},
        {"a line break in a new directory", adminsKey, name, {"POST", "/files/mkdir", {{"path", "/htdocs/made\nx"}}}, "400"},
        {"a line break in an upload's name", adminsKey, name, {"POST", "/files/upload", {{"path", "/htdocs/planted\n.txt"}}, "", source}, "400"},
        {"a line break in a move's target", adminsKey, name, {"PATCH", "/files/mv", {{"from", "/htdocs/keep.txt"}, {"to", "/htdocs/keep\n.txt"}}}, "400"},
        {"a line break in a copy's target", adminsKey, name, {"PATCH", "/files/cp", {{"from", "/htdocs/keep.txt"}, {"to", "/htdocs/got\r.txt"}}}, "400"},
        {"a line break in a download", adminsKey, name, {"GET", "/files/download", {{"path", "/htdocs/keep.txt\n"}}}, "400"},
    };
    for (const Row& row : rows) {
        const Answer a = send(row.contract, row.call, row.key);
        EXPECT_EQ(a.status, row.status) << row.what << ": " << a.body;
        EXPECT_EQ(a.body.find("the neighbour's secret"), std::string::npos) << row.what;
        EXPECT_EQ(a.body.find("root:"), std::string::npos) << row.what;
    }

    // Other tests add users meanwhile: what this one could have written
    // is looked for instead.
    EXPECT_EQ(testsupport::readFile("/etc/shadow").find("planted"), std::string::npos);
    EXPECT_EQ(ownerAndMode("/etc/shadow"), shadowMode);
    EXPECT_EQ(testsupport::readFile(neighbourHome + "/htdocs/secret.txt"), "the neighbour's secret\n");
    EXPECT_EQ(testsupport::readFile(home + "/htdocs/keep.txt"), "kept as it is\n");
    EXPECT_EQ(ownerAndMode(home + "/htdocs/keep.txt"), std::make_pair(uidOf(name), 0640u));
    std::set<std::string> inHtdocs, inTheirs;
    for (const auto& e : fs::directory_iterator(home + "/htdocs"))
        inHtdocs.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(neighbourHome + "/htdocs"))
        inTheirs.insert(e.path().filename().string());
    EXPECT_EQ(inHtdocs, (std::set<std::string>{"keep.txt", "shadow", "neighbour", "neighbourdir"}));
    EXPECT_EQ(inTheirs, std::set<std::string>{"secret.txt"});
    EXPECT_TRUE(fs::is_symlink(home + "/htdocs/shadow"));

    // An upload onto the user's own link replaces the link, never what it
    // points to.
    Answer onto = send(name, {"POST", "/files/upload", {{"path", "/htdocs/shadow"}}, "", source});
    EXPECT_EQ(onto.status, "204") << onto.body << log();
    EXPECT_EQ(testsupport::readFile("/etc/shadow").find("planted"), std::string::npos);
    EXPECT_EQ(ownerAndMode("/etc/shadow"), shadowMode);
    EXPECT_FALSE(fs::is_symlink(home + "/htdocs/shadow"));
    EXPECT_EQ(testsupport::readFile(home + "/htdocs/shadow"), "planted\n");
    // Nor does it take the mode of the file the link named.
    EXPECT_EQ(ownerAndMode(home + "/htdocs/shadow"), std::make_pair(uidOf(name), 0644u));
    for (const std::string& outside : {home + "/../escaped.bin", home + "/../made", home + "/../../moved.txt"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << outside;
}

// The web server's own logs of a web space reach its log view: a PHP
// warning on its site is listed and followed there, and so is the request
// in its access log. The web server opens them as root, so they stay in
// root's directory outside the web space; a tenant who plants links named
// as those logs in its "logs" directory and has the web server reopen its
// logs changes neither the host's files nor another tenant's, and reads
// nothing of them through the view.
TEST_F(FilesRoad, AWebSpacesWebServerLogsShowInItsViewAndNoLinkTurnsThemElsewhere)
{
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    const std::string name = uniqueName("wl"), other = uniqueName("wb");
    std::map<std::string, std::string> homes;
    for (const std::string& n : {name, other}) {
        nlohmann::json made = makeOwnWebContract(n, {{"ftpAccounts", 5}, {"php", "FPM"}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        ASSERT_TRUE(systemAccountMade(n)) << systemAccountStatus(n) << "\n" << log();
        homes[n] = webPath(n);
        placeAs(n, homes[n] + "/htdocs/warn.php",
                "<?php trigger_error('road warning of ' . $_GET['who'], E_USER_WARNING); echo \"ok\\n\";\n", 0644);
        nlohmann::json zone = api("POST", "/domains", {{"account", n}, {"domain", n + ".test"},
                                                        {"web", {{"enabled", true}, {"type", "webspace"},
                                                                 {"target", "htdocs"}}}});
        ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    }
    ASSERT_FALSE(HasFailure());
    const auto warns = [&](const std::string& n, const std::string& who) {
        return RealService::eventually([&] {
            return fetch(n + ".test", "/warn.php?who=" + who) == std::make_pair(std::string("200"), std::string("ok\n"));
        });
    };
    ASSERT_TRUE(warns(name, "first")) << fetch(name + ".test", "/warn.php?who=first").second << log();
    ASSERT_TRUE(warns(other, "theirs")) << log();
    const std::string serverLogs = svc.path("/var/log/apache2/quintovale/");
    const std::string theirLog = serverLogs + other + "/error.log";
    ASSERT_TRUE(waitFor([&] { return testsupport::readFile(theirLog).find("road warning of theirs") != std::string::npos; }))
        << testsupport::readFile(theirLog);

    // Listed where the view reads, and followed there.
    const auto listed = [&] {
        Answer a = send(name, {"GET", "/log/files"});
        return a.status == "200" ? nlohmann::json::parse(a.body, nullptr, false) : nlohmann::json();
    };
    EXPECT_EQ(listed(), nlohmann::json({{"success", true}, {"data", {"access.log", "error.log"}}})) << log();
    const auto follow = [&](const std::string& path, const std::string& file) {
        return std::make_unique<LiveChild>(
            std::vector<std::string>{"/usr/bin/curl", "-sNk", "-m", "60", "-H", "Authorization: Bearer " + kKey,
                                     url(name, {"GET", "/log/stream", {{"path", path}, {"offset", "100000"}}})},
            tmp.file(file));
    };
    {
        auto errors = follow("logs/error.log", "errors.out");
        EXPECT_TRUE(errors->waitFor("road warning of first")) << errors->output() << log();
        auto access = follow("/logs/access.log", "access.out");
        EXPECT_TRUE(access->waitFor("GET /warn.php?who=first")) << access->output() << log();
    }

    // The tenant plants links under the logs' names: to the host's
    // passwords, to the other tenant's log and to a file of its home.
    const std::string logs = homes[name] + "/logs";
    placeAs(other, homes[other] + "/htdocs/private.txt", "the other tenant's file\n", 0600);
    linkAs(name, "/etc/shadow", logs + "/error.log");
    linkAs(name, theirLog, logs + "/access.log");
    linkAs(name, homes[other] + "/htdocs/private.txt", logs + "/private.log");
    ASSERT_FALSE(HasFailure());
    const auto shadowStat = ownerAndMode("/etc/shadow");
    const std::string privateBefore = testsupport::readFile(homes[other] + "/htdocs/private.txt");

    // The web server reopens its logs (a graceful restart), and the site
    // warns again.
    const int apache = std::atoi(testsupport::readFile(svc.path("/run/apache2/apache2.pid")).c_str());
    ASSERT_GT(apache, 0);
    ASSERT_EQ(::kill(apache, SIGUSR1), 0);
    ASSERT_TRUE(warns(name, "second")) << log();
    const std::string ownLog = serverLogs + name + "/error.log";
    ASSERT_TRUE(waitFor([&] { return testsupport::readFile(ownLog).find("road warning of second") != std::string::npos; }))
        << testsupport::readFile(ownLog);

    // The other tenant lists and reads nothing of them.
    const auto read = testsupport::run({"/usr/sbin/runuser", "-u", other, "--", "/bin/cat", ownLog});
    EXPECT_NE(read.status, 0) << read.out;
    EXPECT_EQ(read.out.find("road warning"), std::string::npos) << read.out;
    const auto listedBy = testsupport::run({"/usr/sbin/runuser", "-u", other, "--", "/bin/ls", serverLogs + name});
    EXPECT_NE(listedBy.status, 0) << listedBy.out;
    EXPECT_EQ(listedBy.out.find("error.log"), std::string::npos) << listedBy.out;

    // Nothing outside changed, nothing was written through the links.
    // The machine's /etc/shadow itself changes while other cases add and
    // remove their users: what must not be in it is this road's text.
    EXPECT_EQ(testsupport::readFile("/etc/shadow").find("road warning"), std::string::npos);
    EXPECT_EQ(ownerAndMode("/etc/shadow"), shadowStat);
    EXPECT_EQ(testsupport::readFile(homes[other] + "/htdocs/private.txt"), privateBefore);
    const std::string theirs = testsupport::readFile(theirLog);
    EXPECT_EQ(theirs.find("road warning of first"), std::string::npos);
    EXPECT_EQ(theirs.find("road warning of second"), std::string::npos);
    EXPECT_EQ(theirs.find("who=second"), std::string::npos);
    for (const char* planted : {"/error.log", "/access.log", "/private.log"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((logs + planted).c_str(), &st), 0) << planted;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << planted;
    }

    // The view still shows the web server's logs, not what the links name.
    EXPECT_EQ(listed(), nlohmann::json({{"success", true}, {"data", {"access.log", "error.log"}}})) << log();
    {
        auto errors = follow("logs/error.log", "errors2.out");
        EXPECT_TRUE(errors->waitFor("road warning of second")) << errors->output() << log();
        EXPECT_EQ(errors->output().find("root:"), std::string::npos);
        auto access = follow("logs/access.log", "access2.out");
        EXPECT_TRUE(access->waitFor("GET /warn.php?who=second")) << access->output() << log();
        EXPECT_EQ(access->output().find("road warning of theirs"), std::string::npos) << access->output();
    }
    Answer privateLog = send(name, {"GET", "/log/stream", {{"path", "logs/private.log"}, {"offset", "0"}}});
    EXPECT_NE(privateLog.status, "200") << privateLog.body;
    EXPECT_EQ(privateLog.body.find("the other tenant's file"), std::string::npos) << privateLog.body;

    // The host's rotation takes both logs of the web space.
    const std::string rotation = svc.path("/etc/logrotate.d/quintovale-web");
    ASSERT_TRUE(waitFor([&] { return fs::exists(rotation); })) << log();
    const auto dry = testsupport::run({"/usr/sbin/logrotate", "-d", "-f", "-s", tmp.file("logrotate.state"), rotation});
    for (const std::string& file : {ownLog, serverLogs + name + "/access.log"})
        EXPECT_NE(dry.out.find("considering log " + file), std::string::npos) << file << "\n" << dry.out;
}

} // namespace

} // namespace webspacefilesroad_test
