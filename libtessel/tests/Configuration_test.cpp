#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

using Items = std::list<Configuration::cfgItems>;
using Values = std::list<std::string>;

const Items kItems = {
    {"base_path", "", 1, false},
    {"name", "dflt", 1, false},
    {"other", "o", 1, false},
    {"multi", "m0", 2, true},
    {"empty_multi", "", 3, true},
};

using testsupport::CaptureChannel;

class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::filesystem::canonical(tmp.path()).string();
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        // Relative base paths resolve against the working directory.
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        (void)!chdir(oldCwd.c_str());
    }

    std::string write(const std::string& content, const std::string& name = "test.conf")
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    testsupport::TempDir tmp{"qvcfgtest"};
    std::string dir;
    std::string oldCwd;
};

std::string loadError(const std::string& path, const Items& items = kItems, bool ignoreUnknown = false)
{
    if (Configuration::load(path, items, ignoreUnknown))
        return "<loaded>";
    return Configuration::getLastError();
}

} // namespace

TEST_F(ConfigurationTest, Values)
{
    struct Case {
        const char* description;
        std::string content;
        const char* key;
        Values expected;
    };
    const Case cases[] = {
        {"comments and blank lines only: defaults", "# c\n\n   \n\t# indented comment\n", "name", {"dflt"}},
        {"multi default", "", "multi", {"m0"}},
        {"empty multi default is one empty element", "", "empty_multi", {""}},
        {"blanks and tabs around =", "name \t=\t value  \n", "name", {"value"}},
        {"indented key", "   name = v\n", "name", {"v"}},
        {"key ends at the first =", "name = a=b\n", "name", {"a=b"}},
        {"# after a value belongs to it", "name = v # no comment\n", "name", {"v # no comment"}},
        {"CRLF line ends", "name = v\r\nother = w\r\n", "other", {"w"}},
        {"CR kept inside a value", "name = a\rb\n", "name", {"a\rb"}},
        {"no newline at the end", "name = last", "name", {"last"}},
        {"empty value", "name =\n", "name", {""}},
        {"quotes keep inner blanks", "name = \"  x  \"\n", "name", {"  x  "}},
        {"two quotes: empty", "name = \"\"\n", "name", {""}},
        {"lone quote stays", "name = \"\n", "name", {"\""}},
        {"unclosed quote stays", "name = \"abc\n", "name", {"\"abc"}},
        {"single quotes stay", "name = 'abc'\n", "name", {"'abc'"}},
        {"only the outer quotes go", "name = \"a\" \"b\"\n", "name", {"a\" \"b"}},
        {"no trimming after unquoting", "name = \" a \" \n", "name", {" a "}},
        {"single-valued: last occurrence wins", "name = 1\nname = 2\nname = 3\n", "name", {"3"}},
        {"multi: file values replace the default", "multi = a\nmulti = b\n", "multi", {"a", "b"}},
        {"multi: one occurrence", "multi = a\n", "multi", {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_EQ(loadError(write(c.content)), "<loaded>");
        EXPECT_EQ(cfg->getStringList(c.key), c.expected);
        EXPECT_EQ((*cfg)[c.key], c.expected.front());
    }
}

TEST_F(ConfigurationTest, Errors)
{
    struct Case {
        const char* description;
        std::string content;
        const char* error;
    };
    const Case cases[] = {
        {"no = sign", "name = a\nno equals here\n", "line 2: syntax error (no '=' sign)"},
        {"= first, blank and comment lines counted", "\n# c\n  = value\n", "line 3: syntax error"},
        {"key differing in case", "Name = x\n", "line 1: unknown configuration directive Name"},
        {"blank inside a key", "na me = x\n", "line 1: unknown configuration directive na me"},
        {"the first failing line ends the parse", "name = ok\nbogus = 1\nnoeq\n",
            "line 2: unknown configuration directive bogus"},
        {"error after six valid lines", "name = 1\nother = 2\nmulti = 3\n# c\n\nname = 4\nbroken\n",
            "line 7: syntax error (no '=' sign)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(loadError(write(c.content)), c.error);
    }
    EXPECT_EQ(loadError(dir + "/missing.conf"), "No such file or directory");
    // A file that cannot be read must not pass for an empty one.
    std::filesystem::create_directory(dir + "/adir");
    EXPECT_EQ(loadError(dir + "/adir"), "Is a directory");
}

TEST_F(ConfigurationTest, FailedLoadKeepsThePreviousState)
{
    std::string good = write("name = good\nmulti = a\nmulti = b\n", "good.conf");
    ASSERT_TRUE(Configuration::load(good, kItems, true));
    const std::string& kept = (*cfg)["name"];

    Items otherItems = {{"base_path", "", 1, false}, {"name", "", 1, false}};
    std::string bad = write("name = new\nname = newer\n\nmulti = x\nbroken line\n", "bad.conf");
    EXPECT_FALSE(Configuration::load(bad, otherItems, false));
    EXPECT_EQ(Configuration::getLastError(), "line 4: unknown configuration directive multi");

    EXPECT_EQ((*cfg)["name"], "good");
    EXPECT_EQ(&(*cfg)["name"], &kept);
    EXPECT_EQ(cfg->getStringList("multi"), (Values{"a", "b"}));
    EXPECT_EQ(Configuration::_filename, good);
    EXPECT_EQ(Configuration::_rules.size(), kItems.size());
    // Only the flag follows the failed call.
    EXPECT_FALSE(Configuration::_ignoreUnknown);

    // A later success does not clear the last error.
    ASSERT_TRUE(Configuration::load(good, kItems, false));
    EXPECT_EQ(Configuration::getLastError(), "line 4: unknown configuration directive multi");
}

TEST_F(ConfigurationTest, ItemListIsKeptFieldByField)
{
    ASSERT_TRUE(Configuration::load(write(""), kItems, false));
    ASSERT_EQ(Configuration::_rules.size(), kItems.size());
    auto got = Configuration::_rules.begin();
    for (const auto& item : kItems) {
        EXPECT_EQ(got->name, item.name);
        EXPECT_EQ(got->defaultValue, item.defaultValue);
        EXPECT_EQ(got->type, item.type);
        EXPECT_EQ(got->multi, item.multi);
        ++got;
    }
}

TEST_F(ConfigurationTest, LaterItemOfTheSameNameWins)
{
    Items items = {{"base_path", "", 1, false}, {"k", "first", 1, false}, {"k", "second", 1, true}};
    ASSERT_TRUE(Configuration::load(write("k = a\nk = b\n"), items, false));
    EXPECT_EQ(cfg->getStringList("k"), (Values{"a", "b"}));
    ASSERT_TRUE(Configuration::load(write(""), items, false));
    EXPECT_EQ(cfg->getStringList("k"), (Values{"second"}));
}

TEST_F(ConfigurationTest, UnknownKeysSkippedOnRequest)
{
    std::string path = write("name = x\nunknown = 1\n");
    ASSERT_TRUE(Configuration::load(path, kItems, true));
    EXPECT_EQ((*cfg)["name"], "x");
    EXPECT_TRUE(cfg->getStringList("unknown").empty());
    // reload keeps the flag of the last load.
    write("name = y\nunknown = 2\n");
    ASSERT_TRUE(Configuration::reload());
    EXPECT_EQ((*cfg)["name"], "y");

    // A failed load still sets the flag, and reload then uses it.
    EXPECT_FALSE(Configuration::load(dir + "/missing.conf", kItems, false));
    EXPECT_FALSE(Configuration::reload());
    EXPECT_EQ(Configuration::getLastError(), "line 2: unknown configuration directive unknown");
    EXPECT_EQ((*cfg)["name"], "y");
}

TEST_F(ConfigurationTest, Reload)
{
    std::string path = write("name = one\nmulti = a\n");
    ASSERT_TRUE(Configuration::load(path, kItems, false));
    // Rebuilt from scratch: a removed line returns to its default.
    write("other = two\n");
    ASSERT_TRUE(Configuration::reload());
    EXPECT_EQ((*cfg)["name"], "dflt");
    EXPECT_EQ((*cfg)["other"], "two");
    EXPECT_EQ(cfg->getStringList("multi"), (Values{"m0"}));

    std::filesystem::remove(path);
    EXPECT_FALSE(Configuration::reload());
    EXPECT_EQ(Configuration::getLastError(), "No such file or directory");
    EXPECT_EQ((*cfg)["other"], "two");
    EXPECT_EQ(Configuration::_filename, path);
}

TEST_F(ConfigurationTest, ReloadBeforeAnyLoadFails)
{
    // The state of a process that never loaded: the flags and contents of
    // other tests in this process must not decide the outcome.
    Configuration::_filename.clear();
    Configuration::_rules.clear();
    EXPECT_FALSE(Configuration::reload());
    EXPECT_EQ(Configuration::getLastError(), "No such file or directory");
}

TEST_F(ConfigurationTest, Lookups)
{
    ASSERT_TRUE(Configuration::load(write("name = v\n"), kItems, false));
    EXPECT_TRUE(cfg->getStringList("nokey").empty());
    try {
        (void)(*cfg)["nokey"];
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration key requested (nokey)!");
    }
    // An object that never loaded knows no key at all.
    Configuration empty;
    EXPECT_THROW((void)empty["name"], std::runtime_error);
    EXPECT_TRUE(empty.getStringList("name").empty());
}

TEST_F(ConfigurationTest, BasePath)
{
    std::filesystem::create_directory(dir + "/sub");
    struct Case {
        const char* description;
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"absolute: unchanged, trailing slash kept", "base_path = /no/such/dir/\n", "/no/such/dir/"},
        {"absent: working directory", "", dir},
        {"one dot: working directory", "base_path = .\n", dir},
        {"one component, even missing: working directory", "base_path = nothing\n", dir},
        {"two components: the first resolved", "base_path = sub/file\n", dir + "/sub"},
        {"trailing slash drops the last component", "base_path = sub/x/\n", dir + "/sub"},
        {"dot segments canonicalised", "base_path = ./sub/../sub/x\n", dir + "/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_EQ(loadError(write(c.content)), "<loaded>");
        EXPECT_EQ((*cfg)["base_path"], c.expected);
    }
}

TEST_F(ConfigurationTest, UnresolvableBasePathThrowsAndKeepsState)
{
    std::string good = write("name = kept\n", "good.conf");
    ASSERT_TRUE(Configuration::load(good, kItems, false));
    std::string bad = write("name = lost\nbase_path = missing/file\n", "bad.conf");
    try {
        Configuration::load(bad, kItems, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "realpath(missing) failed: No such file or directory");
    }
    EXPECT_EQ((*cfg)["name"], "kept");
    EXPECT_EQ(Configuration::_filename, good);

    // The same from reload.
    write("name = lost\nbase_path = missing/file\n", "good.conf");
    EXPECT_THROW(Configuration::reload(), std::runtime_error);
    EXPECT_EQ((*cfg)["name"], "kept");
}

TEST_F(ConfigurationTest, ItemListWithoutBasePath)
{
    Items items = {{"name", "d", 1, false}};
    CaptureChannel ch;
    ASSERT_TRUE(Configuration::load(write("name = x\n"), items, false));
    ASSERT_EQ(ch.got.size(), 1u);
    EXPECT_EQ(ch.got[0].first, Log::ERR);
    EXPECT_EQ(ch.got[0].second, "Configuration directive 'base_path' not found");
    EXPECT_EQ((*cfg)["base_path"], dir);
    // Added by the loader, not by the file: still no directive of the file.
    EXPECT_FALSE(Configuration::load(write("base_path = /x\n"), items, false));
    EXPECT_EQ(Configuration::getLastError(), "line 1: unknown configuration directive base_path");
}
