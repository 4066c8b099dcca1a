// A web space's password protection over the REST API with API keys on
// SQLite and MariaDB: logins stored as bcrypt hashes and never shown, the
// directories with the logins that may enter, the password file and the
// web server configuration sent to a connected agent after the answer, and
// input that could reach the web server's configuration refused.

#include "RestFixture.h"

#include <crypt.h>

namespace protection_test {

using namespace resttest;

class RestProtection : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        for (int customer : {1, 2, 3, 5})
            grant(customer, Rights::HOSTING_WEBSPACE);
    }

    // A contract of the customer on server 1 with its web path and system
    // group, and the customer's rights (2, 0) and (2, 3) on it.
    std::string contract(const std::string& name, int customer = 1)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_WEBSPACE, HC_PATH, HC_GROUPNAME) "
             "VALUES (" + std::to_string(customer) + ", '" + name + "', 1, 100, '/var/www/" + name + "', '" + name +
             "')");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        for (const char* permission : {"0", "3"})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id +
                 ", 0)");
        return id;
    }

};

// The road of a login and a directory: made, read, listed, changed and
// deleted, each change followed by the piece the web server needs.
TEST_P(RestProtection, LoginsAndDirectoriesReachTheWebServer)
{
    const std::string id = contract("protweb");
    connectAgent();
    const std::string base = "/webspace/protweb/protect";
    EXPECT_EQ(get(kAdminKey, base + "/users").doc["data"], json::array());

    Reply made = call(kAdminKey, "POST", base + "/users", json{{"user", "alice"}, {"password", "s3cret pw"}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/webspace/protweb/protect/users/alice");
    json file = nextCommand("QV.web.updatePasswd");
    ASSERT_TRUE(file.is_object()) << file.dump();
    EXPECT_EQ(file["account"], std::stoul(id));
    EXPECT_EQ(file["cmd"], "update");
    EXPECT_EQ(file["name"], "protweb");
    // The host knows the web space's place and group itself.
    EXPECT_FALSE(file.contains("path")) << file.dump();
    EXPECT_FALSE(file.contains("group")) << file.dump();
    const std::string hash = file["users"]["alice"];
    ASSERT_EQ(hash.substr(0, 4), "$2y$") << hash;
    // The stored hash is the password's: crypt of it with itself as salt.
    crypt_data data{};
    EXPECT_EQ(std::string(crypt_r("s3cret pw", hash.c_str(), &data)), hash);
    EXPECT_EQ(text("SELECT PU_PASSWORD FROM PWUSERS WHERE PU_LOGIN='alice'"), hash);

    Reply one = get(kAdminKey, base + "/users/alice");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"]["user"], "alice");
    EXPECT_TRUE(one.doc["data"].contains("lastPasswordChange")) << one.body;
    EXPECT_EQ(one.body.find("$2y$"), std::string::npos);
    EXPECT_EQ(one.body.find("password\""), std::string::npos);

    // A directory with a login made in the same request.
    Reply dir = call(kAdminKey, "POST", base + "/directories",
                     json{{"path", "htdocs/private"}, {"title", "Members"},
                          {"newUser", {{"user", "bob"}, {"password", "bobs pw"}}}});
    ASSERT_EQ(dir.status, 201) << dir.body;
    EXPECT_EQ(nextCommand("QV.web.updatePasswd")["users"].size(), 2u);
    json vhost = nextCommand("QV.web.vhostConfig");
    EXPECT_EQ(vhost["pwprotect"], (json{{"htdocs/private", {{"title", "Members"}, {"users", {"bob"}}}}}))
        << vhost.dump();

    Reply read = get(kAdminKey, base + "/directories?path=htdocs/private");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"], (json{{"path", "htdocs/private"}, {"title", "Members"}, {"users", {"bob"}},
                                      {"availableUsers", {"alice"}}}));

    // Renamed, with both logins (one named twice is linked once).
    Reply renamed = call(kAdminKey, "PATCH", base + "/directories",
                         json{{"path", "htdocs/private"}, {"newPath", "htdocs/members"},
                              {"users", {"alice", "bob", "alice"}}});
    ASSERT_EQ(renamed.status, 204) << renamed.body;
    vhost = nextCommand("QV.web.vhostConfig");
    ASSERT_TRUE(vhost["pwprotect"].contains("htdocs/members")) << vhost.dump();
    EXPECT_EQ(vhost["pwprotect"].size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWPATHUSERS"), 2u);
    EXPECT_EQ(get(kAdminKey, base + "/directories?path=htdocs/private").status, 404);

    // A new password changes the hash; a deleted login leaves the directory.
    ASSERT_EQ(call(kAdminKey, "PATCH", base + "/users/alice", json{{"password", "n3w pw"}}).status, 204);
    EXPECT_NE(nextCommand("QV.web.updatePasswd")["users"]["alice"], hash);
    ASSERT_EQ(call(kAdminKey, "DELETE", base + "/users/bob").status, 200);
    EXPECT_EQ(nextCommand("QV.web.updatePasswd")["users"].size(), 1u);
    EXPECT_EQ(nextCommand("QV.web.vhostConfig")["pwprotect"]["htdocs/members"]["users"], json({"alice"}));

    // An older MD5-crypt row still travels as it is.
    exec("UPDATE PWUSERS SET PU_PASSWORD='$1$abcdefgh$0123456789abcdefghijkl' WHERE PU_LOGIN='alice'");
    ASSERT_EQ(call(kAdminKey, "POST", base + "/users", json{{"user", "carol"}, {"password", "c pw"}}).status, 201);
    EXPECT_EQ(nextCommand("QV.web.updatePasswd")["users"]["alice"], "$1$abcdefgh$0123456789abcdefghijkl");

    Reply gone = call(kAdminKey, "DELETE", base + "/directories?path=htdocs/members");
    ASSERT_EQ(gone.status, 204) << gone.body;
    EXPECT_FALSE(nextCommand("QV.web.vhostConfig").contains("pwprotect"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWPATHS"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWUSERS"), 2u);
}

