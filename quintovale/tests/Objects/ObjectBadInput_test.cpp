// Request bodies of the wrong shape at every level: each gets the
// framework's input error naming the field, and no row is written.

#include "DbBackends.h"
#include "ObjectTestObjects.h"

#include <gtest/gtest.h>

using nlohmann::json;
using objtest::Form;

namespace {

// Puts depth brackets on each side of inner, so nested(2, "1") gives [[1]]. With an empty inner
// the innermost level is an empty array, which is still valid JSON.
std::string nested(size_t depth, const std::string& inner)
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// 1,048,576 letters. The text is well-formed JSON string content, so the cases that use it are
// refused by a field's rule and not by the parser.
const std::string kMegabyte(1 << 20, 'a');

struct BadCase {
    const char* what;
    std::string body;
    // Selects the check as well: with a pointer, message is compared with the entry in errors at
    // that place; with null, it is compared with the whole text of the exception.
    const char* pointer; // where the error lands; null: an error without fields
    const char* message;
};

// Each body carries one fault. The expected place is the innermost one the reader reached:
// nested(60, "") as a contact makes element 0 an array whose own element 0 is unexpected, hence
// /contacts/0/0.
std::vector<BadCase> badCases()
{
    // Holds the fields a complete form needs, without the outer braces, so that a case can append
    // one more member after a comma. Cases that put the fault in title or stats write their body
    // out, since a second title or stats would count as a duplicate.
    const std::string valid = R"("title":"ok","stats":{"user":"web"})";
    return {
        {"object for a string array", "{" + valid + R"(,"ports":{"a":1}})", "/ports", "Array expected"},
        {"object for an object array", "{" + valid + R"(,"contacts":{"email":"a@b"}})", "/contacts",
         "Array expected"},
        {"array for a group", R"({"title":"ok","stats":["web"]})", "/stats", "Invalid statistics"},
        {"array for a sub-object", "{" + valid + R"(,"owner":[]})", "/owner", "Invalid owner"},
        {"string for a number", "{" + valid + R"(,"count":"5"})", "/count", "Invalid count"},
        {"string for a boolean", "{" + valid + R"(,"enabled":"true"})", "/enabled", "Invalid flag"},
        {"number for a string in a group", R"({"title":"ok","stats":{"user":5}})", "/stats/user", "Invalid user"},
        {"number above the range", "{" + valid + R"(,"offset":1001})", "/offset", "Invalid offset"},
        {"negative unsigned", "{" + valid + R"(,"count":-1})", "/count", "Invalid count"},
        {"integer beyond 64 bits", "{" + valid + R"(,"count":99999999999999999999999})", "/count",
         "Invalid count"},
        {"huge double", "{" + valid + R"(,"ratio":1e308})", "/ratio", "Invalid ratio"},
        {"negative array element", "{" + valid + R"(,"ports":[80,-443]})", "/ports", "Invalid port"},
        {"array element out of range", "{" + valid + R"(,"ports":[80,70000]})", "/ports", "Invalid port (70000)"},
        {"1 MB title", R"({"title":")" + kMegabyte + R"(","stats":{"user":"web"}})", "/title", "Invalid title"},
        {"1 MB note", "{" + valid + R"(,"note":")" + kMegabyte + R"("})", "/note", "Invalid note"},
        {"1 MB in a group", R"({"title":"ok","stats":{"user":")" + kMegabyte + R"("}})", "/stats/user",
         "Invalid user"},
        {"1 MB in a sub-object", "{" + valid + R"(,"owner":{"email":")" + kMegabyte + R"("}})", "/owner/email",
         "Invalid e-mail address"},
        {"1 MB date", "{" + valid + R"(,"start":")" + kMegabyte + R"("})", "/start", "Invalid input"},
        {"nested 60 deep for a group", R"({"title":"ok","stats":)" + nested(60, "1") + "}", "/stats",
         "Invalid statistics"},
        {"nested 60 deep for a number", "{" + valid + R"(,"count":)" + nested(60, "") + "}", "/count",
         "Invalid count"},
        {"nested 60 deep under an unknown key", "{" + valid + R"(,"zz":)" + nested(60, "{}") + "}", "/zz",
         "Unexpected input"},
        {"nested 60 deep as an array element", "{" + valid + R"(,"contacts":[)" + nested(60, "") + "]}",
         "/contacts/0/0", "Unexpected input"},
        {"duplicate key", R"({"title":"ok","title":"evil","stats":{"user":"web"}})", "/title", "Duplicate input"},
        {"duplicate key in a group", R"({"title":"ok","stats":{"user":"web","user":"root"}})", "/stats/user",
         "Duplicate input"},
        {"duplicate key in an array element", "{" + valid + R"(,"contacts":[{"email":"a@b"},{"email":"a@b","email":"c@d"}]})",
         "/contacts/1/email", "Duplicate input"},
        {"truncated document", "{" + valid, nullptr, "Invalid JSON input"},
        // Past the parser's bound nothing is built at all.
        {"nested 10,000 deep", "{" + valid + R"(,"zz":)" + nested(10000, "{}") + "}", nullptr, "Invalid JSON input"},
        {"number beyond a double", "{" + valid + R"(,"count":1e999})", nullptr, "Invalid JSON input"},
        // The JSON library alone would stop at the NUL and take the first.
        {"a document after a NUL", "{" + valid + "}" + std::string(1, '\0') + R"({"title":"evil"})", nullptr,
         "Invalid JSON input"},
        {"top-level array", R"(["ok",{"title":"ok"}])", "/1", "Unexpected input"},
    };
}

class ObjectBadInput : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec(objtest::kFormTable);
    }
};

