// Extension programs on the road through the running program: the service
// as root with its SQLite database, its panel server running as nobody, an
// extension directory below libexec_path holding the site builder of the
// test tree and programs that misbehave (tests/extensions/), and an API
// client of the administrator. Discovery at start registers the ones that
// describe themselves properly; their configurations are made, read and
// changed through REST; a program that hangs, fails, floods or answers
// nonsense costs its own request and nothing else.

#include "RestAgentService.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace extensionsroad_test {

using namespace servicetest;
using nlohmann::json;

// The names discovery stores, in the order the directory lists them; the
// hostile programs and the files that are no programs never appear.
const std::vector<std::string> kRegistered = {"badjson", "envcheck", "failer",  "flood",
                                              "pagesmith", "refuser", "sleeper"};
const std::string kToken = "Tok3nTok3nTok3nTok3n";
const std::string kFtpPassword = "ftp-secret-4711";

class ExtensionsRoad : public RestAgentService {
protected:
    void SetUp() override
    {
        AgentService::SetUp();
        namespace fs = std::filesystem;
        const std::string lib = tmp / "lib";
        dir = lib + "/extensions";
        fs::create_directories(dir);
        fs::copy_file(QV_TEST_SOURCE_DIR "/extensions/pagesmith", dir + "/pagesmith");
        for (const char* role : {"sleeper", "failer", "badjson", "flood", "refuser", "envcheck", "hostile-deep",
                                 "hostile-huge", "hostile-types", "hostile-extra"})
            fs::copy_file(QV_TEST_SOURCE_DIR "/extensions/misbehaving", dir + "/" + role);
        // Never asked: not executable, hidden, a directory.
        std::ofstream(dir + "/notes.txt") << "#!/bin/sh\nexit 0\n";
        fs::copy_file(QV_TEST_SOURCE_DIR "/extensions/pagesmith", dir + "/.pagesmith-copy");
        fs::create_directories(dir + "/subdir");
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() != "notes.txt")
                ::chmod(e.path().c_str(), 0755);
        ::chmod((dir + "/notes.txt").c_str(), 0644);
        // The programs run as the panel server's user and keep their state
        // next to themselves.
        ASSERT_EQ(::chown(dir.c_str(), nobodyUid, nogroupGid), 0);
        extraConfig = "libexec_path = " + lib + "\n";
    }
    void TearDown() override
    {
        if (pidFromFile() > 0 && alive(pidFromFile()))
            stop();
        AgentService::TearDown();
    }

    // Starts the service and waits until discovery has asked every program
    // (the last one in the directory's order is registered).
    void startDiscovered()
    {
        start();
        addKey();
        ASSERT_TRUE(waitFor([this] { return names(api("GET", "/panel/extensions")) == kRegistered; }))
            << api("GET", "/panel/extensions").dump() << log();
    }

    static std::vector<std::string> names(const json& answer)
    {
        std::vector<std::string> out;
        if (answer.value("status", 0) != 200)
            return out;
        for (const json& e : answer["body"].value("data", json::array()))
            out.push_back(e.value("name", ""));
        return out;
    }

    json pagesmithState() const
    {
        return json::parse(readFile(dir + "/.pagesmith-state/state.json"), nullptr, false);
    }

    // The stored document of a configuration, decrypted as the panel reads it.
    json storedDocument(const std::string& name)
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        Crypt::init(*c);
        const std::string stored = rawDocument(name);
        return json::parse(Crypt::decrypt(stored), nullptr, false);
    }
    std::string rawDocument(const std::string& name)
    {
        std::string out = query("SELECT EC_CONFIG FROM EXTENSIONCONFIGS WHERE EC_NAME='" + name + "'");
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    json validConfig() const
    {
        return {{"apiUrl", "https://partner.pagesmith.example/"},
                {"apiToken", kToken},
                {"plan", "basic"},
                {"publish", {{"host", "ftp.example.net"}, {"username", "builder"}, {"password", kFtpPassword}}}};
    }

    std::string dir;
};

