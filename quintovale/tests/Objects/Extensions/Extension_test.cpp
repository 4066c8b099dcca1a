// The extension registry on SQLite and MariaDB: the checks of the rule sets
// a program declares and of the values checked against them, what a
// repeated discovery keeps of a stored extension, what lists and views
// show, and the object commands run against the site builder of the test
// tree on a real event loop and job queue.

#include "CustomerFixture.h"
#include "LoopThread.h"
#include "TestSupport.h"

#include "server/Objects/Extensions/Extension.h"
#include "server/Objects/Extensions/ExtensionRun.h"
#include "server/Process/QvServerJobQueue.h"

#include "common/Crypt.h"

#include "libtessel/DB/DbPool.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>

namespace extension_test {

namespace {

using json = nlohmann::json;
using customertest::PanelDb;
using Objects::Extension;

// Builds a description the constructor accepts as it stands, so a test case names only the members
// it wants to differ. Members of more replace those of the same name whole:
// description({{"version", 7}}) keeps the other six members and carries the number 7 as its
// version.
json description(const json& more = json::object())
{
    json d = {{"name", "builder"},         {"type", "sitebuilder"},  {"version", "1.0"},
              {"description", "A builder"}, {"logo", "logo.svg"},     {"logoDark", "dark.svg"},
              {"vendorUrl", "https://vendor.example/"}};
    d.update(more);
    return d;
}

// Makes a complete text rule, with more laid over it in the same way. The pattern takes lower-case
// letters only, so "abc" passes and "Abc" does not; the value checks rely on that.
json textRule(const std::string& name, const json& more = json::object())
{
    json r = {{"type", "text"}, {"name", name}, {"title", "T"}, {"description", "D"}, {"regex", "^[a-z]+$"}};
    r.update(more);
    return r;
}

class Extensions : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        // Needs the backend that PanelDb::SetUp prepared, hence the order. User and password may
        // be null pointers and are turned into empty texts here.
        DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
                     backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
                     QV_DB_DRIVER_BUILD_DIR);
    }
    // Undoes the set-up from the outside in. The directory and the pool are process-wide and would
    // otherwise carry over into the next test. Tests that never called startRunner() have a null
    // queue and loop, for which reset() does nothing.
    void TearDown() override
    {
        // The queue was given the address of the loop, so it has to go before the loop does. With
        // the queue gone, what is left of the runs is ended while the loop still exists.
        queue.reset();
        Objects::ExtensionProcess::endAll();
        loop.reset();
        Extension::setDirectory("");
        DbPool::cleanup();
        PanelDb::TearDown();
    }

    // The field errors of the value check of config against rules.
    json valueErrors(const json& rules, const json& config, bool partial = false)
    {
        // The constructor checks the rules themselves and stands outside errorsOf. A rule set it
        // refuses therefore ends the test with an exception instead of passing for a finding about
        // the values. It also follows that rules used here, such as the one with the pattern "(",
        // are accepted as a description.
        Extension e(description({{"globalCfgRules", rules}}));
        return errorsOf([&] { e.validateGlobalConfig(*conn, config, admin, partial); });
    }

    // Saves the description as a discovery would, with command as the program behind it, and
    // returns the row's id. Saving the same name again yields the id of the existing row.
    uint64_t stored(const json& desc, const std::string& command = "prog")
    {
        Extension e(desc);
        e.intSave(*conn, command);
        return e.getId();
    }

    // Writes the configuration row directly, without running the program. The document is
    // encrypted as the class expects to read it back; its "global" member holds the user's values
    // and "storage" what the program wants kept. The name goes into the SQL text as it is, so it
    // must not contain a quote.
    void addConfig(uint64_t extension, const std::string& name, const json& document)
    {
        exec("INSERT INTO EXTENSIONCONFIGS (EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (" + std::to_string(extension) +
             ", '" + name + "', '" + Crypt::encrypt(document.dump()) + "')");
    }

    // The runner with its loop and queue, and the site builder copied into
    // a directory of the test's own (it keeps its state next to itself).
    void startRunner()
    {
        // The loop comes first because the queue takes its address on the next line.
        loop = std::make_unique<LoopThread>();
        queue = std::make_unique<QvServerJobQueue>(&loop->loop, 1, 1, 2);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        // Each test gets a fresh copy, so the log the program writes holds the runs of that test
        // alone.
        std::filesystem::copy_file(QV_TEST_SOURCE_DIR "/extensions/pagesmith", programs / "pagesmith");
        ::chmod((programs / "pagesmith").c_str(), 0755);
        // Commands are stored as bare names such as "pagesmith"; this is the directory they are
        // looked up in. TearDown sets it back.
        Extension::setDirectory(programs.path());
    }

    // Carries one asynchronous answer from the handler to the test's thread. The handler keeps a
    // pointer to this object, so an Outcome must live until its answer has come; the tests ensure
    // that by calling wait() for each command that was started.
    struct Outcome {
        std::mutex mtx;
        std::optional<std::pair<bool, json>> got;
        Extension::Result handler()
        {
            // The answer arrives by reference and is copied under the lock, so the test can read
            // it after the handler has returned.
            return [this](DB::Connection&, bool ok, const json& answer) {
                std::lock_guard<std::mutex> lk(mtx);
                got = std::make_pair(ok, answer);
            };
        }
        // Polls until the handler has run. If it never does, the expectation fails and the pair
        // (false, "no outcome") is returned, so the caller stops at its own assertion on the flag
        // and does not read an empty optional. EXPECT is used since ASSERT cannot return from a
        // function with a result.
        std::pair<bool, json> wait()
        {
            // The lock is taken anew for each look and released in between; held throughout, it
            // would keep the handler from storing its answer.
            EXPECT_TRUE(testsupport::waitUntil([this] {
                std::lock_guard<std::mutex> lk(mtx);
                return got.has_value();
            }));
            std::lock_guard<std::mutex> lk(mtx);
            return got.value_or(std::make_pair(false, json("no outcome")));
        }
    };

    // Declared before the loop and the queue, so it is destroyed after them.
    testsupport::TempDir programs{"qvextensions"};
    std::unique_ptr<LoopThread> loop;
    std::unique_ptr<QvServerJobQueue> queue;
};

