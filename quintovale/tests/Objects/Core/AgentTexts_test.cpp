// An agent's refusal as a German reader sees it: the panel's own German
// catalogue (po/de.po, compiled with msgfmt) translates the texts the agent
// is known to say and keeps the parts it filled in; every other text, and
// every text for an English reader, is shown as the agent sent it.

#include "server/Objects/Core/AgentTexts.h"

#include "TestSupport.h"

#include "libtessel/Util/I18n.h"

#include <gtest/gtest.h>

// Compiles a real catalogue into a temporary directory, binds the domain to it, then sends a table
// of texts through AgentTexts::translate. A text is translated only when the whole of it fits a
// known pattern; otherwise it comes back unchanged.
TEST(AgentTexts, KnownRefusalsReadInTheReadersLanguage)
{
    testsupport::TempDir dir("qvagenttexts");
    // gettext looks for directory/language/LC_MESSAGES/domain.mo, so this path has to agree with
    // "de" and "quintovale" below. The ASSERTs end the test here when mkdir or msgfmt fails,
    // before missing translations could blur the cause.
    ASSERT_EQ(testsupport::run({"/bin/mkdir", "-p", dir.path() + "/de/LC_MESSAGES"}).status, 0);
    ASSERT_EQ(testsupport::run({"/usr/bin/msgfmt", "-o", dir.path() + "/de/LC_MESSAGES/quintovale.mo",
                                QV_TEST_SOURCE_DIR "/../po/de.po"})
                  .status,
              0);
    I18n::bindTextDomain("quintovale", dir.path());
    I18n::addLanguage("de");

    struct Case {
        const char* what;
        const char* language;
        std::string text;
        std::string shown;
    };
    // With "Not adding account 'root' (forbidden action)" the part is root, and it is put back
    // between German quotation marks. In the doubled cron text only the leading words are
    // translated; the same words inside the part stay English.
    const Case cases[] = {
        {"a text without parts", "de", "no init script for this unit", "Kein Init-Skript für diese Unit"},
        {"a name filled in", "de", "Not adding account 'root' (forbidden action)",
         "Das Konto „root“ wird nicht angelegt (verbotene Aktion)"},
        {"a checker's output kept as it came", "de", "cannot reload Postfix: postfix/postfix-script: fatal: bad",
         "Postfix kann nicht neu geladen werden: postfix/postfix-script: fatal: bad"},
        {"a part holding the format's own words", "de", "cron command is not allowed: cron command is not allowed: x",
         "Der Cron-Befehl ist nicht erlaubt: cron command is not allowed: x"},
        {"a percent sign in a part is no format", "de", "no system user %s%n%x",
         "Kein Systembenutzer %s%n%x"},
        {"an empty part", "de", "no FTP account ", "Kein FTP-Konto "},
        {"a part at the very start", "de", "postgrey does not answer at inet:127.0.0.1:10023 (connection refused)",
         "postgrey antwortet nicht unter inet:127.0.0.1:10023 (connection refused)"},
        {"an unknown text", "de", "ftpasswd: home directory is missing", "ftpasswd: home directory is missing"},
        {"a known text with more after it", "de", "invalid action now", "invalid action now"},
        {"a known text cut short", "de", "cannot reload Postfix", "cannot reload Postfix"},
        {"an English reader", "en", "no init script for this unit", "no init script for this unit"},
        {"a language without a catalogue", "fr", "no init script for this unit", "no init script for this unit"},
        {"no text", "de", "", ""},
        {"a long output", "de", "cannot reload named: " + std::string(4000, 'x'),
         "named kann nicht neu geladen werden: " + std::string(4000, 'x')},
    };
    // EXPECT lets the remaining cases run after a mismatch, and c.what names the one that failed.
    for (const Case& c : cases)
        EXPECT_EQ(AgentTexts::translate(c.language, c.text), c.shown) << c.what;
    // Takes the binding off the temporary directory again, so that later lookups in this process
    // do not go there.
    I18n::bindTextDomain("quintovale", "");
}