TEST_F(ExtensionsRoad, ADiscoveredSiteBuilderKeepsItsConfigurationAndNeverShowsItsPasswords)
{
    startDiscovered();
    EXPECT_EQ(query("SELECT E_NAME, E_COMMAND, E_FOUND FROM EXTENSIONS WHERE E_NAME='pagesmith'"),
              "pagesmith|pagesmith|1\n");
    const json list = api("GET", "/panel/extensions?type=sitebuilder");
    EXPECT_EQ(names(list), kRegistered);
    for (const json& e : list["body"]["data"])
        EXPECT_FALSE(e.contains("globalCfgRules")) << e.dump();
    EXPECT_EQ(api("GET", "/panel/extensions?type=other")["status"], 400);

    // The rules as an administrator's form needs them: without the field
    // the program fills itself.
    const json one = api("GET", "/panel/extensions/pagesmith");
    ASSERT_EQ(one["status"], 200) << one.dump();
    const json& view = one["body"]["data"];
    EXPECT_EQ(view["enabled"], false);
    EXPECT_EQ(view["activeConfigs"], 0);
    std::vector<std::string> fields;
    for (const json& rule : view["globalCfgRules"])
        fields.push_back(rule["name"]);
    EXPECT_EQ(fields, (std::vector<std::string>{"apiUrl", "apiToken", "plan", "proSeats", "publish"}));
    EXPECT_EQ(view["objectCfgRules"].size(), 1u);

    // The environment the programs get is empty: this one only accepts then.
    const json env = api("POST", "/panel/extensions/envcheck", {{"name", "probe"}, {"config", {{"label", "x"}}}});
    EXPECT_EQ(env["status"], 201) << env.dump() << log();

    const json made = api("POST", "/panel/extensions/pagesmith", {{"name", "main"}, {"config", validConfig()}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    EXPECT_EQ(made["body"], json({{"success", true}}));
    EXPECT_EQ(made["location"], "/quintovale/api/v1/panel/extensions/pagesmith/main");

    // Stored encrypted, with the tenant the program answered; the program
    // itself got the whole configuration.
    EXPECT_EQ(rawDocument("main").find(kFtpPassword), std::string::npos);
    const json document = storedDocument("main");
    ASSERT_TRUE(document.is_object()) << rawDocument("main");
    EXPECT_EQ(document["global"], validConfig());
    const std::string tenant = document["storage"].value("tenantId", "");
    ASSERT_FALSE(tenant.empty()) << document.dump();
    EXPECT_EQ(pagesmithState()["tenants"][tenant]["global"], validConfig());
    // Held in a name: a range over a member of the temporary would outlive it.
    const json runs = pagesmithState()["log"];
    for (const json& run : runs)
        EXPECT_EQ(run["environment"], json::array()) << run.dump();

    // What the administrator reads back has no password in it.
    const json read = api("GET", "/panel/extensions/pagesmith/main");
    ASSERT_EQ(read["status"], 200) << read.dump();
    json shown = validConfig();
    shown.erase("apiToken");
    shown["publish"].erase("password");
    EXPECT_EQ(read["body"]["data"], shown);
    EXPECT_EQ(read["text"].get<std::string>().find(kFtpPassword), std::string::npos);
    EXPECT_EQ(read["text"].get<std::string>().find(kToken), std::string::npos);
    EXPECT_EQ(read["text"].get<std::string>().find(tenant), std::string::npos);
    EXPECT_EQ(api("GET", "/panel/extensions/pagesmith")["body"]["data"]["configs"], json::array({"main"}));

    // A change given without the password (as the form read it) keeps it;
    // the program gets the merged document with its storage.
    const json changed = api("PATCH", "/panel/extensions/pagesmith/main",
                             {{"plan", "pro"}, {"proSeats", "3"}, {"publish", {{"host", "ftp2.example.net"}, {"username", "b2"}}}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    json expected = validConfig();
    expected["plan"] = "pro";
    expected["proSeats"] = "3";
    expected["publish"] = {{"host", "ftp2.example.net"}, {"username", "b2"}, {"password", kFtpPassword}};
    EXPECT_EQ(storedDocument("main")["global"], expected);
    EXPECT_EQ(storedDocument("main")["storage"]["tenantId"], tenant);
    EXPECT_EQ(pagesmithState()["tenants"][tenant]["global"], expected);

    // A refusal of the program leaves the stored configuration as it was.
    const json refused = api("POST", "/panel/extensions/refuser", {{"name", "r"}, {"config", {{"label", "x"}}}});
    EXPECT_EQ(refused["status"], 200);
    EXPECT_EQ(refused["body"], json({{"success", false}, {"detail", "the vendor refused: no contract"}}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM EXTENSIONCONFIGS WHERE EC_NAME='r'"), "0\n");

    const json gone = api("DELETE", "/panel/extensions/pagesmith/main");
    ASSERT_EQ(gone["status"], 204) << gone.dump() << log();
    EXPECT_FALSE(pagesmithState()["tenants"].contains(tenant));
    EXPECT_EQ(api("GET", "/panel/extensions/pagesmith/main")["status"], 404);
    EXPECT_EQ(api("GET", "/panel/extensions/nosuch")["status"], 404);
}

TEST_F(ExtensionsRoad, ValuesAreCheckedAgainstTheProgramsRulesBeforeItRuns)
{
    startDiscovered();
    auto with = [this](std::function<void(json&)> change) {
        json c = validConfig();
        change(c);
        return c;
    };
    struct Case {
        const char* what;
        json body;
        int status;
        json detail;
    } cases[] = {
        {"no config", {{"name", "a"}}, 400, "Malformed json received"},
        {"a name with a blank", {{"name", "a b"}, {"config", validConfig()}}, 400, "name invalid input"},
        {"a name of 201 characters", {{"name", std::string(201, 'n')}, {"config", validConfig()}}, 400,
         "name invalid input"},
        {"nothing given", {{"name", "a"}, {"config", json::object()}}, 400,
         {{"apiUrl", "Missing input"}, {"apiToken", "Missing input"}, {"plan", "Missing input"},
          {"publish", "Missing input"}}},
        {"an address the pattern refuses", {{"name", "a"}, {"config", with([](json& c) { c["apiUrl"] = "http://x/"; })}},
         400, {{"apiUrl", "Invalid input"}}},
        {"a number for a text", {{"name", "a"}, {"config", with([](json& c) { c["apiToken"] = 12345678901234567; })}},
         400, {{"apiToken", "Invalid input"}}},
        {"a choice not offered", {{"name", "a"}, {"config", with([](json& c) { c["plan"] = "gold"; })}}, 400,
         {{"plan", "Invalid Input!"}}},
        {"a field of another plan", {{"name", "a"}, {"config", with([](json& c) { c["proSeats"] = "2"; })}}, 400,
         {{"proSeats", "Unexpected input"}}},
        {"the plan's field missing", {{"name", "a"}, {"config", with([](json& c) { c["plan"] = "pro"; })}}, 400,
         {{"proSeats", "Missing input"}}},
        {"an account without login", {{"name", "a"}, {"config", with([](json& c) { c["publish"] = {{"host", "h"}}; })}},
         400, {{"publish", {{"username", "Invalid input"}, {"password", "Invalid input"}}}}},
        {"an account that is no object", {{"name", "a"}, {"config", with([](json& c) { c["publish"] = "h"; })}}, 400,
         {{"publish", "Invalid input"}}},
        {"a field the program fills", {{"name", "a"}, {"config", with([](json& c) { c["tenantId"] = "t-1"; })}}, 400,
         {{"tenantId", "Unexpected input"}}},
    };
    for (const Case& c : cases) {
        const json r = api("POST", "/panel/extensions/pagesmith", c.body);
        EXPECT_EQ(r["status"], c.status) << c.what << " " << r.dump();
        if (c.detail.is_string())
            EXPECT_EQ(r["body"].value("detail", ""), c.detail.get<std::string>()) << c.what << " " << r.dump();
        else
            EXPECT_EQ(r["body"]["detail"], c.detail) << c.what << " " << r.dump();
    }
    // Nothing refused reached the program.
    EXPECT_FALSE(pagesmithState().is_object()) << readFile(dir + "/.pagesmith-state/state.json");

    // Members no rule names pass; a second configuration of the same name
    // is refused; a patch is checked on its own values.
    const json made =
        api("POST", "/panel/extensions/pagesmith", {{"name", "a"}, {"config", with([](json& c) { c["note"] = 1; })}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const json twice = api("POST", "/panel/extensions/pagesmith", {{"name", "a"}, {"config", validConfig()}});
    EXPECT_EQ(twice["status"], 409);
    EXPECT_EQ(twice["body"].value("detail", ""), "Configuration with this name already exists for this extension!");
    const json seats = api("PATCH", "/panel/extensions/pagesmith/a", {{"proSeats", "4"}});
    EXPECT_EQ(seats["status"], 400) << seats.dump();
    EXPECT_EQ(seats["body"]["detail"], json({{"proSeats", "Unexpected input"}}));
    EXPECT_EQ(api("PATCH", "/panel/extensions/pagesmith/a", {{"plan", "pro"}, {"proSeats", "4"}})["status"], 204);
}

TEST_F(ExtensionsRoad, AProgramThatHangsFailsOrFloodsCostsOnlyItsOwnRequest)
{
    startDiscovered();
    // The descriptions that were attacks were refused at discovery, each
    // for what it was.
    const std::string started = log();
    EXPECT_NE(started.find("nesting deeper than 64 levels"), std::string::npos) << started;
    EXPECT_NE(started.find("Extension process wrote more than 16777216 bytes to its standard output"),
              std::string::npos)
        << started;
    EXPECT_GE(count(started, "Malformed Extension json found"), 2u) << started;
    EXPECT_EQ(query("SELECT COUNT(*) FROM EXTENSIONS WHERE E_NAME IN ('deep', 'huge', 'types', 'extra')"), "0\n");

    const size_t from = logSize();
    const json label = {{"label", "x"}};
    auto hanging = apiStarted("POST", "/panel/extensions/sleeper", {{"name", "s"}, {"config", label}});
    ASSERT_TRUE(waitFor([this] { return std::filesystem::exists(dir + "/.sleeper-child.pid"); })) << log();
    const int child = std::stoi(readFile(dir + "/.sleeper-child.pid"));
    ASSERT_TRUE(alive(child));

    // While it hangs, the others fail on their own and the panel serves.
    const json failed = {{"success", false}, {"detail", "Failed to execute extension. See log for details."}};
    for (const char* program : {"failer", "badjson", "flood"}) {
        const json r = api("POST", std::string("/panel/extensions/") + program, {{"name", "x"}, {"config", label}});
        EXPECT_EQ(r["status"], 200) << program << " " << r.dump();
        EXPECT_EQ(r["body"], failed) << program;
    }
    EXPECT_TRUE(logLine({"Extension process returned with status code 3"}, from)) << log().substr(from);
    EXPECT_TRUE(logLine({"STDERR: upstream refused the tenant: quota exceeded"}, from)) << log().substr(from);
    EXPECT_TRUE(logLine({"Extension process wrote more than 16777216 bytes to its standard output"}, from))
        << log().substr(from);
    EXPECT_EQ(names(api("GET", "/panel/extensions")), kRegistered);

    const json timedOut = answerOf(*hanging);
    EXPECT_EQ(timedOut["status"], 200) << timedOut.dump();
    EXPECT_EQ(timedOut["body"], failed);
    // Its child went with it, and the end of the killed program is logged
    // once, never reported as a second outcome.
    EXPECT_TRUE(waitFor([child] { return !alive(child); })) << child;
    EXPECT_TRUE(logLine({"Extension process received signal 9 and exited"}, from)) << log().substr(from);
    EXPECT_EQ(count(log().substr(from), "Extension process timed out"), 1u) << log().substr(from);
    EXPECT_EQ(query("SELECT COUNT(*) FROM EXTENSIONCONFIGS"), "0\n");
    EXPECT_EQ(api("GET", "/panel/extensions/sleeper")["status"], 200);
}

} // namespace extensionsroad_test