// Each case changes one valid description, so the expected errors come from that change alone.
// Findings in a rule set are keyed by the rule's position as text: a single rule of type
// "password" is reported under "globalCfgRules", then "0", then "type". The element "x" lacks four
// members but not "regex", which shows that a pattern is optional.
TEST_P(Extensions, RuleSetsOfADescriptionAreCheckedBeforeItsFields)
{
    // What errorsOf gives for a call that raised nothing. In the table below, a braced list
    // becomes a JSON object when its elements are all pairs led by a text, otherwise an array. A
    // rule set of one rule therefore needs its own pair of braces, and dropping them turns the
    // case into "a rule set that is an object".
    const json ok = "<no error>";
    struct Case {
        const char* what;
        json more;
        json errors;
    } cases[] = {
        {"no rule sets", json::object(), ok},
        {"empty rule sets", {{"globalCfgRules", nullptr}, {"objectCfgRules", json::object()}}, ok},
        {"a rule set that is a string", {{"globalCfgRules", "text"}}, {{"globalCfgRules", "Must be an array"}}},
        {"a rule set that is an object", {{"globalCfgRules", {{"type", "text"}}}},
         {{"globalCfgRules", "Must be an array"}}},
        {"a type outside the list", {{"globalCfgRules", {textRule("a", {{"type", "password"}})}}},
         {{"globalCfgRules",
           {{"0", {{"type", "Invalid input (must be one of: text,select,subdomainselect,ftpaccount)"}}}}}}},
        {"a type that is a number", {{"globalCfgRules", {textRule("a", {{"type", 3}})}}},
         {{"globalCfgRules", {{"0", {{"type", "Invalid input (is not a string)"}}}}}}},
        {"an element that is no object", {{"globalCfgRules", {"x"}}},
         {{"globalCfgRules",
           {{"0",
             {{"type", "Missing input"}, {"title", "Missing input"}, {"name", "Missing input"},
              {"description", "Missing input"}}}}}}},
        {"a pattern and a flag of the wrong type", {{"globalCfgRules", {textRule("a", {{"regex", 1}, {"auto", "yes"}})}}},
         {{"globalCfgRules",
           {{"0", {{"regex", "Invalid input (is not a string)"}, {"auto", "Invalid input (is not a boolean)"}}}}}}},
        {"a select without options",
         {{"globalCfgRules", {{{"type", "select"}, {"name", "s"}, {"title", "T"}, {"description", "D"}}}}},
         {{"globalCfgRules", {{"0", {{"options", "Missing input"}}}}}}},
        {"an option without value",
         {{"globalCfgRules",
           {{{"type", "select"}, {"name", "s"}, {"title", "T"}, {"description", "D"},
             {"options", {{{"name", "A"}}}}}}}},
         {{"globalCfgRules", {{"0", {{"options", {{"0", {{"value", "Missing input"}}}}}}}}}}},
        {"options that are no array",
         {{"globalCfgRules",
           {{{"type", "select"}, {"name", "s"}, {"title", "T"}, {"description", "D"}, {"options", "A"}}}}},
         {{"globalCfgRules", {{"0", {{"options", "Invalid input (is not an array)"}}}}}}},
        {"a condition without its value",
         {{"globalCfgRules", {textRule("a", {{"depends", {{"type", "equal"}, {"name", "b"}}}})}}},
         {{"globalCfgRules", {{"0", {{"depends", {{"value", "Missing input"}}}}}}}}},
        {"a condition without type", {{"globalCfgRules", {textRule("a", {{"depends", "b"}})}}},
         {{"globalCfgRules", {{"0", {{"depends", {{"type", "Missing input"}}}}}}}}},
        // The global rules' findings come alone: the object rules are not
        // looked at then.
        {"faults in both sets", {{"globalCfgRules", "x"}, {"objectCfgRules", "y"}},
         {{"globalCfgRules", "Must be an array"}}},
        {"faults in the object rules", {{"objectCfgRules", {textRule("a", {{"title", 1}})}}},
         {{"objectCfgRules", {{"0", {{"title", "Invalid input (is not a string)"}}}}}}},
        // Then the record's own fields.
        {"a member without a rule", {{"installScript", "x"}}, {{"installScript", "Unexpected input"}}},
        {"another type", {{"type", "shop"}}, {{"type", "Invalid input"}}},
        {"a version of 21 characters", {{"version", std::string(21, '1')}}, {{"version", "Invalid input"}}},
        {"a name with a blank", {{"name", "my builder"}}, {{"name", "Invalid input"}}},
        {"a description with a control character", {{"description", "a\tb"}}, {{"description", "Invalid input"}}},
        {"a version that is a number", {{"version", 7}}, {{"version", "Invalid input"}}},
    };
    // The constructor does the checking, so nothing is saved and the cases cannot influence one
    // another.
    for (const Case& c : cases)
        EXPECT_EQ(errorsOf([&] { Extension e(description(c.more)); }), c.errors) << c.what;
    // An array is treated like an object without members: the seven required fields are reported
    // and the two rule sets, being optional, are not.
    EXPECT_EQ(errorsOf([] { Extension e(json::array()); }), json({{"name", "Missing input"}, {"type", "Missing input"},
                                                                  {"version", "Missing input"},
                                                                  {"description", "Missing input"},
                                                                  {"logo", "Missing input"},
                                                                  {"logoDark", "Missing input"},
                                                                  {"vendorUrl", "Missing input"}}))
        << "a description that is no object";
}