// A login's password is hashed (bcrypt, tens of milliseconds) before the
// request takes the database: hashed inside the save's write transaction it
// held every other write back for as long. Each way a password comes in: a
// new login, a changed password, a login made with its directory.
TEST_P(RestProtection, PasswordsAreHashedWithoutHoldingTheDatabase)
{
    contract("protweb");
    const std::string base = "/webspace/protweb/protect";
    std::vector<std::vector<Call>> makers(parallelMakers());
    std::map<std::string, std::string> passwords;
    for (size_t m = 0; m < makers.size(); ++m) {
        const std::string u = "u" + std::to_string(m), d = "d" + std::to_string(m);
        makers[m] = {{kAdminKey, "POST", base + "/users", json{{"user", u}, {"password", "first " + u}}},
                     {kAdminKey, "PATCH", base + "/users/" + u, json{{"password", "second " + u}}},
                     {kAdminKey, "POST", base + "/directories",
                      json{{"path", "htdocs/" + d}, {"title", d}, {"newUser", {{"user", d}, {"password", "pw " + d}}}}}};
        passwords[u] = "second " + u;
        passwords[d] = "pw " + d;
    }
    const auto calls = writesBeside(makers);
    for (const auto& c : calls)
        EXPECT_TRUE(c.reply.status == 201 || c.reply.status == 204) << c.reply.status << " " << c.reply.body;
    expectWritesThrough(calls, "the hashes");
    // Each login's stored hash is that of the password it was last given.
    for (const auto& [login, password] : passwords) {
        const std::string hash = text("SELECT PU_PASSWORD FROM PWUSERS WHERE PU_LOGIN='" + login + "'");
        ASSERT_EQ(hash.substr(0, 4), "$2y$") << login << " " << hash;
        crypt_data data{};
        EXPECT_EQ(std::string(crypt_r(password.c_str(), hash.c_str(), &data)), hash) << login;
    }
}

