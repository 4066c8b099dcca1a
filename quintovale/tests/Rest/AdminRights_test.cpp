// What the administrator's own API key may do on a new installation: every
// routed REST route either serves it (success, a validation error, an object
// that does not exist) or refuses with a 401 that says the route acts for a
// customer and how to ask for that. The database is the schema's own, as
// `make run` makes it; the fixture's further customers hold nothing of
// customer 1's.

#include "RestFixture.h"

#include <functional>
#include <regex>

using namespace resttest;

namespace {

// A value for each URI variable that its pattern takes, naming nothing that
// exists: the guards run before the object is looked up.
std::string sample(const std::string& variable)
{
    static const std::map<std::string, std::string> values = {
        {"account", "nosuch"}, {"address", "nobody@example.org"}, {"cid", "C999"},     {"code", "php83"},
        {"dbId", "AAAAAA"},    {"domain", "example.org"},         {"host", "www"},     {"id", "AAAAAA"},
        {"ip", "192.0.2.1"},   {"keyident", "AAAAAA"},            {"kind", "web"},     {"login", "nobody"},
        {"name", "nosuch"},    {"object", "nosuch"},              {"server", "nosuch"}, {"storageId", "AAAAAA"},
        {"sw", "apache"},      {"template", "nosuch"},            {"user", "nobody"},  {"vmin", "8.1"},
        {"vmax", "8.3"},
    };
    auto it = values.find(variable);
    return it == values.end() ? "x1" : it->second;
}

std::string concretePath(const std::string& pattern)
{
    static const std::regex variable("\\{([A-Za-z]+)(:[^/]*)?\\}");
    std::string out;
    auto begin = std::sregex_iterator(pattern.begin(), pattern.end(), variable);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += pattern.substr(last, static_cast<std::size_t>(it->position()) - last);
        out += sample((*it)[1].str());
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    return out + pattern.substr(last);
}

} // namespace

class AdminRights : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        // The panel's facts and its bill of materials read the driver
        // modules and the resources of the build, as an installation's
        // configuration names them.
        ASSERT_TRUE(loadInstallationConfig(dir, GetParam()));
    }

    // Calls every route under the interface's prefix with the key, a path
    // made of samples and an empty body where it takes one, and hands each
    // answer on with the route's method and path; how many were called. The
    // dynamic-DNS update authenticates its host's own login, never a key.
    unsigned walk(const std::string& key, const std::function<void(const std::string&, const Reply&)>& check)
    {
        const std::string prefix = "/quintovale/api/v1";
        unsigned walked = 0;
        for (const auto& [method, pattern] : router->routeList()) {
            if (pattern.rfind(prefix + "/", 0) != 0 || pattern == prefix + "/dyndns/update")
                continue;
            const std::string path = concretePath(pattern.substr(prefix.size()));
            const std::string name = Http::methodNames.at(method);
            const bool body = method == Http::POST || method == Http::PATCH;
            check(name + " " + path, call(key, name, path, body ? std::optional<json>(json::object()) : std::nullopt));
            walked++;
        }
        return walked;
    }
};

TEST_P(AdminRights, EveryRouteServesTheAdministratorOrSaysItActsForACustomer)
{
    std::vector<std::string> refused;
    const unsigned walked = walk(kAdminKey, [&](const std::string& route, const Reply& r) {
        const bool saysHow = r.status == 401 && r.detail().find("X-Customer-ID") != std::string::npos;
        if ((r.status == 401 && !saysHow) || r.status == 403 || r.status >= 500)
            refused.push_back(std::to_string(r.status) + " " + route + ": " + r.detail());
    });
    EXPECT_GT(walked, 150u);
    for (const std::string& line : refused)
        ADD_FAILURE() << line;
}

