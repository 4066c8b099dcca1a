// JSON input, validation and output of data objects declared by field rules.

#include "ObjectTestObjects.h"
#include "TestSupport.h"

#include "libtessel/Util/I18n.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace objectinput_test {

using objtest::ApiKey;
using objtest::Form;
using nlohmann::json;

namespace {

const char* const kKey = "abcdefghijABCDEFGHIJ0123456789abcdefghij";

// The three required fields and nothing else; the optional ips is left out, so a case that adds it
// controls the whole list.
json validKey()
{
    return {{"name", "deploy"}, {"key", kKey}, {"perms", 7}};
}

// Sets (not merges) the members of patch, so that null values stay.
json with(json base, const json& patch)
{
    for (const auto& [k, v] : patch.items())
        base[k] = v;
    return base;
}

// Reads without throwing, so that errors and modified can be compared.
template <class T>
std::unique_ptr<T> read(const json& input, JsonFlags flags)
{
    auto object = std::make_unique<T>("en");
    object->fromJson(input, flags, true);
    return object;
}

// Flags of 0 ask for a complete object, so absent required fields are errors; JSON_PARTIAL lifts
// that.
struct InputCase {
    const char* what;
    json input;
    JsonFlags flags;
    json errors; // null: none
};

TEST(ObjectInput, ApiKeyRules)
{
    // Ranges are tested on both sides of the limit: perms 15 passes and 16 does not. For a list,
    // the refused text is added to the message, as in "Invalid IP address (x)", while an element
    // that is not text gets the message alone.
    const InputCase cases[] = {
        {"valid", validKey(), 0, nullptr},
        {"empty object", json::object(), 0,
         {{"name", "Missing input"}, {"key", "Missing input"}, {"perms", "Missing input"}}},
        {"empty object, partial", json::object(), JSON_PARTIAL, nullptr},
        {"unknown key", with(validKey(), {{"owner", 1}}), 0, {{"owner", "Unexpected input"}}},
        {"unknown key ignored", with(validKey(), {{"owner", 1}}), JSON_IGNORE_UNKNOWN, nullptr},
        {"array input: each element unexpected", json::array({1, "x"}), JSON_PARTIAL,
         {{"0", "Unexpected input"}, {"1", "Unexpected input"}}},
        {"scalar input under the empty key", json("name"), JSON_PARTIAL, {{"", "Unexpected input"}}},
        {"perms above the range", with(validKey(), {{"perms", 16}}), 0, {{"perms", "Invalid permissions"}}},
        {"perms negative", with(validKey(), {{"perms", -1}}), 0, {{"perms", "Invalid permissions"}}},
        {"perms at the top of the range", with(validKey(), {{"perms", 15}}), 0, nullptr},
        {"perms as text", with(validKey(), {{"perms", "7"}}), 0, {{"perms", "Invalid permissions"}}},
        {"perms fractional", with(validKey(), {{"perms", 7.5}}), 0, {{"perms", "Invalid permissions"}}},
        {"second address bad", with(validKey(), {{"ips", {"192.0.2.1", "x"}}}), 0,
         {{"ips", "Invalid IP address (x)"}}},
        {"address list as one text", with(validKey(), {{"ips", "192.0.2.1"}}), 0, {{"ips", "Array expected"}}},
        {"address list null", with(validKey(), {{"ips", nullptr}}), 0, {{"ips", "Array expected"}}},
        {"address list with a number", with(validKey(), {{"ips", {"192.0.2.1", 5}}}), 0,
         {{"ips", "Invalid IP address"}}},
        {"name of 17 characters", with(validKey(), {{"name", "abcdefghijklmnopq"}}), 0, {{"name", "Invalid name"}}},
        {"name with letters beyond ASCII", with(validKey(), {{"name", "Schlüssel №1"}}), 0, nullptr},
        {"name with a control character", with(validKey(), {{"name", "a\tb"}}), 0, {{"name", "Invalid name"}}},
        {"key too short", with(validKey(), {{"key", "abc"}}), 0, {{"key", "Invalid key"}}},
        // A pattern's "$" is the value's end, not also the place before a
        // final line feed.
        {"key with a final line feed", with(validKey(), {{"key", std::string(kKey) + "\n"}}), 0,
         {{"key", "Invalid key"}}},
        {"address with a final line feed", with(validKey(), {{"ips", {"192.0.2.1\n"}}}), 0,
         {{"ips", "Invalid IP address (192.0.2.1\n)"}}},
        {"name null", with(validKey(), {{"name", nullptr}}), 0, {{"name", "Invalid name"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = read<ApiKey>(c.input, c.flags);
        // Compares the complete errors value, so an additional error fails a case just as a
        // missing one does.
        EXPECT_EQ(key->errors, c.errors);
    }
}

// One exception reports a missing field and two refused values together, so a client can correct
// them in one go.
TEST(ObjectInput, ThrowsOnceWithEveryFieldError)
{
    try {
        ApiKey key(json{{"name", ""}, {"perms", 99}}, "en");
        FAIL() << "no exception";
    } catch (const basic_Object::InputException& e) {
        EXPECT_EQ(e.errors, (json{{"name", "Invalid name"}, {"key", "Missing input"}, {"perms", "Invalid permissions"}}));
        // The JSON library keeps object members sorted by key, so the message runs key, name,
        // perms, whatever the order of the input or of the rules.
        EXPECT_STREQ(e.what(), "key (Missing input), name (Invalid name), perms (Invalid permissions)");
    }
    // With noThrow the caller adds its own checks and throws later.
    ApiKey key("en");
    // The object stays usable after a read with errors: they are kept until throwOnError() is
    // called.
    key.fromJson(json::object(), 0, true);
    EXPECT_TRUE(key.hasErrors());
    EXPECT_THROW(key.throwOnError(), basic_Object::InputException);
}

TEST(ObjectInput, FailedSetKeepsMemberAndReportsFirstBadElement)
{
    ApiKey key(validKey(), "en");
    ASSERT_TRUE(key.ips({"192.0.2.1"}));
    EXPECT_FALSE(key.ips({"192.0.2.2", "x", "y"}));
    EXPECT_EQ(key._ips, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(key.errors, (json{{"ips", "Invalid IP address (x)"}}));
}

TEST(ObjectInput, ModifiedListsOnlyChangesUnlessMarkAll)
{
    ApiKey key(validKey(), "en");
    // This is not the sorted order in which the JSON library holds the input's members, so the
    // list does not simply follow the input.
    EXPECT_EQ(key.modified, (std::vector<std::string>{"name", "key", "perms"}));

    // Assigning the members directly bypasses the setters, so the object holds values while
    // modified is still empty, like one loaded from a row.
    ApiKey same("en");
    same._name = "deploy";
    same._key = kKey;
    same._perms = 7;
    // Name and key arrive with the values already held and are not listed; only perms changes,
    // from 7 to 3.
    same.fromJson(with(validKey(), {{"perms", 3}}), JSON_PARTIAL);
    EXPECT_EQ(same.modified, std::vector<std::string>{"perms"});

    ApiKey all("en");
    all._name = "deploy";
    all._key = kKey;
    all._perms = 7;
    // With JSON_MARK_ALL the same equal values are all listed.
    all.fromJson(validKey(), JSON_PARTIAL | JSON_MARK_ALL);
    EXPECT_EQ(all.modified, (std::vector<std::string>{"name", "key", "perms"}));
    EXPECT_TRUE(all.markAllModified);
}

// JSON numbers come as signed, unsigned or floating point, and a setter must check the kind and
// the range before it converts.
TEST(ObjectInput, IntegerAndDoubleEdges)
{
    struct Case {
        const char* what;
        json value;
        const char* field;
        bool ok;
    };
    // The offset field takes -1000 to 1000. Converted without a check, 2^64-1 would become -1 and
    // pass that range, so the unsigned value itself has to be refused. 2^64 no longer fits an
    // integer; the JSON library parses it as a double, which count refuses. A whole number is
    // accepted for a double, but 1.0 is not accepted for an integer.
    const Case cases[] = {
        {"int from unsigned 2^64-1", std::numeric_limits<uint64_t>::max(), "offset", false},
        {"int from unsigned 2^63", uint64_t(1) << 63, "offset", false},
        {"int negative in range", -1000, "offset", true},
        {"int below range", -1001, "offset", false},
        {"int as float", 1.0, "offset", false},
        {"uint 2^64-1 in an open range", std::numeric_limits<uint64_t>::max(), "count", true},
        {"uint too large for JSON integers", json::parse("18446744073709551616"), "count", false},
        {"double from an integer", 1, "ratio", true},
        {"double above range", 1.5, "ratio", false},
        {"double as text", "0.5", "ratio", false},
        {"bool as number", 1, "enabled", false},
        {"bool", true, "enabled", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Title and stats.user are supplied because flags of 0 require them; otherwise their
        // absence would be an error in every case.
        json input{{"title", "x"}, {"stats", {{"user", "web"}}}, {c.field, c.value}};
        auto form = read<Form>(input, 0);
        EXPECT_EQ(form->errors.is_null(), c.ok) << form->errors.dump();
        if (!c.ok) {
            EXPECT_TRUE(form->errors.contains(c.field)) << form->errors.dump();
        }
    }
}

// Null for a nullable field is noted in nullFields and modified, and the member keeps its value.
// So code that reads the member directly must look at nullFields first. For enabled, which is not
// nullable, null is an ordinary wrong value.
TEST(ObjectInput, NullableNullIsRecordedWithoutSetter)
{
    Form form("en");
    form._note = "old";
    form.fromJson(json{{"note", nullptr}, {"enabled", nullptr}}, JSON_PARTIAL, true);
    EXPECT_EQ(form.nullFields, std::list<std::string>{"note"});
    EXPECT_EQ(form.modified, std::vector<std::string>{"note"});
    EXPECT_EQ(form._note, "old");
    EXPECT_EQ(form.errors, (json{{"enabled", "Invalid flag"}}));
    // Output shows the null, not the member's old value.
    EXPECT_TRUE(static_cast<json>(form).at("note").is_null());
}

TEST(ObjectInput, CreateOnlyRefusedOnUpdateWhateverTheValue)
{
    // A new value, a null and the value already held. The last shows that the refusal comes before
    // any comparison with the member, so sending an unchanged title back in an update is an error
    // too.
    for (const json& value : {json("x"), json(nullptr), json("same")}) {
        Form form("en");
        form._title = "same";
        form.fromJson(json{{"title", value}}, JSON_PARTIAL | JSON_UPDATE, true);
        EXPECT_EQ(form.errors, (json{{"title", "Modification not allowed"}})) << value.dump();
        EXPECT_TRUE(form.modified.empty());
    }
}

// A group is a nested object in JSON, but its fields are plain members of the form. One field
// therefore has three spellings: nested in errors, stats_user in modified and stats.user in the
// message.
TEST(ObjectInput, GroupFieldsNestErrorsAndJoinNames)
{
    auto missing = read<Form>(json{{"title", "x"}, {"stats", json::object()}}, 0);
    EXPECT_EQ(missing->errors, (json{{"stats", {{"user", "Missing input"}}}}));

    // The fields of a group are read one by one: user is stored and listed as modified although
    // lang and x beside it are refused.
    auto bad = read<Form>(json{{"title", "x"}, {"stats", {{"user", "web"}, {"lang", "deu"}, {"x", 1}}}}, 0);
    EXPECT_EQ(bad->errors, (json{{"stats", {{"lang", "Invalid language"}, {"x", "Unexpected input"}}}}));
    EXPECT_EQ(bad->modified, (std::vector<std::string>{"title", "stats_user"}));
    EXPECT_EQ(bad->_statsUser, "web");

    // When the group itself has the wrong type, the error is a string at the group's name instead
    // of an object with its fields.
    auto notObject = read<Form>(json{{"title", "x"}, {"stats", "web"}}, 0);
    EXPECT_EQ(notObject->errors, (json{{"stats", "Invalid statistics"}}));

    try {
        Form form(json{{"title", "X"}, {"stats", json::object()}}, "en");
        FAIL();
    } catch (const basic_Object::InputException& e) {
        EXPECT_STREQ(e.what(), "stats.user (Missing input), title (Invalid title)");
    }
}

// Covers a list of sub-objects and a single one, first created from the input and then changed in
// place.
TEST(ObjectInput, SubObjects)
{
    json input{{"title", "x"},
               {"stats", {{"user", "web"}}},
               {"contacts", {{{"email", "a@example.org"}}, {{"email", "bad"}}, {{"email", "c@example.org"}}}}};
    auto form = read<Form>(input, 0);
    // Errors of a list keep the position of the element: the null stands for the accepted element
    // 0, the object belongs to element 1, and nothing follows for element 2.
    EXPECT_EQ(form->errors, (json{{"contacts", {nullptr, {{"email", "Invalid e-mail address"}}}}}));
    // One bad element keeps the whole list from being stored, though two of the three were valid.
    EXPECT_TRUE(form->_contacts.empty());

    // Removes the bad contact, which leaves two, and the same input is then read into a new form.
    input["contacts"].erase(1);
    input["owner"] = {{"email", "o@example.org"}};
    form = read<Form>(input, 0);
    ASSERT_EQ(form->errors, nullptr);
    EXPECT_EQ(form->_contacts.size(), 2u);
    ASSERT_TRUE(form->_owner);
    json out = *form;
    EXPECT_EQ(out.at("owner"), (json{{"email", "o@example.org"}}));
    EXPECT_EQ(out.at("contacts").size(), 2u);

    // An existing sub-object reads the input itself.
    auto* owner = dynamic_cast<objtest::Contact*>(form->_owner.get());
    // The first read listed its fields here; without clearing, the comparison below would see them
    // as well.
    form->modified.clear();
    form->fromJson(json{{"owner", {{"email", "p@example.org"}}}}, JSON_PARTIAL, true);
    EXPECT_EQ(owner->_email, "p@example.org");
    EXPECT_EQ(form->_owner.get(), owner);
    // The change inside the sub-object is listed under the name of the field that holds it, not
    // under email.
    EXPECT_EQ(form->modified, std::vector<std::string>{"owner"});
    form->fromJson(json{{"owner", {{"email", "nope"}}}}, JSON_PARTIAL, true);
    EXPECT_EQ(form->errors, (json{{"owner", {{"email", "Invalid e-mail address"}}}}));

    auto notArray = read<Form>(json{{"title", "x"}, {"stats", {{"user", "web"}}}, {"contacts", json::object()}}, 0);
    EXPECT_EQ(notArray->errors, (json{{"contacts", "Array expected"}}));
}

// Two stages can refuse a date. Text that doesn't parse, which includes days the calendar lacks
// such as 29 February 2023, gives "Invalid input"; a date that parses but is refused by the field,
// as the one in 1999, gives the rule's own message.
TEST(ObjectInput, Dates)
{
    struct Case {
        const char* text;
        const char* error; // null: accepted
    };
    const Case cases[] = {
        {"2024-03-01T12:30:00Z", nullptr},
        {"2024-02-29T00:00:00+01:00", nullptr},
        {"tomorrow", "Invalid input"},
        {"2024-02-30T00:00:00Z", "Invalid input"},
        {"2023-02-29T00:00:00Z", "Invalid input"},
        {"2024-03-01T12:30:00", "Invalid input"},
        {"1999-12-31T23:59:59Z", "Invalid start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Must exist before the read, since it collects what is logged from then on, down to debug
        // level.
        testsupport::CaptureChannel log(Log::DEBUG);
        auto form = read<Form>(json{{"start", c.text}}, JSON_PARTIAL);
        if (!c.error) {
            EXPECT_EQ(form->errors, nullptr);
            EXPECT_FALSE(form->_start.empty());
            continue;
        }
        EXPECT_EQ(form->errors, (json{{"start", c.error}}));
        // Counts the lines that begin with the parser's text and this very date; rfind with
        // position 0 matches only at the start. One line is expected when parsing failed, none
        // when the field refused a parsed date.
        size_t parseLines = 0;
        for (const auto& [level, text] : log.got)
            if (level == Log::DEBUG && text.rfind(std::string("Error while parsing date '") + c.text + "': ", 0) == 0)
                ++parseLines;
        EXPECT_EQ(parseLines, std::string(c.error) == "Invalid input" ? 1u : 0u);
    }
    // A number never gets as far as the date parser, so the rule's message is used.
    auto number = read<Form>(json{{"start", 20240301}}, JSON_PARTIAL);
    EXPECT_EQ(number->errors, (json{{"start", "Invalid start"}}));
}

// A name without a rule is a mistake in the calling class, not in the input. It is therefore a
// logic_error, which reports the name that was looked up.
TEST(ObjectInput, SetWithoutRuleIsAProgrammingError)
{
    ApiKey key("en");
    std::string member;
    try {
        key.set("nickname", {}, member, std::string("x"));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "set(): rule not found: nickname");
    }
    // A path that ends at a group finds no rule.
    EXPECT_EQ(ObjectBase::findRule(*key.rules, "stats", {}, 0), nullptr);
    Form form("en");
    EXPECT_EQ(ObjectBase::findRule(*form.rules, "stats", {}, 0), nullptr);
    const FormRules* user = ObjectBase::findRule(*form.rules, "stats_user", {"stats", "user"}, 0);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->column, "OT_STATSUSER");
}

// The whitelist is held against the fields that were modified: title and enabled are on it,
// stats.user is not. The check only records the error, nested like an input error, and throwing
// remains a separate step.
TEST(ObjectInput, ModifyWhitelist)
{
    Form form(json{{"title", "x"}, {"stats", {{"user", "web"}}}, {"enabled", true}}, "en");
    form.checkModifyWhitelist({"title", "enabled"});
    EXPECT_EQ(form.errors, (json{{"stats", {{"user", "Value can't be modified"}}}}));
    EXPECT_THROW(form.throwOnError(), basic_Object::InputException);
}

TEST(ObjectOutput, LeavesOutEmptyAndHiddenValues)
{
    Form form("en");
    json fresh = form;
    // Numbers and booleans have no empty state, so a new form shows them as 0 and false. Empty
    // texts, lists, dates and sub-objects are left out, but the group stays as an empty object.
    EXPECT_EQ(fresh, (json{{"enabled", false},
                           {"offset", 0},
                           {"count", 0},
                           {"ratio", 0.0},
                           {"stats", json::object()}}));

    form._title = "hello";
    form._password = "secret";
    form._ports = {80, 443};
    form._start = Date(2024, 3, 1, 0, 0, 0);
    form._statsUser = "web";
    json out = form;
    EXPECT_EQ(out.at("title"), "hello");
    // The password is set above, so it is missing because its rule hides it and not because it is
    // empty.
    EXPECT_FALSE(out.contains("password"));
    EXPECT_EQ(out.at("ports"), (json{80, 443}));
    // Output writes the zone as +0000, without the colon that the accepted input texts use.
    EXPECT_EQ(out.at("start"), "2024-03-01T00:00:00+0000");
    EXPECT_EQ(out.at("stats"), (json{{"user", "web"}}));

    ApiKey key(validKey(), "en");
    EXPECT_EQ(static_cast<json>(key), (json{{"name", "deploy"}, {"key", kKey}, {"perms", 7}}));
}

} // namespace

// Messages go out in the caller's language: a German catalogue made with
// msgfmt translates the framework's own texts and the rules' texts, and the
// flattened message carries the translations.
TEST(ObjectInputLanguage, MessagesInTheCallersLanguage)
{
    testsupport::TempDir dir("qvobjl10n");
    const std::string po = dir.file("de.po");
    {
        FILE* f = std::fopen(po.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The entry with the empty msgid is the catalogue's header. It declares UTF-8, which the
        // umlauts in the translations need.
        std::fputs("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                   "msgid \"Missing input\"\nmsgstr \"Eingabe fehlt\"\n\n"
                   "msgid \"Invalid IP address\"\nmsgstr \"Ungültige IP-Adresse\"\n\n"
                   "msgid \"Unexpected input\"\nmsgstr \"Unerwartete Eingabe\"\n",
                   f);
        // Closing writes out the buffered text, so it has to happen before msgfmt reads the file.
        std::fclose(f);
    }
    // Gettext looks for a catalogue under directory, language, LC_MESSAGES and domain, so the path
    // has to agree with the domain and language registered below.
    const std::string mo = dir.path() + "/de/LC_MESSAGES/qvobjtest.mo";
    ASSERT_EQ(testsupport::run({"/bin/mkdir", "-p", dir.path() + "/de/LC_MESSAGES"}).status, 0);
    ASSERT_EQ(testsupport::run({"/usr/bin/msgfmt", "-o", mo, po}).status, 0);
    I18n::bindTextDomain("qvobjtest", dir.path());
    I18n::addLanguage("de");

    ApiKey key("de");
    key.fromJson(json{{"name", "a"}, {"perms", 1}, {"ips", {"x"}}, {"z", 1}}, 0, true);
    // The refused value is added after translation: the catalogue has "Invalid IP address" alone,
    // and "(x)" follows the German text.
    EXPECT_EQ(key.errors, (json{{"key", "Eingabe fehlt"},
                                {"ips", "Ungültige IP-Adresse (x)"},
                                {"z", "Unerwartete Eingabe"}}));
    try {
        key.throwOnError();
        FAIL();
    } catch (const basic_Object::InputException& e) {
        // Sorted by field name, not by the translated text.
        EXPECT_STREQ(e.what(), "ips (Ungültige IP-Adresse (x)), key (Eingabe fehlt), z (Unerwartete Eingabe)");
    }
    // The binding was made through a static call and is not tied to this scope, so it is replaced
    // before the temporary directory goes.
    I18n::bindTextDomain("qvobjtest", "");
}

} // namespace objectinput_test
