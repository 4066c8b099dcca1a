// A contract's own php.ini values over the REST API on SQLite and MariaDB:
// overrides of the default template's variables within their limits and
// modification levels, refused values that would leave their line, and the
// overrides in the web server configuration the agent gets.

#include "RestFixture.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebServerDocument.h"

namespace phpsettings_test {

using namespace resttest;

class RestPhpSettings : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        Objects::Server::clearRegistry();
        grant(1, Rights::HOSTING_CONTRACT);
        grant(1, Rights::HOSTING_CUSTOMER_CONTRACTS);
        grant(3, Rights::HOSTING_CONTRACT);
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }

    // A contract of the customer, owned by `owner`, with PHP (its code:
    // 0 is none) on server 1 and its web space made; the customer's right
    // (2, 0) on it.
    std::string contract(const std::string& name, int customer = 1, int owner = 1, int php = 3)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_SERVERID, HC_WEBSPACE, HC_PHP, "
             "HC_PATH) VALUES (" + std::to_string(customer) + ", " + std::to_string(owner) + ", '" + name +
             "', 1, 100, " + std::to_string(php) + ", '/var/www/" + name + "')");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, 0, 1, " + id + ", 0)");
        return id;
    }

    Reply set(const std::string& key, const std::string& account, const json& settings)
    {
        return call(key, "PATCH", "/accounts/" + account, json{{"phpSettings", settings}});
    }

    // PS_INT/PS_UNIT/PS_TXT of the contract's override, empty without one.
    std::string override_(const std::string& account, const std::string& variable)
    {
        auto s = conn->prepare(
            ("SELECT PS_INT, PS_UNIT, PS_TXT FROM PHPSETTINGS, PHPVARS, HOSTINGCONTRACTS WHERE PS_PVID=PV_ID AND "
             "PS_CONTRACTID=HC_ID AND HC_NAME='"
             + account + "' AND PV_VARIABLE='" + variable + "'")
                .c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return "";
        auto col = [row](const char* c) { return row->isNull(c) ? std::string() : std::string(row->string(c)); };
        return col("PS_INT") + "/" + col("PS_UNIT") + "/" + col("PS_TXT");
    }

};

TEST_P(RestPhpSettings, AnOverrideIsStoredShownAndResetWithinItsLimits)
{
    contract("phpweb");
    struct Case {
        const char* what;
        json setting;
        int status;
        std::string stored; // PS_INT/PS_UNIT/PS_TXT after the request, empty: no row
    } cases[] = {
        {"a value in its unit", {{"name", "memory_limit"}, {"value", "256"}, {"unit", "mega"}}, 204, "256/2/"},
        {"the upper limit in another unit", {{"name", "memory_limit"}, {"value", "2097152"}, {"unit", "kilo"}}, 204,
         "2097152/1/"},
        {"beyond the upper limit", {{"name", "memory_limit"}, {"value", "3"}, {"unit", "giga"}}, 400, "2097152/1/"},
        {"below the lower limit", {{"name", "memory_limit"}, {"value", "15"}, {"unit", "mega"}}, 400, "2097152/1/"},
        {"an integer that is no number", {{"name", "memory_limit"}, {"value", "abc"}, {"unit", "mega"}}, 400,
         "2097152/1/"},
        {"a unit suffix in the text", {{"name", "memory_limit"}, {"value", "128M"}, {"unit", "mega"}}, 204, "128/2/"},
        {"bytes below the lower limit", {{"name", "memory_limit"}, {"value", "128M"}}, 400, "128/2/"},
        {"a boolean", {{"name", "display_errors"}, {"value", "On"}}, 204, "1//"},
        {"a text", {{"name", "date.timezone"}, {"value", "Europe/Berlin"}}, 204, "//Europe/Berlin"},
        {"a text with a second line", {{"name", "date.timezone"}, {"value", "UTC\nauto_prepend_file=/etc/passwd"}},
         400, "//Europe/Berlin"},
        {"a text ending in a line feed", {{"name", "date.timezone"}, {"value", "UTC\n"}}, 400, "//Europe/Berlin"},
        {"a variable the template does not have", {{"name", "disable_functions"}, {"value", "x"}}, 400, ""},
        {"bounds the variable does not have", {{"name", "memory_limit"}, {"minVersion", "8.1"}, {"value", "64"},
                                                {"unit", "mega"}}, 400, "128/2/"},
        {"a reset", {{"name", "date.timezone"}, {"value", nullptr}}, 204, ""},
    };
    for (const auto& c : cases) {
        Reply r = set(kAdminKey, "phpweb", json::array({c.setting}));
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
        const std::string variable = c.setting["name"];
        if (variable == "disable_functions")
            continue;
        EXPECT_EQ(override_("phpweb", variable), c.stored) << c.what;
    }
    Reply refused = set(kAdminKey, "phpweb", json::array({{{"name", "memory_limit"}, {"value", "3"}, {"unit", "giga"}}}));
    EXPECT_EQ(refused.doc["detail"], (json{{"phpSettings", {{"memory_limit//", "Value too large"}}}})) << refused.body;

    Reply read = get(kAdminKey, "/accounts/phpweb?show=phpSettings");
    ASSERT_EQ(read.status, 200) << read.body;
    json memory, timezone;
    for (const auto& v : read.doc["data"]["phpSettings"]) {
        if (v["name"] == "memory_limit")
            memory = v;
        if (v["name"] == "date.timezone")
            timezone = v;
    }
    EXPECT_EQ(memory, (json{{"name", "memory_limit"}, {"minVersion", ""}, {"maxVersion", ""}, {"differing", true},
                            {"type", "integer"}, {"value", "128"}, {"unit", "mega"},
                            {"default", {{"value", "128"}, {"unit", "mega"}}}}));
    EXPECT_EQ(timezone["differing"], false);
    EXPECT_EQ(timezone["value"], "UTC");
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=28 AND LOG_DATA='date.timezone=(default) (phpweb)'"),
              1u);
}