// Field rules: what could end a configuration line or leave the web space
// is refused with the field's error, and nothing is stored.
TEST_P(RestProtection, InputThatCouldReachTheConfigurationIsRefused)
{
    contract("protweb");
    const std::string base = "/webspace/protweb/protect";
    ASSERT_EQ(call(kAdminKey, "POST", base + "/users", json{{"user", "alice"}, {"password", "pw"}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", base + "/directories",
                   json{{"path", "a"}, {"title", "A"}, {"users", {"alice"}}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", base + "/directories",
                   json{{"path", "b"}, {"title", "B"}, {"users", json::array()}}).status, 201);
    const auto dir = [](const std::string& path) { return json{{"path", path}, {"title", "T"}, {"users", {"alice"}}}; };
    struct Case {
        const char* what;
        std::string method, path;
        json body;
        json errors;
    } cases[] = {
        {"a '..' segment", "POST", "/directories", dir("x/../../etc"), {{"path", "Invalid input"}}},
        {"a path that is '..'", "POST", "/directories", dir(".."), {{"path", "Invalid input"}}},
        {"a final line feed", "POST", "/directories", dir("x\n"), {{"path", "Invalid input"}}},
        {"a tab", "POST", "/directories", dir("x\ty"), {{"path", "Invalid input"}}},
        {"a quote", "POST", "/directories", dir("x\"y"), {{"path", "Invalid input"}}},
        {"a path of 251 characters", "POST", "/directories", dir(std::string(251, 'p')), {{"path", "Invalid input"}}},
        {"dots inside a name", "POST", "/directories", dir("x..y/..z"), nullptr},
        {"a web server variable in a path", "POST", "/directories", dir("x/${APACHE_LOG_DIR}"),
         {{"path", "Invalid input"}}},
        {"a web server variable in a title", "POST", "/directories",
         json{{"path", "v"}, {"title", "Hi ${APACHE_RUN_USER}"}, {"users", {"alice"}}}, {{"title", "Invalid input"}}},
        {"a dollar sign and braces apart", "POST", "/directories",
         json{{"path", "$x/{y}"}, {"title", "Price $5 {net}"}, {"users", {"alice"}}}, nullptr},
        {"a protected path", "POST", "/directories", dir("a"), {{"path", "This directory is already password-protected"}}},
        {"a rename onto a protected path", "PATCH", "/directories", json{{"path", "b"}, {"newPath", "a"}},
         {{"newPath", "This directory is already password-protected"}}},
        {"newPath on creation", "POST", "/directories",
         json{{"path", "n"}, {"newPath", "m"}, {"title", "T"}, {"users", json::array()}},
         {{"newPath", "Value may only be set when editing existing object"}}},
        {"an invalid new user", "POST", "/directories",
         json{{"path", "d"}, {"title", "T"}, {"newUser", {{"user", "bad login"}, {"password", "pw"}}}},
         {{"newUser", {{"user", "Invalid input"}}}}},
        {"an empty login", "POST", "/users", json{{"user", ""}, {"password", "pw"}}, {{"user", "Invalid input"}}},
        {"a login with a final line feed", "POST", "/users", json{{"user", "eve\n"}, {"password", "pw"}},
         {{"user", "Invalid input"}}},
        {"a login of 41 characters", "POST", "/users", json{{"user", std::string(41, 'e')}, {"password", "pw"}},
         {{"user", "Invalid input"}}},
        {"a second line in a password", "POST", "/users", json{{"user", "eve"}, {"password", "pw\nbob:x"}},
         {{"password", "Invalid input"}}},
        {"a login change", "PATCH", "/users/alice", json{{"user", "alice"}}, {{"user", "Modification not allowed"}}},
        {"a directory change without a path", "PATCH", "/directories", json{{"title", "x"}},
         {{"path", "Missing or invalid input"}}},
    };
    for (const auto& c : cases) {
        Reply r = call(kAdminKey, c.method, base + c.path, c.body);
        if (c.errors.is_null()) {
            EXPECT_LT(r.status, 300) << c.what << " " << r.body;
            continue;
        }
        EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
        EXPECT_EQ(r.doc["detail"], c.errors) << c.what << " " << r.body;
    }
    // A login the contract does not have: not found, and the directory is
    // not kept either.
    EXPECT_EQ(call(kAdminKey, "POST", base + "/directories", json{{"path", "c"}, {"title", "T"}, {"users", {"nobody"}}})
                  .status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWPATHS WHERE PP_PATH='c'"), 0u);
    // "a", "b" and the two names the table admits.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWPATHS"), 4u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWUSERS"), 1u);
    EXPECT_EQ(call(kAdminKey, "POST", base + "/users", json{{"user", "alice"}, {"password", "pw"}}).status, 409);
    EXPECT_EQ(call("", "DELETE", base + "/directories").status, 400);
    EXPECT_EQ(call(kAdminKey, "DELETE", base + "/directories?path=a%0A").status, 400);
}

// Another customer's contract, a reseller's sub-customer's and a read-only
// key reach nothing, and nothing moves.
TEST_P(RestProtection, OnlyTheCallersOwnWebSpacesAreReached)
{
    contract("protweb");
    contract("c200web", 3);
    ASSERT_EQ(call(kAdminKey, "POST", "/webspace/protweb/protect/users", json{{"user", "alice"}, {"password", "pw"}})
                  .status, 201);
    ASSERT_EQ(call(kC200Key, "POST", "/webspace/c200web/protect/users", json{{"user", "carl"}, {"password", "pw"}})
                  .status, 201);
    struct Case {
        const char* what;
        std::string key, method, path;
        json body;
        int status;
    } cases[] = {
        {"another customer's logins", kC400Key, "GET", "/webspace/protweb/protect/users", nullptr, 404},
        {"another customer's login", kC400Key, "PATCH", "/webspace/protweb/protect/users/alice",
         json{{"password", "taken"}}, 404},
        {"another customer's directory", kC400Key, "POST", "/webspace/protweb/protect/directories",
         json{{"path", "x"}, {"title", "x"}, {"users", {"alice"}}}, 404},
        {"a sub-customer's contract without a right on it", kResellerKey, "DELETE",
         "/webspace/c200web/protect/users/carl", nullptr, 404},
        {"a read-only key", kReadOnlyKey, "DELETE", "/webspace/c200web/protect/users/carl", nullptr, 401},
        {"a read-only key creating", kReadOnlyKey, "POST", "/webspace/c200web/protect/users",
         json{{"user", "ro"}, {"password", "pw"}}, 401},
        {"no key", "", "GET", "/webspace/protweb/protect/users", nullptr, 401},
    };
    for (const auto& c : cases) {
        Reply r = c.body.is_null() ? call(c.key, c.method, c.path) : call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    }
    EXPECT_EQ(get(kReadOnlyKey, "/webspace/c200web/protect/users").status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWUSERS"), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWPATHS"), 0u);
}

QV_SESSION_BACKENDS(RestProtection);

} // namespace protection_test
