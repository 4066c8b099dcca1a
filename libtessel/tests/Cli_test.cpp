#include "libtessel/Util/Cli.h"
#include "libtessel/Util/Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <vector>

using libtessel::Cli;

namespace {

using testsupport::CaptureChannel;

// The locales are compiled into the build tree; LOCPATH points glibc there.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("LOCPATH", QV_CLI_LOCALES, 1);
        reset();
    }
    void TearDown() override
    {
        setlocale(LC_ALL, "C");
        reset();
    }
    static void reset()
    {
        Cli::_initialized = false;
        Cli::_charset.clear();
        Cli::_language.clear();
        Cli::_iconvMap.clear();
    }
    static void useLocale(const char* name) { ASSERT_NE(setlocale(LC_ALL, name), nullptr) << name; }
};

} // namespace

TEST_F(CliTest, CLocale)
{
    useLocale("C");
    EXPECT_EQ(Cli::getCharset(), "ANSI_X3.4-1968");
    EXPECT_EQ(Cli::getLanguage(), "en");
    EXPECT_TRUE(Cli::_initialized);
}

TEST_F(CliTest, GermanUtf8PassesTextsUnchanged)
{
    useLocale("de_DE.UTF-8");
    EXPECT_EQ(Cli::getLanguage(), "de");
    EXPECT_EQ(Cli::getCharset(), "UTF-8");
    for (std::string text : {"Größe: 5 €", "broken \xff byte", ""})
        EXPECT_EQ(Cli::utf8ToLocal(text), text);
    EXPECT_TRUE(Cli::_iconvMap.empty());
}

TEST_F(CliTest, Latin1ApproximatesAndKeepsInvalidInput)
{
    useLocale("de_DE.ISO-8859-1");
    EXPECT_EQ(Cli::getCharset(), "ISO-8859-1");
    EXPECT_EQ(Cli::getLanguage(), "de");
    struct Row {
        const char* what;
        std::string in;
        std::string want;
    } rows[] = {
        {"Latin-1 letters", "Größe", "Gr\xf6\xdf" "e"},
        {"euro sign approximated", "5 €", "5 EUR"},
        {"invalid byte", "ab\xff" "cd", "ab\xff" "cd"},
        {"cut sequence", "ab\xc3", "ab\xc3"},
        {"empty", "", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Cli::utf8ToLocal(r.in), r.want) << r.what;
    // A failed conversion leaves the converter usable.
    EXPECT_EQ(Cli::utf8ToLocal("ä"), "\xe4");
    EXPECT_EQ(Cli::_iconvMap.size(), 1u);
}

TEST_F(CliTest, LocaleIsReadOnce)
{
    useLocale("de_DE.UTF-8");
    EXPECT_EQ(Cli::getLanguage(), "de");
    useLocale("C");
    EXPECT_EQ(Cli::getLanguage(), "de");
    EXPECT_EQ(Cli::getCharset(), "UTF-8");
    Cli::loadLocale();
    EXPECT_EQ(Cli::getLanguage(), "en");
}

TEST_F(CliTest, UnsupportedCharsetLogsOnceAndPassesTexts)
{
    CaptureChannel cap(Log::DEBUG);
    Cli::_charset = "NO-SUCH-CHARSET";
    Cli::_initialized = true;
    EXPECT_EQ(Cli::utf8ToLocal("Größe €"), "Größe €");
    EXPECT_EQ(Cli::utf8ToLocal("again"), "again");
    ASSERT_EQ(cap.got.size(), 1u);
    EXPECT_EQ(cap.got[0].first, Log::INFO);
    EXPECT_EQ(cap.got[0].second, "output charset 'NO-SUCH-CHARSET//TRANSLIT' not supported");

    Cli::IConvHandler utf8("UTF-8");
    EXPECT_EQ(utf8.convert("\xff"), "\xff");
    EXPECT_EQ(cap.got.size(), 1u);
}

TEST_F(CliTest, ErrorLine)
{
    testing::internal::CaptureStderr();
    Cli::error("no database");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\x1b[31mError:\x1b[0m no database\n");
}