// Covers the value check for the four rule types, for conditions and for automatic fields. The
// rows below serve the host rule, which looks a name up in the database on behalf of the caller.
TEST_P(Extensions, ValuesAreCheckedByTheirRuleAndCondition)
{
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'own', 1)");
    exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
         "(9, 'C900', 1, 2, 3, 2)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (8, 9, 'other', 1)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (10, 'own.test', "
         "'own.test', 7, 0)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (11, 'other.test', "
         "'other.test', 8, 0)");
    // Both domains have a host "www", so only the domain part can decide between found and not
    // found.
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (100, 10, 'www', 'www')");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (110, 11, 'www', 'www')");

    const json ok = "<no error>";
    // The option values are texts. The choice "2" passes and the number 2 is refused, as the
    // comparison does not convert types. The message of this rule type is worded differently from
    // the others and is compared literally.
    const json mode = {{"type", "select"}, {"name", "mode"}, {"title", "T"}, {"description", "D"},
                       {"options", {{{"name", "One"}, {"value", "1"}}, {{"name", "Two"}, {"value", "2"}}}}};
    // A condition decides both ways. With mode "2" the field is required, so leaving it out gives
    // "Missing input"; with mode "1" it is not allowed, so giving it yields "Unexpected input".
    const json onlyIfTwo = textRule("extra", {{"depends", {{"type", "equal"}, {"name", "mode"}, {"value", "2"}}}});
    // When mode is absent, this condition fails although nothing equals "2"; only the comparison
    // with null in the next rule holds then. Those cases run as partial updates, because a full
    // check would also report mode itself as missing.
    const json unlessTwo = textRule("extra", {{"depends", {{"type", "unequal"}, {"name", "mode"}, {"value", "2"}}}});
    const json unlessNull = textRule("extra", {{"depends", {{"type", "unequal"}, {"name", "mode"}, {"value", nullptr}}}});
    // An unknown kind of condition passes the check of the rules but does not hold for the values,
    // so the field counts as unexpected even with mode "2".
    const json later = textRule("extra", {{"depends", {{"type", "greater"}, {"name", "mode"}, {"value", 1}}}});
    const json host = {{"type", "subdomainselect"}, {"name", "host"}, {"title", "T"}, {"description", "D"}};
    // The value is an object of three texts. An empty host is accepted, while an absent username
    // or password is reported as invalid, not as missing.
    const json ftp = {{"type", "ftpaccount"}, {"name", "ftp"}, {"title", "T"}, {"description", "D"}};
    json anyText = textRule("word");
    // textRule() always sets a pattern, so it is taken out again. "Any Text" would fail that
    // pattern by its capitals and its blank.
    anyText.erase("regex");
    struct Case {
        const char* what;
        json rules, config;
        bool partial;
        json errors;
    } cases[] = {
        {"a text the pattern takes", {textRule("word")}, {{"word", "abc"}}, false, ok},
        {"a text the pattern refuses", {textRule("word")}, {{"word", "Abc"}}, false, {{"word", "Invalid input"}}},
        {"a number for a text", {textRule("word")}, {{"word", 12}}, false, {{"word", "Invalid input"}}},
        {"a missing field", {textRule("word")}, json::object(), false, {{"word", "Missing input"}}},
        {"a missing field of an update", {textRule("word")}, json::object(), true, ok},
        {"a member no rule names", {textRule("word")}, {{"word", "a"}, {"other", 1}}, false, ok},
        {"a pattern that does not compile", {textRule("word", {{"regex", "("}})}, {{"word", "a"}}, false,
         {{"word", "Invalid input"}}},
        {"a text rule without a pattern", {anyText}, {{"word", "Any Text"}}, false, ok},
        {"a choice offered", {mode}, {{"mode", "2"}}, false, ok},
        {"a choice as a number", {mode}, {{"mode", 2}}, false, {{"mode", "Invalid Input!"}}},
        {"the condition holds", {mode, onlyIfTwo}, {{"mode", "2"}}, false, {{"extra", "Missing input"}}},
        {"the condition fails", {mode, onlyIfTwo}, {{"mode", "1"}, {"extra", "x"}}, false,
         {{"extra", "Unexpected input"}}},
        {"the condition's field absent", {mode, onlyIfTwo}, {{"extra", "x"}}, true, {{"extra", "Unexpected input"}}},
        {"unequal, its field absent", {mode, unlessTwo}, {{"extra", "x"}}, true, {{"extra", "Unexpected input"}}},
        {"unequal null, its field absent", {mode, unlessNull}, {{"extra", "x"}}, true, ok},
        {"unequal, another value", {mode, unlessTwo}, {{"mode", "1"}, {"extra", "x"}}, false, ok},
        {"a condition of an unknown kind", {mode, later}, {{"mode", "2"}, {"extra", "x"}}, false,
         {{"extra", "Unexpected input"}}},
        {"an automatic field given", {textRule("id", {{"auto", true}})}, {{"id", "x"}}, false, {{"id", "Unexpected input"}}},
        {"an automatic field left out", {textRule("id", {{"auto", true}})}, json::object(), false, ok},
        {"a host of the caller", {host}, {{"host", "www.own.test"}}, false, ok},
        {"a host of another customer", {host}, {{"host", "www.other.test"}}, false, {{"host", "Subdomain not found"}}},
        {"no host name", {host}, {{"host", "own"}}, false, {{"host", "Invalid input"}}},
        {"an account with its three texts", {ftp}, {{"ftp", {{"host", ""}, {"username", "u"}, {"password", "p"}}}},
         false, ok},
        {"an account with only its host", {ftp}, {{"ftp", {{"host", "h"}}}}, false,
         {{"ftp", {{"username", "Invalid input"}, {"password", "Invalid input"}}}}},
        {"an account that is a text", {ftp}, {{"ftp", "h"}}, false, {{"ftp", "Invalid input"}}},
        {"no rules at all", json(), {{"anything", 1}}, false, ok},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valueErrors(c.rules, c.config, c.partial), c.errors) << c.what;
}