// The contract's own customer acts below its owner: a variable open to the
// owner alone is refused to it, as is another customer's contract.
TEST_P(RestPhpSettings, WhoMayOverrideFollowsTheVariablesLevel)
{
    contract("c200php", 3, 2);
    Reply own = set(kC200Key, "c200php", json::array({{{"name", "memory_limit"}, {"value", "64"}, {"unit", "mega"}}}));
    EXPECT_EQ(own.status, 204) << own.body;
    Reply ownerOnly = set(kC200Key, "c200php", json::array({{{"name", "allow_url_fopen"}, {"value", "on"}}}));
    EXPECT_EQ(ownerOnly.status, 400) << ownerOnly.body;
    EXPECT_EQ(ownerOnly.doc["detail"], (json{{"phpSettings", {{"allow_url_fopen//", "Setting cannot be modified"}}}}));
    EXPECT_EQ(override_("c200php", "allow_url_fopen"), "");
    Reply stranger = set(kC400Key, "c200php", json::array({{{"name", "memory_limit"}, {"value", "512"}, {"unit", "mega"}}}));
    EXPECT_EQ(stranger.status / 100, 4) << stranger.body;
    EXPECT_EQ(override_("c200php", "memory_limit"), "64/2/");
    // The customer's list holds only what is open to it.
    Reply list = get(kC200Key, "/accounts/c200php?show=phpSettings");
    ASSERT_EQ(list.status, 200) << list.body;
    for (const auto& v : list.doc["data"]["phpSettings"])
        EXPECT_NE(v["name"], "allow_url_fopen");
    // The same pair is stored once however often it is set.
    EXPECT_EQ(set(kC200Key, "c200php", json::array({{{"name", "memory_limit"}, {"value", "96"}, {"unit", "mega"}}}))
                  .status,
              204);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PHPSETTINGS"), 1u);
}

// A contract without PHP takes no PHP value, for its owner nor its
// customer: the refusal says why, and nothing is stored.
TEST_P(RestPhpSettings, AContractWithoutPhpRefusesItsPhpValues)
{
    contract("nophp", 1, 1, 0);
    contract("c200nophp", 3, 2, 0);
    const json memory = json::array({{{"name", "memory_limit"}, {"value", "256"}, {"unit", "mega"}}});
    for (const auto& [key, account] : {std::pair<std::string, std::string>{kAdminKey, "nophp"}, {kC200Key, "c200nophp"}}) {
        Reply r = set(key, account, memory);
        EXPECT_EQ(r.status, 400) << account << " " << r.body;
        EXPECT_EQ(r.doc["detail"], (json{{"phpSettings", "The contract has no PHP: its PHP values cannot be set"}}))
            << r.body;
        EXPECT_EQ(override_(account, "memory_limit"), "") << account;
    }
    // PHP switched on in the same change: the value goes with it.
    Reply both = call(kAdminKey, "PATCH", "/accounts/nophp", json{{"php", "FPM"}, {"phpSettings", memory}});
    EXPECT_EQ(both.status, 204) << both.body;
    EXPECT_EQ(override_("nophp", "memory_limit"), "256/2/");
}

// The web server configuration the agent gets carries the override in
// place of the default.
TEST_P(RestPhpSettings, TheWebServerConfigurationCarriesTheOverride)
{
    const std::string id = contract("phpweb");
    ASSERT_EQ(set(kAdminKey, "phpweb", json::array({{{"name", "memory_limit"}, {"value", "256"}, {"unit", "mega"}}}))
                  .status,
              204);
    const json config = Objects::WebServerDocument::build(*conn, std::stoull(id));
    ASSERT_TRUE(config.is_object()) << config.dump();
    EXPECT_EQ(config["phpini"]["memory_limit"]["value"], "256M") << config.dump();
    EXPECT_EQ(config["phpini"]["upload_max_filesize"]["value"], "32M") << config.dump();
    EXPECT_EQ(config["phpini"]["date.timezone"]["value"], "\"UTC\"") << config.dump();
}

QV_SESSION_BACKENDS(RestPhpSettings);

} // namespace phpsettings_test