// Every route, walked with the keys of the four kinds of caller: whatever
// the key may do, the answer is a refusal, a validation error, a missing
// object or a success, never a fault of the panel and never a part of the
// interface that is not there.
TEST_P(AdminRights, EveryRouteAnswersEveryKindOfCallerWithoutAFault)
{
    for (const auto& [kind, key] : std::vector<std::pair<std::string, std::string>>{
             {"administrator", kAdminKey}, {"reseller", kResellerKey}, {"customer", kC400Key},
             {"read-only", kReadOnlyKey}}) {
        const unsigned walked = walk(key, [&, kind = kind](const std::string& route, const Reply& r) {
            EXPECT_LT(r.status, 500) << kind << " " << route << ": " << r.body;
            EXPECT_NE(r.status, 403) << kind << " " << route << ": " << r.body;
        });
        EXPECT_EQ(walked, 263u) << kind;
    }
}

// The administrator's default PHP template is its own to change on a new
// installation; no contract could give it the right.
TEST_P(AdminRights, TheAdministratorKeepsItsDefaultPhpTemplate)
{
    EXPECT_EQ(call(kAdminKey, "POST", "/php-settings", json{{"name", "fast"}}).status, 201);
    Reply list = get(kAdminKey, "/php-settings");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("\"fast\""), std::string::npos) << list.body;
    EXPECT_EQ(get(kAdminKey, "/php-settings/default").status, 200);
    // A customer's key still needs the right granted.
    EXPECT_EQ(call(kC400Key, "POST", "/php-settings", json{{"name", "mine"}}).status, 401);
}

// The refusal's way out is real: the same route with X-Customer-ID serves
// the customer's contract, and a caller who may not act for customers is
// refused as before.
TEST_P(AdminRights, AContractsRouteSaysHowToActForItsCustomerAndThatWorks)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/C400/accounts", json{{"name", "c400web"}, {"cronjobs", 2}}).status,
              201);
    Reply own = get(kAdminKey, "/webspace/c400web/cron");
    EXPECT_EQ(own.status, 401);
    EXPECT_NE(own.detail().find("Not authorised for this operation: "), std::string::npos) << own.body;
    EXPECT_NE(own.detail().find("X-Customer-ID"), std::string::npos) << own.body;

    Reply acting = call(kAdminKey, "GET", "/webspace/c400web/cron", std::nullopt, {"X-Customer-ID: C400"});
    EXPECT_EQ(acting.status, 200) << acting.body;

    // C200's staff user may not act for customers: the plain refusal.
    Reply staff = get(kStaffKey, "/webspace/c400web/cron");
    EXPECT_EQ(staff.status, 401);
    EXPECT_EQ(staff.detail(), "Not authorised for this operation");
}

// A contract's screenshot request refuses the administrator's own key on a
// customer's contract as the web space's other routes do, with the way
// out, and a contract that does not exist the same; acting for the
// customer reaches the contract, and a caller who may not act for
// customers finds a foreign contract as a missing one.
TEST_P(AdminRights, AContractsScreenshotSaysHowToActForItsCustomer)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/C400/accounts", json{{"name", "c400web"}}).status, 201);
    for (const std::string& path : {std::string("/accounts/c400web/screenshot"),
                                    std::string("/accounts/nosuch/screenshot")}) {
        Reply own = get(kAdminKey, path);
        EXPECT_EQ(own.status, 401) << path << ": " << own.body;
        EXPECT_NE(own.detail().find("Not authorised for this operation: "), std::string::npos) << own.body;
        EXPECT_NE(own.detail().find("X-Customer-ID"), std::string::npos) << path << ": " << own.body;
    }
    // As the customer: its contract, which has no site to picture yet.
    Reply acting = call(kAdminKey, "GET", "/accounts/c400web/screenshot", std::nullopt, {"X-Customer-ID: C400"});
    EXPECT_EQ(acting.status, 400) << acting.body;
    EXPECT_EQ(acting.detail(), "Account does not have webspace enabled on primary domain") << acting.body;

    Reply staff = get(kStaffKey, "/accounts/c400web/screenshot");
    Reply missing = get(kStaffKey, "/accounts/nosuch/screenshot");
    EXPECT_EQ(staff.status, 404) << staff.body;
    EXPECT_EQ(staff.status, missing.status);
    EXPECT_EQ(staff.body, missing.body);
}

QV_SESSION_BACKENDS(AdminRights);
