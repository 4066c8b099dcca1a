/*
 * Checks how the basic_Object exceptions turn their input into the what() text, and how
 * ObjectBase::parseJson reports bad documents through them. An InputException built from a JSON
 * document keeps that document in errors and flattens it into a field list for what(); one built
 * from plain text leaves errors null. The parser cases compare errors rather than the text, so
 * they pin the shape of the document as well as the message. The cases share no state, but two of
 * them read their bodies from files under the test source directory.
 */
#include "libtessel/Util/Object/Object.h"
#include "libtessel/Util/Object/basic_Object.h"

#include "TestSupport.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

namespace {

// Both errors and message are literals: errors is JSON text that the test parses, message is the
// flattened form. Nested names are joined by dots and array positions count as names, so the
// e-mail error in element 1 of contacts appears as contacts.1.email.
struct FieldCase {
    const char* description;
    const char* errors;
    const char* message;
};

class InputExceptionMessage : public ::testing::TestWithParam<FieldCase> {};

TEST_P(InputExceptionMessage, ListsEveryFieldErrorInKeyOrder)
{
    const FieldCase& c = GetParam();
    basic_Object::InputException e(nlohmann::json::parse(c.errors));
    EXPECT_STREQ(e.what(), c.message) << c.description;
    // The document is kept whole, including the null array element that the message leaves out.
    EXPECT_EQ(e.errors, nlohmann::json::parse(c.errors)) << c.description;
}

// nlohmann::json keeps object members sorted by key, so name is listed before stats although the
// second row writes it last.
INSTANTIATE_TEST_SUITE_P(
    Fields, InputExceptionMessage,
    ::testing::Values(FieldCase{"one field, no separator", R"({"name":"Invalid name"})", "name (Invalid name)"},
                      FieldCase{"group and top-level field, sorted by key",
                                R"({"stats":{"user":"Missing input"},"name":"Invalid name"})",
                                "name (Invalid name), stats.user (Missing input)"},
                      FieldCase{"null array element leaves no entry",
                                R"({"contacts":[null,{"email":"Invalid e-mail"}]})",
                                "contacts.1.email (Invalid e-mail)"},
                      FieldCase{"no errors at all", R"({})", ""}));

TEST(InputException, FromPlainTextHasNullErrors)
{
    basic_Object::InputException fromChars("Trying to add empty record");
    EXPECT_STREQ(fromChars.what(), "Trying to add empty record");
    // Null differs from the empty object of the last Fields row, so a handler can tell plain text
    // from an error document.
    EXPECT_TRUE(fromChars.errors.is_null());

    basic_Object::InputException fromString(std::string("Invalid database login"));
    EXPECT_STREQ(fromString.what(), "Invalid database login");
    EXPECT_TRUE(fromString.errors.is_null());
}

TEST(InputException, NonStringLeafEscapesTheConstructor)
{
    // The leaf is the number 3, which cannot be read as a string. type_error does not derive from
    // std::runtime_error, so a handler for that or for InputException does not see it.
    EXPECT_THROW(basic_Object::InputException(nlohmann::json::parse(R"({"count":3})")), nlohmann::json::type_error);
}

TEST(NotFoundException, NamesTypeAndKeyOrId)
{
    // A language without a catalogue keeps the English text.
    basic_Object::NotFoundException byId("xx", "User", uint64_t(42));
    // A numeric id is marked with id= while a text key stands bare after the slash.
    EXPECT_STREQ(byId.what(), "Object not found or not authorised for it (User/id=42)");
    basic_Object::NotFoundException byKey("xx", "Domain", "example.org");
    EXPECT_STREQ(byKey.what(), "Object not found or not authorised for it (Domain/example.org)");
}

std::string demangled(const std::type_info& type)
{
    int status = 0;
    // With a null buffer __cxa_demangle allocates the result with malloc, so it has to be released
    // with free. The returned std::string is built before name goes out of scope.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 ? name.get() : type.name();
}

// The HTTP layer catches these by type, and the throw hook leaves out the
// stack traces of types named "basic_Object::...".
TEST(ObjectExceptions, CaughtByTypeAndAsRuntimeError)
{
    try {
        throw basic_Object::ObjectExistsException("Object already exists in table USERS");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Object already exists in table USERS");
        // typeid on a reference to a polymorphic object gives the thrown type, not the type named
        // in the catch clause. Catching by value would slice the object and yield
        // std::runtime_error.
        EXPECT_EQ(demangled(typeid(e)), "basic_Object::ObjectExistsException");
    }
    try {
        throw basic_Object::NotAvailableException("agent not connected");
    } catch (const basic_Object::NotAvailableException& e) {
        EXPECT_STREQ(e.what(), "agent not connected");
    }
    try {
        throw basic_Object::InputException(nlohmann::json::parse(R"({"name":"Invalid name"})"));
    } catch (const std::runtime_error& e) {
        // The runtime error's own message is "Input error"; what() is the field list.
        EXPECT_STREQ(e.what(), "name (Invalid name)");
        EXPECT_EQ(demangled(typeid(e)), "basic_Object::InputException");
    }
}

struct DuplicateCase {
    const char* description;
    std::string body;
    const char* errors; // the whole error document
};

// A duplicate member is refused with a document that names it by the member
// names on its way, whatever those names look like.
TEST(ParseJson, DuplicateMembersAreNamedByTheirPath)
{
    const std::string fuzz = QV_TEST_SOURCE_DIR "/data/fuzz/";
    // Names of digits must stay object keys: as an array index, 99999999 would need a hundred
    // million elements. When a and a.x are both duplicates, the outer message replaces the inner
    // one, because a cannot hold a string and an object at once.
    const DuplicateCase cases[] = {
        {"top level", R"({"a":1,"a":2})", R"({"a":"Duplicate input"})"},
        {"in an array element", R"({"l":[{"a":1},{"a":1,"a":2}]})", R"({"l":{"1":{"a":"Duplicate input"}}})"},
        {"name of digits above the duplicate (fuzz: asked for 1.6 GB)",
         testsupport::readFile(fuzz + "object-duplicate-digit-name.json"), R"({"99999999":{"a":"Duplicate input"}})"},
        {"name of digits is the duplicate", R"({"4294967295":1,"4294967295":2})",
         R"({"4294967295":"Duplicate input"})"},
        {"duplicate inside a duplicate (fuzz: escaped as out_of_range)",
         testsupport::readFile(fuzz + "object-duplicate-below-duplicate.json"), R"({"a":"Duplicate input"})"},
        {"duplicate inside, then the outer one", R"({"a":{"x":1,"x":2},"a":1})", R"({"a":"Duplicate input"})"},
        {"names with pointer characters", R"({"a/b":{"~0":1,"~0":2}})", R"({"a/b":{"~0":"Duplicate input"}})"},
        {"top-level array", R"([{"0":1,"0":2}])", R"({"0":{"0":"Duplicate input"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // An empty body would be a syntax error rather than a duplicate, so the test stops here.
        ASSERT_FALSE(c.body.empty());
        try {
            ObjectBase::parseJson(c.body, "en");
            ADD_FAILURE() << "accepted";
        } catch (const basic_Object::InputException& e) {
            EXPECT_EQ(e.errors, nlohmann::json::parse(c.errors));
        }
    }
}

TEST(ParseJson, WithoutDuplicatesTheDocumentComesBack)
{
    // The member a occurs three times, but each time in a different object, which is no duplicate.
    EXPECT_EQ(ObjectBase::parseJson(R"({"99999999":{"a":1},"l":[{"a":1},{"a":2}]})", "en"),
              nlohmann::json::parse(R"({"99999999":{"a":1},"l":[{"a":1},{"a":2}]})"));
    // Broken syntax also arrives as InputException, not as the JSON library's own parse_error.
    EXPECT_THROW(ObjectBase::parseJson(R"({"a":)", "en"), basic_Object::InputException);
}

} // namespace