// Saves one name twice and checks which columns follow the second description and which keep the
// first, then what the loaded object and the lists reveal of the row.
TEST_P(Extensions, ARepeatedDiscoveryKeepsTheRowItsConfigurationsAndWhatItDoesNotRestate)
{
    // One rule without the "auto" member, one with true and one with false: the view must tell
    // true from merely present.
    const json global = {textRule("word"), textRule("id", {{"auto", true}}), textRule("shown", {{"auto", false}})};
    const uint64_t id = stored(description({{"multiCfg", true}, {"globalCfgRules", global}}), "first");
    ASSERT_GT(id, 0u);
    // "b" is inserted before "a", so the order expected from the view below cannot come from the
    // order of insertion.
    addConfig(id, "b", {{"global", {{"word", "x"}}}, {"storage", {{"tenant", "t1"}}}});
    addConfig(id, "a", {{"global", {{"word", "y"}}}});

    // Again, without rules and with multiCfg false, from another program.
    EXPECT_EQ(stored(description({{"multiCfg", false}, {"version", "2.0"}}), "second"), id);
    EXPECT_EQ(text("SELECT COUNT(*) FROM EXTENSIONS"), "1");
    EXPECT_EQ(text("SELECT E_COMMAND FROM EXTENSIONS"), "second");
    EXPECT_EQ(text("SELECT E_VERSION FROM EXTENSIONS"), "2.0");
    // The second description said false, but the stored flag stays set; clearing it would
    // contradict the two configurations the extension already has.
    EXPECT_EQ(text("SELECT E_MULTICFG FROM EXTENSIONS"), "1");
    // Parsed before comparing, so that spacing and member order in the stored text do not matter.
    // The automatic rule is still in the row; only the view hides it.
    EXPECT_EQ(json::parse(text("SELECT E_GLOBALCFGRULES FROM EXTENSIONS")), global);

    Extension loaded(*conn, "builder", admin);
    const json view = loaded;
    EXPECT_EQ(view["configs"], json::array({"a", "b"}));
    EXPECT_EQ(view["enabled"], true);
    EXPECT_EQ(view["activeConfigs"], 2);
    // The automatic field is left out, the one marked false is shown.
    EXPECT_EQ(view["globalCfgRules"], json::array({textRule("word"), textRule("shown", {{"auto", false}})}));
    // Rules that were never declared are absent from the view, not null.
    EXPECT_FALSE(view.contains("objectCfgRules"));
    // The user's view of a configuration is its "global" member alone; getConfig on the next line
    // returns the whole document with the program's storage.
    EXPECT_EQ(loaded.getConfigUser(*conn, "b"), json({{"word", "x"}}));
    EXPECT_EQ(loaded.getConfig(*conn, "b")["storage"], json({{"tenant", "t1"}}));
    EXPECT_THROW(loaded.getConfigUser(*conn, "c"), basic_Object::NotFoundException);
    EXPECT_THROW(Extension(*conn, "nosuch", admin), basic_Object::NotFoundException);

    // Lists show found, visible extensions only, without their rules.
    stored(description({{"name", "hidden"}}));
    exec("UPDATE EXTENSIONS SET E_HIDDEN=1 WHERE E_NAME='hidden'");
    stored(description({{"name", "gone"}}));
    exec("UPDATE EXTENSIONS SET E_FOUND=0 WHERE E_NAME='gone'");
    std::vector<std::string> names;
    // Three extensions are stored by now and two of them are filtered out by their flags, which
    // leaves "builder". Its rules are in its row, so their absence from the JSON shows that the
    // list omits them.
    for (const Extension& e : Extension::getList(*conn, admin, "")) {
        names.push_back(e.getName());
        EXPECT_FALSE(json(e).contains("globalCfgRules"));
    }
    EXPECT_EQ(names, std::vector<std::string>{"builder"});
    EXPECT_EQ(Extension::getList(*conn, admin, "sitebuilder").size(), 1u);
    // A row whose program has gone still loads by name.
    EXPECT_EQ(Extension(*conn, "gone", admin).getName(), "gone");
}