// An exception may come from parseJson, for text that is no acceptable JSON, or from addRecord,
// which must refuse an object whose fields were read with errors. Both have to arrive as
// InputException; another type would leave the loop and end the test.
TEST_P(ObjectBadInput, RefusedWithTheFieldAndNothingWritten)
{
    for (const auto& c : badCases()) {
        SCOPED_TRACE(c.what);
        // As a handler does it: parse, read with the rules, save.
        try {
            // A new form for each case, so that errors and values of one body can't reach the
            // next.
            Form form("en");
            // The last argument keeps fromJson from throwing on field errors. They stay in the
            // form, and it is left to addRecord to stop before the INSERT.
            form.fromJson(ObjectBase::parseJson(c.body, "en"), 0, true);
            form.addRecord(*conn, "OBJTEST", {}, true, false);
            ADD_FAILURE() << "accepted";
        } catch (const basic_Object::InputException& e) {
            if (!c.pointer) {
                // Null errors tell a caller that the body as a whole was refused and that no field
                // can be named.
                EXPECT_TRUE(e.errors.is_null());
                EXPECT_STREQ(e.what(), c.message);
                continue;
            }
            json::json_pointer at(c.pointer);
            // Stops the test when the path is missing, because at() below would throw for it. The
            // dump is cut to keep the log short.
            ASSERT_TRUE(e.errors.contains(at)) << e.errors.dump().substr(0, 300);
            EXPECT_EQ(e.errors.at(at), c.message);
            // The message names the field as a dotted path.
            std::string dotted = std::string(c.pointer + 1);
            std::replace(dotted.begin(), dotted.end(), '/', '.');
            EXPECT_NE(std::string(e.what()).find(dotted + " ("), std::string::npos) << e.what();
        }
    }
    // Counted once after the loop: a row written by any of the cases makes the result differ from
    // 0.
    auto s = conn->prepare("SELECT COUNT(*) AS N FROM OBJTEST");
    s->execute();
    EXPECT_EQ(s->fetchRow()->uint64("N"), 0u);
}

// The counterpart of the test above: without a fault the same steps write a row, so the refusals
// there are not caused by the table or by the common part of the bodies. Here fromJson may throw,
// which would fail the test.
TEST_P(ObjectBadInput, SameBodyWithoutTheFaultIsSaved)
{
    Form form("en");
    form.fromJson(ObjectBase::parseJson(R"({"title":"ok","stats":{"user":"web"},"ports":[80,443],"count":5})", "en"));
    EXPECT_GT(form.addRecord(*conn, "OBJTEST", {}, true, false), 0u);
}

QV_ON_BOTH_BACKENDS(ObjectBadInput);

} // namespace
