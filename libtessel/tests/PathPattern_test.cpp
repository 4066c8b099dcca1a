/*
 * Checks how Router files path patterns in a tree and finds the node for a request path.
 * getUriPath walks a pattern segment by segment below the given root, creates the children that
 * are missing and returns the last node. findUriPath follows a path through the same tree,
 * preferring a literal child, then a variable, then *, then **, and writes the decoded values into
 * the caller's map. It does not go back to another branch once one is taken. Wrong braces are
 * reported at registration, but a variable without name or regex only when matching reaches it.
 */
#include "libtessel/Socket/Http/Router.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pathpattern_test {

namespace {

// The payload names the pattern that created the node, so a match result
// tells which route won.
struct Node {
    // The key is the segment as written, with braces and regex, so the map's order decides which
    // variable comes first. Map elements do not move, so a returned Node reference stays valid
    // while siblings are added.
    std::map<std::string, Node> children;
    std::string route;
};

class PatternTree {
public:
    explicit PatternTree(const std::vector<std::string>& patterns)
    {
        // getUriPath returns a reference to the node at the pattern's end, so only that node gets
        // a route; nodes created on the way keep an empty one.
        for (const auto& p : patterns)
            Router::getUriPath(p, 0, root).route = p;
    }
    Node root;
};

using Vars = std::map<std::string, std::string>;

// NoMatch is a null result; the last two are exceptions. Internal blames the registered pattern,
// InvalidInput the value in the request.
enum class Outcome { Match, NoMatch, Internal, InvalidInput };

// vars is compared for Match and NoMatch, error only for the two exception outcomes, and route
// only for Match.
struct MatchCase {
    const char* what;
    std::vector<std::string> patterns;
    std::string path;
    Outcome outcome;
    std::string route; // Match: the pattern of the node found ("" = a node no pattern ended at)
    Vars vars;
    std::string error; // the exception's text
};

// The regex contains braces of its own, so the segment ends at the brace that balances the first
// one, not at the one after 30. Must be defined before matchCases, which copies it during static
// initialization.
const std::string resPattern = "/res/{resource:^[a-z0-9]{1,30}$}/**";

// Two rows traced: for /a/x/c the key {id:\d+} sorts before {key:\w+}, so x is tested against \d+
// alone and the match ends with an exception, although \w+ would accept it. /v/a%2Fb+c%20d is
// split at its real slashes first and decoded afterwards, so the variable receives a/b+c d as one
// segment. Both wildcards store their value under the name *.
const std::vector<MatchCase> matchCases = {
    {"literal path", {"/a/b", "/a/c"}, "/a/c", Outcome::Match, "/a/c", {}, ""},
    {"trailing slash is its own node", {"/a", "/a/"}, "/a/", Outcome::Match, "/a/", {}, ""},
    {"without trailing slash", {"/a", "/a/"}, "/a", Outcome::Match, "/a", {}, ""},
    {"trailing slash not registered", {"/a"}, "/a/", Outcome::NoMatch, "", {}, ""},
    {"trailing slash through *", {"/a", "/a/*"}, "/a/", Outcome::Match, "/a/*", {{"*", ""}}, ""},
    {"root path", {"/", "/x"}, "/", Outcome::Match, "/", {}, ""},
    {"root path through **", {"/**"}, "/", Outcome::Match, "/**", {{"*", ""}}, ""},
    {"resource variable and rest", {resPattern, "/**"}, "/res/app1/js/x.js", Outcome::Match, resPattern,
        {{"resource", "app1"}, {"*", "js/x.js"}}, ""},
    {"failing variable does not fall back to **", {resPattern, "/**"}, "/res/APP/x", Outcome::InvalidInput, "", {},
        "Invalid input: URI variable resource"},
    {"prefix of a pattern gives the bare node", {resPattern, "/**"}, "/res", Outcome::Match, "", {}, ""},
    {"everything else through **", {resPattern, "/**"}, "/index.html", Outcome::Match, "/**",
        {{"*", "index.html"}}, ""},
    {"literal beats variable", {"/u/me", "/u/{id:^\\d+$}"}, "/u/me", Outcome::Match, "/u/me", {}, ""},
    {"variable beats *", {"/u/{id:^\\d+$}", "/u/*"}, "/u/42", Outcome::Match, "/u/{id:^\\d+$}", {{"id", "42"}}, ""},
    {"no backtracking from a failed variable to *", {"/u/{id:^\\d+$}", "/u/*"}, "/u/x",
        Outcome::InvalidInput, "", {}, "Invalid input: URI variable id"},
    {"* beats **", {"/f/*", "/f/**"}, "/f/a", Outcome::Match, "/f/*", {{"*", "a"}}, ""},
    {"* takes one segment and ends the match", {"/f/*"}, "/f/a/b/c", Outcome::Match, "/f/*", {{"*", "a"}}, ""},
    {"** takes the rest with slashes", {"/f/**"}, "/f/a/b/c", Outcome::Match, "/f/**", {{"*", "a/b/c"}}, ""},
    {"taken literal is final", {"/a/b/c", "/a/**"}, "/a/b/d", Outcome::NoMatch, "", {}, ""},
    {"only the smallest variable key is examined", {"/a/{id:\\d+}/b", "/a/{key:\\w+}/c"}, "/a/x/c",
        Outcome::InvalidInput, "", {}, "Invalid input: URI variable id"},
    {"smallest variable key matches but has no such child", {"/a/{id:\\w+}/b", "/a/{key:\\w+}/c"}, "/a/x/c",
        Outcome::NoMatch, "", {{"id", "x"}}, ""},
    {"literal * segment is a literal", {"/f/*", "/f/**"}, "/f/**", Outcome::Match, "/f/**", {}, ""},
    {"literal variable key is a literal", {"/v/{id:^\\d+$}"}, "/v/{id:^\\d+$}", Outcome::Match,
        "/v/{id:^\\d+$}", {}, ""},
    {"encoded slash decoded after the split, plus stays", {"/v/{name:^a/b\\+c d$}"}, "/v/a%2Fb+c%20d",
        Outcome::Match, "/v/{name:^a/b\\+c d$}", {{"name", "a/b+c d"}}, ""},
    {"dollar does not match before a final line feed", {"/u/{id:^\\d+$}"}, "/u/1%0A", Outcome::InvalidInput, "",
        {}, "Invalid input: URI variable id"},
    {"NUL in a variable", {"/u/{id:^.*$}"}, "/u/a%00b", Outcome::InvalidInput, "", {}, "Invalid input: NUL in path"},
    {"NUL in a wildcard", {"/f/**"}, "/f/a/%00", Outcome::InvalidInput, "", {}, "Invalid input: NUL in path"},
    {"broken escape copied unchanged", {"/f/*"}, "/f/100%zz", Outcome::Match, "/f/*", {{"*", "100%zz"}}, ""},
    {"** value is decoded", {"/f/**"}, "/f/a%20b/c", Outcome::Match, "/f/**", {{"*", "a b/c"}}, ""},
    {"regex with slash and braces", {"/d/{date:^\\d{4}/\\d{2}$}/x"}, "/d/2024%2F05/x", Outcome::Match,
        "/d/{date:^\\d{4}/\\d{2}$}/x", {{"date", "2024/05"}}, ""},
    {"regex not anchored unless it says so", {"/s/{w:\\d}"}, "/s/ab1cd", Outcome::Match, "/s/{w:\\d}",
        {{"w", "ab1cd"}}, ""},
    {"regex is case-sensitive", {"/s/{w:^[a-z]+$}"}, "/s/ABC", Outcome::InvalidInput, "", {},
        "Invalid input: URI variable w"},
    {"dot does not match a line break", {"/s/{w:^a.b$}"}, "/s/a%0Ab", Outcome::InvalidInput, "", {},
        "Invalid input: URI variable w"},
    {"path without leading slash", {"/**"}, "index.html", Outcome::NoMatch, "", {}, ""},
    {"empty path", {"/**"}, "", Outcome::NoMatch, "", {}, ""},
    {"unknown literal and no fallback", {"/a"}, "/b", Outcome::NoMatch, "", {}, ""},
    {"variable without colon fails at match", {"/{id}"}, "/5", Outcome::Internal, "", {},
        "URI variable defined without regex ({id})!"},
    {"variable without name", {"/{:\\d+}"}, "/5", Outcome::Internal, "", {},
        "URI variable defined without name ({:\\d+})!"},
    {"variable with empty regex", {"/{id:}"}, "/5", Outcome::Internal, "", {},
        "URI variable defined without regex ({id:})!"},
    {"variable without regex is not reached by a literal", {"/{id}", "/x"}, "/x", Outcome::Match, "/x", {}, ""},
};

TEST(PathPattern, MatchTable)
{
    for (const auto& c : matchCases) {
        SCOPED_TRACE(c.what);
        // Each row gets a new tree and an empty map, because a match does not clear what the map
        // already holds.
        PatternTree tree(c.patterns);
        Vars vars;
        const Node* found = nullptr;
        switch (c.outcome) {
        case Outcome::Match:
            found = Router::findUriPath(c.path, 0, tree.root, vars);
            // The next line dereferences found, so a null result has to end the test.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->route, c.route);
            EXPECT_EQ(vars, c.vars);
            break;
        case Outcome::NoMatch:
            EXPECT_EQ(Router::findUriPath(c.path, 0, tree.root, vars), nullptr);
            // A failed match can leave values behind: /a/x/c stores id=x before it finds that the
            // variable's node has no child c.
            EXPECT_EQ(vars, c.vars);
            break;
        case Outcome::Internal:
            try {
                Router::findUriPath(c.path, 0, tree.root, vars);
                // Reached when the call returns at all, whether with a node or with null. The
                // other kind of exception is not caught here and fails the test on its own.
                ADD_FAILURE() << "no exception";
            } catch (const Router::internalException& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            break;
        case Outcome::InvalidInput:
            try {
                Router::findUriPath(c.path, 0, tree.root, vars);
                ADD_FAILURE() << "no exception";
            } catch (const Router::invalidInputException& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            break;
        }
    }
}

TEST(PathPattern, MatchingOverwritesButNeverRemovesVariables)
{
    // The regex is a single dot without anchors, so it accepts new by matching one of its
    // characters, and the variable still gets the whole segment.
    PatternTree tree({"/a/{x:.}/b"});
    Vars vars{{"x", "old"}, {"keep", "1"}};
    ASSERT_NE(Router::findUriPath("/a/new/b", 0, tree.root, vars), nullptr);
    // Callers that reuse a map must clear it themselves if old names are not wanted.
    EXPECT_EQ(vars, (Vars{{"x", "new"}, {"keep", "1"}}));
}

TEST(PathPattern, RegisteringTwiceGivesTheSameNode)
{
    Node root;
    Node& first = Router::getUriPath(resPattern, 0, root);
    Node& second = Router::getUriPath(resPattern, 0, root);
    // Comparing addresses shows that the node is shared, not merely equal.
    EXPECT_EQ(&first, &second);
    Node& other = Router::getUriPath("/res/x", 0, root);
    EXPECT_NE(&first, &other);
    EXPECT_EQ(root.children.size(), 1u);
    // Below the common res node are the variable segment and the literal x.
    EXPECT_EQ(root.children.at("res").children.size(), 2u);
}

TEST(PathPattern, RegistrationErrors)
{
    struct Row {
        const char* what;
        std::string pattern;
        bool internal; // Router::internalException rather than a plain runtime_error
        std::string message;
    };
    // In /a/{x:[a-z]{1,3}/b two braces open and one closes, so the variable swallows the slash and
    // runs to the end of the pattern. A brace behind a backslash is not counted, which leaves
    // {x:a\} open too. The message quotes the pattern from the start of the faulty segment.
    const std::vector<Row> rows = {
        {"empty pattern", "", false, "path '' doesn't start with a slash"},
        {"relative pattern", "api/x", false, "path 'api/x' doesn't start with a slash"},
        {"text after the closing brace", "/{x:\\d+}abc", true,
            "syntax error in URI variable near: {x:\\d+}abc (full path: /{x:\\d+}abc)"},
        {"unbalanced braces", "/a/{x:[a-z]{1,3}/b", true,
            "syntax error in URI variable near: {x:[a-z]{1,3}/b (full path: /a/{x:[a-z]{1,3}/b)"},
        {"escaped closing brace does not close", "/{x:a\\}", true,
            "syntax error in URI variable near: {x:a\\} (full path: /{x:a\\})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Node root;
        try {
            Router::getUriPath(r.pattern, 0, root);
            ADD_FAILURE() << "no exception";
        } catch (const Router::internalException& e) {
            // This handler has to come before the one for std::runtime_error, which would
            // otherwise also take an internalException derived from it.
            EXPECT_TRUE(r.internal);
            EXPECT_EQ(std::string(e.what()), r.message);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(r.internal);
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

TEST(PathPattern, EscapedBracesStayInsideTheVariable)
{
    Node root;
    // Without the C++ escapes the regex is ^a\{b\}$. Its two braces are skipped when the end of
    // the variable is sought, so the last brace closes it and /tail becomes a segment of its own.
    Node& n = Router::getUriPath("/{x:^a\\{b\\}$}/tail", 0, root);
    n.route = "escaped";
    ASSERT_EQ(root.children.count("{x:^a\\{b\\}$}"), 1u);
    Vars vars;
    // %7B and %7D decode to the braces, so the regex is tested against a{b}.
    const Node* found = Router::findUriPath("/a%7Bb%7D/tail", 0, root, vars);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->route, "escaped");
    EXPECT_EQ(vars.at("x"), "a{b}");
}

TEST(PathPattern, FailedRegistrationKeepsEarlierNodes)
{
    Node root;
    EXPECT_THROW(Router::getUriPath("/keep/{bad", 0, root), Router::internalException);
    // Nodes are created while the pattern is being walked, so keep already exists when {bad turns
    // out to be unclosed. It stays in the tree with an empty route.
    EXPECT_EQ(root.children.count("keep"), 1u);
}

TEST(PathPattern, SecondDifferentVariableAtOneLevelWarns)
{
    // Has to exist before the first registration, as the test also checks that no warning comes
    // too early.
    qvtest::CaptureLog log(Log::WARNING);
    Node root;
    Router::getUriPath("/a/{id:\\d+}/b", 0, root);
    // The same variable text is the same key, so the second pattern goes through the existing node
    // and is no conflict.
    Router::getUriPath("/a/{id:\\d+}/c", 0, root);
    EXPECT_TRUE(log.lines().empty());
    // A literal sibling sorts before the variables and must not hide them.
    Router::getUriPath("/a/list", 0, root);
    // Matching examines the smallest variable key alone, so patterns below this second variable
    // cannot be reached; the warning is the only sign of that.
    Router::getUriPath("/a/{key:\\w+}/c", 0, root);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, Log::WARNING);
    EXPECT_EQ(log.lines()[0].text,
        "Path segment '{key:\\w+}' differs from existing segment '{id:\\d+}' (/a/{key:\\w+}/c)");
    // The warning does not refuse the pattern: list, {id:\d+} and {key:\w+} are all in the tree.
    EXPECT_EQ(root.children.at("a").children.size(), 3u);
}

TEST(PathPattern, LiteralsSortingAfterTheBraceAreNoVariables)
{
    // The character ~ sorts after {, so ~user is what a search for the first key from { onwards
    // finds. It must be recognised as a literal, or other would be treated as a variable's value
    // and not reach *.
    PatternTree tree({"/a/~user", "/a/*"});
    Vars vars;
    const Node* found = Router::findUriPath("/a/other", 0, tree.root, vars);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->route, "/a/*");
    EXPECT_EQ(vars.at("*"), "other");
}

} // namespace

} // namespace pathpattern_test