// Takes one configuration through its life with the real program: accepted, stored, used for an
// object and for that object's URL, followed by the refusals. Each run is awaited before the next
// begins, so the program's log is in the order of the calls.
TEST_P(Extensions, ObjectCommandsHandTheStoredDocumentWithTheObjectToTheProgram)
{
    startRunner();
    const uint64_t id = stored(description({{"name", "pagesmith"}}), "pagesmith");
    // A configuration as the REST resource stores it after the program
    // accepted it.
    Outcome made;
    Extension::addGlobalConfig(*queue, loop->loop, *conn, "pagesmith",
                               {{"global", {{"apiUrl", "https://ps.example/"}}}}, made.handler(), "en");
    const auto [madeOk, madeAnswer] = made.wait();
    // The flag is asserted before the answer's members are read: the stand-by answer of wait() is
    // a plain text, and indexing it would throw.
    ASSERT_TRUE(madeOk) << madeAnswer.dump();
    ASSERT_EQ(madeAnswer["success"], true) << madeAnswer.dump();
    // addGlobalConfig only asks the program; storing the result is the caller's part. What the
    // program returned as storage is kept beside the user's values, since later commands are
    // handed both.
    addConfig(id, "main", {{"global", {{"apiUrl", "https://ps.example/"}}}, {"storage", madeAnswer["storage"]}});
    // The object commands find the configuration by its id, not by its name.
    const uint64_t configId = number("SELECT EC_ID FROM EXTENSIONCONFIGS WHERE EC_NAME='main'");

    // A stored document's own "object" is replaced by the caller's.
    Outcome site;
    Extension::addObjectConfig(*queue, loop->loop, *conn, configId, {{"siteName", "Shop"}}, site.handler(), "en");
    const auto [siteOk, siteAnswer] = site.wait();
    ASSERT_TRUE(siteOk && siteAnswer["success"] == true) << siteAnswer.dump();
    // The id comes from the program and must turn up again in the URL below, which ties the two
    // runs together.
    const std::string siteId = siteAnswer["storage"].value("siteId", "");
    ASSERT_FALSE(siteId.empty()) << siteAnswer.dump();

    Outcome url;
    Extension::createObjectUrl(*queue, loop->loop, *conn, configId,
                               {{"siteName", "Shop"}, {"storage", siteAnswer["storage"]}}, url.handler(), "en");
    const auto [urlOk, urlAnswer] = url.wait();
    ASSERT_TRUE(urlOk && urlAnswer["success"] == true) << urlAnswer.dump();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The token after it is left open.
    EXPECT_EQ(urlAnswer.value("url", "").rfind("https://ps.example/editor/" + siteId + "?token=", 0), 0u)
        << urlAnswer.dump();

    // What the program was handed: the stored document and the object.
    const json state = json::parse(testsupport::readFile(programs / ".pagesmith-state/state.json"));
    const json& last = state["log"].back();
    EXPECT_EQ(last["command"], "createObjectUrl");
    EXPECT_EQ(last["request"]["global"], json({{"apiUrl", "https://ps.example/"}}));
    // The storage at the top level is the configuration's; the object's own storage travels inside
    // "object" and must not replace it.
    EXPECT_EQ(last["request"]["storage"], madeAnswer["storage"]);
    EXPECT_EQ(last["request"]["object"]["siteName"], "Shop");
    EXPECT_EQ(last["environment"], json::array());

    // An id without a configuration: refused in English before anything runs.
    const size_t runs = state["log"].size();
    Outcome none;
    try {
        // Only one configuration was stored, so this id has no row. The call throws at once and
        // the handler is never due, which is why nothing waits for this outcome.
        Extension::updateObjectConfig(*queue, loop->loop, *conn, configId + 100, json::object(), none.handler(), "de");
        ADD_FAILURE() << "no refusal";
    } catch (const basic_Object::NotFoundException& e) {
        EXPECT_STREQ(e.what(), "Extension configuration not found");
    }
    EXPECT_THROW(Extension::addGlobalConfig(*queue, loop->loop, *conn, "nosuch", json::object(), none.handler(), "en"),
                 basic_Object::NotFoundException);
    EXPECT_EQ(json::parse(testsupport::readFile(programs / ".pagesmith-state/state.json"))["log"].size(), runs);

    // A program that has gone from the directory fails its run with the
    // reason on its standard error.
    std::filesystem::remove(programs / "pagesmith");
    Outcome missing;
    // The extension and its configuration are still in the database, so the call itself succeeds.
    // The failure shows only when the program is started, and reaches the handler as false with a
    // detail and the error output.
    Extension::deleteObjectConfig(*queue, loop->loop, *conn, configId, {{"storage", siteAnswer["storage"]}},
                                  missing.handler(), "en");
    const auto [missingOk, failure] = missing.wait();
    EXPECT_FALSE(missingOk);
    EXPECT_EQ(failure["detail"], "Extension process returned with status code 71");
    EXPECT_NE(failure.value("stderr", "").find(programs / "pagesmith"), std::string::npos) << failure.dump();
    // The handler may have run before the process is counted out, so the count is polled instead
    // of read once.
    EXPECT_TRUE(testsupport::waitUntil([] { return Objects::ExtensionProcess::running() == 0; }));
}

} // namespace

// TEST_P only defines the test bodies; this supplies the backends they run on.
QV_ON_BOTH_BACKENDS(Extensions);

} // namespace extension_test
