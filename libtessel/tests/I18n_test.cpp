/*
 * Checks translation lookup along two routes. Most tests go through the static I18n calls, which
 * need a bound directory and a registered language before a catalogue is consulted. The loader
 * tests instead open an I18nFile directly on catalogues that buildMo assembles byte by byte, some
 * of them damaged afterwards. Domain, directory, language list and remembered load results are
 * process-wide, so the fixture resets them around each test. Warnings are observed through a
 * CaptureChannel that has to exist before the lookup that logs.
 */
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace i18n_test {

namespace fs = std::filesystem;

namespace {

// The build has to define this macro as the directory that holds <language>/LC_MESSAGES/qvtest.mo.
// The tests also rely on what is absent there: "fr" must have no catalogue.
const std::string kFixtures = QV_I18N_FIXTURES;
const char* const kDomain = "qvtest";

// Declaring one is enough to receive messages, as the tests make no separate registration call.
// Messages logged earlier are not seen, so it is created before the lookups under test.
class CaptureChannel : public LogChannel {
public:
    explicit CaptureChannel(Log::level_t level) : LogChannel(level, {}) {}
    void log(Log::level_t, const char*, unsigned int, const std::string& text) override
    {
        // log() can be entered by several threads at once in ConcurrentFirstLookupsLoadOnce, so
        // the push needs the lock. Tests that read got directly do so while no other thread is
        // logging.
        std::lock_guard<std::mutex> lock(mtx);
        got.push_back(text);
    }
    size_t count(const std::string& needle)
    {
        std::lock_guard<std::mutex> lock(mtx);
        size_t n = 0;
        // Counts messages, not occurrences: a message that contains the needle twice still adds 1,
        // because the comparison yields a bool.
        for (const auto& t : got)
            n += t.find(needle) != std::string::npos;
        return n;
    }
    std::mutex mtx;
    std::vector<std::string> got;
};

void writeFile(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the caller opens it. An existing file is truncated, which lets loops reuse one
    // path for every row.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test starts from the state the library has at load time.
class I18nTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Puts the static members back by hand, leaving "en" as the sole registered language. It runs
    // after a test as well as before, so that bindings do not leak into other tests in the same
    // process.
    static void reset()
    {
        I18n::cleanup();
        I18n::_domainName.clear();
        I18n::_dirName.clear();
        I18n::_languages = {{"en", true}};
    }
    // An empty list still binds the directory but registers nothing beyond "en".
    void bindFixtures(std::initializer_list<const char*> langs)
    {
        I18n::bindTextDomain(kDomain, kFixtures);
        for (const char* l : langs)
            I18n::addLanguage(l);
    }
    testsupport::TempDir tmp{"qvi18ntest"};
    std::string dir;
};

// A .mo writer for catalogues that msgfmt refuses to write: tables of one or
// two slots and damaged offsets. Layout: header, source table, translation
// table, hash table, strings.
struct MoEntry {
    // The embedded NUL has to be kept, so such a string must be built with an explicit length; a
    // plain literal would stop at the singular.
    std::string source; // singular NUL plural for a plural entry
    std::string translation;
};

struct MoFile {
    std::string bytes;
    // Set this before the first put(), because put() consults it on each call and a change midway
    // would mix byte orders within one file.
    bool big = false;
    // Byte offsets of the three tables, kept so that a test can patch a single field afterwards.
    // Entry i of a string table has its length at table + 8 * i and its offset 4 bytes later.
    uint32_t sources = 0, translations = 0, hash = 0;

    // Overwrites four bytes in place and never grows the buffer, so off + 4 must lie within bytes.
    // 0x950412de is stored as de 12 04 95 when little-endian and as 95 04 12 de when big is set.
    void put(size_t off, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes[off + i] = static_cast<char>(big ? v >> (24 - 8 * i) : v >> (8 * i));
    }
};

// The hash that .mo files use for their lookup table; it must agree with the reader's, or entries
// would be filed in slots where no lookup finds them.
uint32_t gnuHash(const std::string& s)
{
    uint32_t h = 0;
    for (unsigned char c : s) {
        // Stops at the first NUL, so a plural entry is filed under its singular alone. That is how
        // a lookup for "three" can reach "three NUL threes".
        if (!c)
            break;
        h = (h << 4) + c;
        uint32_t g = h & 0xf0000000u;
        // Folds the top four bits back into bits 4 to 7 and clears them, which keeps h below 2^28
        // before the next shift. Short keys never get here: "ab" gives 97 * 16 + 98 = 1650.
        if (g)
            h ^= (g >> 24) ^ g;
    }
    return h;
}

// Entries must not outnumber slots unless slots is 0, which writes no hash table; otherwise the
// probe for a free slot would not end. With more than two slots use a prime count, so that the
// step reaches every slot.
MoFile buildMo(const std::vector<MoEntry>& entries, uint32_t slots, bool big = false)
{
    MoFile mo;
    mo.big = big;
    uint32_t n = entries.size();
    // The header takes seven 4-byte words, hence 28. One entry with 3 slots puts the source table
    // at 28, the translations at 36, the hash table at 44 and the first string at 56.
    mo.sources = 28;
    mo.translations = 28 + 8 * n;
    mo.hash = 28 + 16 * n;
    uint32_t strings = mo.hash + 4 * slots;
    mo.bytes.assign(strings, '\0');
    mo.put(0, 0x950412de);
    mo.put(8, n);
    mo.put(12, mo.sources);
    mo.put(16, mo.translations);
    mo.put(20, slots);
    mo.put(24, mo.hash);
    std::vector<uint32_t> table(slots, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const std::pair<uint32_t, const std::string*> parts[] = {{mo.sources, &entries[i].source},
                                                                  {mo.translations, &entries[i].translation}};
        for (const auto& [tab, text] : parts) {
            // The stored length leaves out the closing NUL but includes a NUL between plural
            // forms. The offset is the current end of the buffer, so it must be recorded before
            // the text is appended.
            mo.put(tab + 8 * i, text->size());
            mo.put(tab + 8 * i + 4, mo.bytes.size());
            mo.bytes += *text;
            mo.bytes += '\0';
        }
        if (slots) {
            uint32_t h = gnuHash(entries[i].source);
            uint32_t idx = h % slots;
            // Double hashing: the step depends on the key too. With 2 slots the modulus would be
            // 0, and with 1 it would wrap around as an unsigned value, so both use a step of 1.
            // For "a" (hash 97) and 3 slots, the index is 1 and the step is 1.
            uint32_t step = slots > 2 ? 1 + h % (slots - 2) : 1;
            while (table[idx])
                idx = (idx + step) % slots;
            // Slots hold the entry number plus one, because 0 marks a free slot.
            table[idx] = i + 1;
        }
    }
    for (uint32_t s = 0; s < slots; ++s)
        mo.put(mo.hash + 4 * s, table[s]);
    return mo;
}

} // namespace

TEST_F(I18nTest, DefaultLanguageNeverOpensACatalogue)
{
    // The "en" fixture translates "Save" to "Store": the code's own language
    // must not look it up, and must hand back the very pointer it got.
    bindFixtures({});
    const char* msgid = "Save";
    // EXPECT_EQ on two const char* compares addresses, while EXPECT_STREQ compares text. Here and
    // below, EXPECT_EQ therefore proves that no lookup result or copy was returned.
    EXPECT_EQ(I18n::gettext("en", msgid), msgid);
    EXPECT_STREQ(I18n::ngettext("en", "Save", "Saves", 2), "Saves");
}

TEST_F(I18nTest, UnderscoreKeysAreLookedUpInTheDefaultLanguageToo)
{
    bindFixtures({"de"});
    // A key with a leading underscore stands for a text rather than being one, so returning it
    // unchanged would show the key to the user.
    EXPECT_STREQ(I18n::gettext("en", "_DICT_"), "words-en");
    EXPECT_STREQ(I18n::gettext("de", "_DICT_"), "woerter-de");
}

TEST_F(I18nTest, UnboundDomainReturnsArgument)
{
    // Registered first, so that the missing binding and not an unknown language is what sends the
    // argument back.
    I18n::addLanguage("de");
    const char* msgid = "Save";
    EXPECT_EQ(I18n::gettext("de", msgid), msgid);
    I18n::bindTextDomain(kDomain, "");
    EXPECT_EQ(I18n::gettext("de", msgid), msgid);
}

TEST_F(I18nTest, ReadsBothByteOrders)
{
    // "de" is in the host's byte order, "nl" was written big-endian.
    bindFixtures({"de", "nl"});
    struct Row {
        const char* lang;
        const char* msgid;
        const char* want;
    } rows[] = {
        {"de", "Save", "Speichern"},
        {"nl", "Save", "Opslaan"},
        {"de", "_DICT_", "woerter-de"},
        {"nl", "_DICT_", "woorden-nl"},
        {"de", "Server still in use with one account", "Server noch mit einem Konto in Gebrauch"},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(I18n::gettext(r.lang, r.msgid), r.want) << r.lang << " " << r.msgid;

    for (const char* lang : {"de", "nl"}) {
        const char* missing = "Not in any catalogue";
        EXPECT_EQ(I18n::gettext(lang, missing), missing);
        // The empty msgid is the catalogue's header entry.
        EXPECT_NE(strstr(I18n::gettext(lang, ""), (std::string("Language: ") + lang).c_str()), nullptr) << lang;
        // Wrapping "de" in std::string makes this a text comparison; two const char* would be
        // compared by address.
        EXPECT_STREQ(I18n::ngettext(lang, "%d file", "%d files", 1), lang == std::string("de") ? "%d Datei" : "%d bestand");
        EXPECT_STREQ(I18n::ngettext(lang, "%d file", "%d files", 7),
                     lang == std::string("de") ? "%d Dateien" : "%d bestanden");
    }
}

TEST_F(I18nTest, UnregisteredCodeNeverBecomesAPath)
{
    // "x/../de" would lead to a real catalogue if it were used as a path.
    dir = tmp.path();
    // The directory x has to exist, because the system resolves "x/../de" step by step and would
    // otherwise fail for a reason that proves nothing.
    fs::create_directories(dir + "/x");
    fs::create_directories(dir + "/de/LC_MESSAGES");
    fs::copy_file(kFixtures + "/de/LC_MESSAGES/qvtest.mo", dir + "/de/LC_MESSAGES/qvtest.mo");
    I18n::bindTextDomain(kDomain, dir);
    CaptureChannel cap(Log::DEBUG);

    const char* msgid = "Save";
    // "de" itself is in the list because it is not registered yet, although its catalogue is
    // already in place.
    for (const char* code : {"x/../de", "../" , "de", "", "DE"})
        EXPECT_EQ(I18n::gettext(code, msgid), msgid) << code;
    EXPECT_STREQ(I18n::ngettext("x/../de", "%d file", "%d files", 2), "%d files");
    // An attempt to open a missing catalogue would have logged a warning, so silence shows that
    // none was made for these codes.
    EXPECT_TRUE(cap.got.empty());

    // The counter-check: the same directory answers once the code is registered, so the results
    // above did not come from an unreadable copy.
    I18n::addLanguage("de");
    EXPECT_STREQ(I18n::gettext("de", msgid), "Speichern");
}

TEST_F(I18nTest, MissingCatalogueWarnsOnceUntilCleared)
{
    bindFixtures({"fr"});
    CaptureChannel cap(Log::DEBUG);
    const std::string path = kFixtures + "/fr/LC_MESSAGES/qvtest.mo";
    const std::string warning = "Can't open file " + path + ": open() failed: No such file or directory";

    const char* msgid = "Save";
    EXPECT_EQ(I18n::gettext("fr", msgid), msgid);
    // The second lookup gets its fallback from the remembered failure, without another warning.
    // After cleanup() the third lookup tries the file again, which brings the count to 2.
    EXPECT_STREQ(I18n::ngettext("fr", "%d file", "%d files", 3), "%d files");
    ASSERT_EQ(cap.got.size(), 1u);
    EXPECT_EQ(cap.got[0], warning);

    I18n::cleanup();
    EXPECT_EQ(I18n::gettext("fr", msgid), msgid);
    EXPECT_EQ(cap.count(warning), 2u);
}

TEST_F(I18nTest, ConcurrentFirstLookupsLoadOnce)
{
    bindFixtures({"de", "fr"});
    CaptureChannel cap(Log::DEBUG);
    // Holds the threads back until all have been started, so that their first lookups overlap as
    // far as possible.
    std::atomic<bool> go{false};
    std::vector<const char*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            I18n::gettext("fr", "Save");
            // Each thread writes its own element of a vector that never resizes, and the results
            // are read after join(), so no lock is needed.
            seen[i] = I18n::gettext("de", "Save");
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(cap.count("Can't open file "), 1u);
    // Equal addresses mean that all eight threads were answered from the same loaded catalogue,
    // not just with the same text.
    for (const char* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_STREQ(seen[0], "Speichern");
}

TEST_F(I18nTest, PluralChoice)
{
    bindFixtures({"de", "ja"});
    const char* one = "Server still in use with one account";
    const char* many = "Server still in use with %d accounts";
    EXPECT_STREQ(I18n::ngettext("de", one, many, 1), "Server noch mit einem Konto in Gebrauch");
    // The singular is chosen for n == 1 alone; 0 and -1 both take the plural form.
    EXPECT_STREQ(I18n::ngettext("de", one, many, 0), "Server noch mit %d Konten in Gebrauch");
    EXPECT_STREQ(I18n::ngettext("de", one, many, -1), "Server noch mit %d Konten in Gebrauch");

    // Without a matching entry the caller's own forms come back.
    const char* s = "%d cat";
    const char* p = "%d cats";
    EXPECT_EQ(I18n::ngettext("de", s, p, 1), s);
    EXPECT_EQ(I18n::ngettext("de", s, p, 2), p);
    // The singular alone matches, but a plural lookup needs both parts.
    EXPECT_EQ(I18n::ngettext("de", one, "other plural", 2), std::string("other plural"));

    // One translated form serves every n.
    EXPECT_STREQ(I18n::ngettext("ja", "%d file", "%d files", 1), "%d ファイル");
    EXPECT_STREQ(I18n::ngettext("ja", "%d file", "%d files", 5), "%d ファイル");
}

// Tries up to three results in order: the formatted translation, then the code's own form
// formatted, then that form returned as it stands. "%d mailbox" with 1 falls to the second step
// and gives "1 mailbox", while "%ld" ends at the third.
TEST_F(I18nTest, NgettextfFormatsOnlyFormsThatFitOneInt)
{
    bindFixtures({"de"});
    struct Row {
        const char* what;
        const char* lang;
        const char* singular;
        const char* plural;
        int n;
        std::string want;
    } rows[] = {
        {"form without n", "de", "Server still in use with one account", "Server still in use with %d accounts", 1,
         "Server noch mit einem Konto in Gebrauch"},
        {"translated plural", "de", "Server still in use with one account", "Server still in use with %d accounts", 4,
         "Server noch mit 4 Konten in Gebrauch"},
        {"%s in translation gives way to the code's form", "de", "%d mailbox", "%d mailboxes", 1, "1 mailbox"},
        {"two conversions in translation", "de", "%d mailbox", "%d mailboxes", 2, "2 mailboxes"},
        {"%n in translation", "de", "%d alias", "%d aliases", 1, "1 alias"},
        {"second positional argument", "de", "%d alias", "%d aliases", 3, "3 aliases"},
        {"first positional argument", "de", "%d domain", "%d domains", 1, "1 Domain"},
        {"width and percent sign", "de", "%d domain", "%d domains", 7, "    7 Domains (%)"},
        {"untranslated", "de", "%d cat", "%d cats", 9, "9 cats"},
        {"code's own language", "en", "%d cat", "%d cats", 1, "1 cat"},
        {"hex and padding", "en", "%04x", "%04x", 255, "00ff"},
        {"code's own %s is not formatted", "en", "%s cat", "%s cats", 2, "%s cats"},
        {"star width is not formatted", "en", "%*d", "%*d", 2, "%*d"},
        {"long modifier is not formatted", "en", "%ld", "%ld", 2, "%ld"},
        {"lone percent at end", "en", "100%", "100%", 2, "100%"},
        {"gigabyte width is not formatted", "en", "%999999999d", "%999999999d", 2, "%999999999d"},
        {"three-digit precision", "en", "%.100d", "%.100d", 2, std::string(99, '0') + "2"},
    };
    // The accepted rows mark the limits: flags, width, a precision such as .100 and a first
    // positional argument pass. In the "%.100d" row the value 2 becomes 99 zeros and a 2.
    for (const auto& r : rows)
        EXPECT_EQ(I18n::ngettextf(r.lang, r.singular, r.plural, r.n), r.want) << r.what;

    // The result is 1003 characters long, so an output buffer of a modest fixed size would cut it
    // off.
    std::string longForm(1000, 'x');
    longForm += " %d";
    EXPECT_EQ(I18n::ngettextf("en", longForm.c_str(), longForm.c_str(), 12), std::string(1000, 'x') + " 12");
}

TEST_F(I18nTest, LanguagesAndDirection)
{
    I18n::addLanguage("nl");
    I18n::addLanguage("de");
    I18n::addLanguage("de");
    // Registered as nl, de, de, the codes come back sorted and without the duplicate.
    EXPECT_EQ(I18n::getLanguages(), (std::vector<std::string>{"de", "en", "nl"}));
    EXPECT_TRUE(I18n::validLanguage("nl"));
    EXPECT_FALSE(I18n::validLanguage("fr"));
    // "ar" was never registered, so the answer does not depend on the language list. The
    // upper-case row shows that the match is case-sensitive.
    EXPECT_TRUE(I18n::isRTL("ar"));
    EXPECT_FALSE(I18n::isRTL("AR"));
    EXPECT_FALSE(I18n::isRTL("he"));
}

TEST_F(I18nTest, LoaderRefusals)
{
    dir = tmp.path();
    // This file is 60 bytes long: tables up to 56, then "a" and "b" with their NULs. The damaged
    // copies each change one header field of it.
    MoFile good = buildMo({{"a", "b"}}, 3);
    struct Row {
        const char* what;
        std::string bytes;
        std::string error;
    };
    MoFile noHash = buildMo({{"a", "b"}}, 0);
    MoFile sourcesOut = good;
    // Moves the source table to 56, where its single 8-byte entry would end at 64, past the 60
    // bytes of the file.
    sourcesOut.put(12, good.bytes.size() - 4);
    MoFile transOut = good;
    transOut.put(16, 0xfffffff0);
    MoFile hashOut = good;
    hashOut.put(20, 1000);
    MoFile countOut = good;
    // 0x40000000 entries of 8 bytes make 2^33, which is 0 in 32-bit arithmetic, so the bounds
    // check has to calculate in a wider type to refuse this.
    countOut.put(8, 0x40000000);
    std::vector<Row> rows = {
        {"other magic", std::string("\x12\x34\x56\x78") + good.bytes.substr(4), "magic number not found (invalid translation file?)"},
        {"no hash table", noHash.bytes, "no hash table found"},
        {"header cut short", good.bytes.substr(0, 20), "header cut short (invalid translation file?)"},
        {"three bytes", good.bytes.substr(0, 3), "magic number not found (invalid translation file?)"},
        {"empty file", "", "mmap() failed: Invalid argument"},
        {"source table past the end", sourcesOut.bytes, "string table outside the file (invalid translation file?)"},
        {"translation table past the end", transOut.bytes, "string table outside the file (invalid translation file?)"},
        {"string count past the end", countOut.bytes, "string table outside the file (invalid translation file?)"},
        {"hash table past the end", hashOut.bytes, "hash table outside the file (invalid translation file?)"},
    };
    for (const auto& r : rows) {
        std::string path = dir + "/f.mo";
        writeFile(path, r.bytes);
        try {
            // The constructor reports each refusal by throwing, so reaching the next line is
            // already a failure.
            I18nFile f(path);
            ADD_FAILURE() << r.what << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.error) << r.what;
        }
    }
    try {
        I18nFile f(dir + "/missing.mo");
        ADD_FAILURE() << "missing file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "open() failed: No such file or directory");
    }

    // Through the cache a refused file is one warning and untranslated text.
    writeFile(dir + "/xx/LC_MESSAGES/qvtest.mo", noHash.bytes);
    I18n::bindTextDomain(kDomain, dir);
    I18n::addLanguage("xx");
    CaptureChannel cap(Log::DEBUG);
    EXPECT_STREQ(I18n::gettext("xx", "a"), "a");
    ASSERT_EQ(cap.got.size(), 1u);
    EXPECT_EQ(cap.got[0], "Can't open file " + dir + "/xx/LC_MESSAGES/qvtest.mo: no hash table found");
}

TEST_F(I18nTest, TinyHashTablesDoNotDivideByZero)
{
    dir = tmp.path();
    std::vector<MoEntry> two = {{"alpha", "Alpha"}, {"beta", "Beta"}};
    for (uint32_t slots : {1u, 2u}) {
        for (bool big : {false, true}) {
            // One slot has room for one entry, so the table is full in both cases and a miss never
            // meets a free slot that would stop the probe.
            auto entries = slots == 1 ? std::vector<MoEntry>{two[0]} : two;
            std::string path = dir + "/s" + std::to_string(slots) + (big ? "b" : "l") + ".mo";
            writeFile(path, buildMo(entries, slots, big).bytes);
            I18nFile f(path);
            for (const auto& e : entries)
                EXPECT_STREQ(f.gettext(e.source.c_str()), e.translation.c_str()) << slots;
            // With every slot taken a miss must still end.
            const char* missing = "gamma";
            EXPECT_EQ(f.gettext(missing), missing) << slots;
            EXPECT_STREQ(f.ngettext("alpha", "alphas", 2), "alphas") << slots;
        }
    }
}

TEST_F(I18nTest, DamagedEntriesAnswerUntranslated)
{
    dir = tmp.path();
    std::vector<MoEntry> entries = {
        {"one", "eins"}, {"two", "zwei"}, {std::string("three\0threes", 12), std::string("drei\0dreien", 11)}};
    // Three entries and 7 slots put the strings at 104 and make the file 147 bytes long. "zwei"
    // starts at 117, so a length of 5 expects its NUL at 122, where the "t" of "three" stands.
    MoFile base = buildMo(entries, 7);
    const uint32_t size = base.bytes.size();

    struct Row {
        const char* what;
        std::function<void(MoFile&)> damage;
        const char* msgid;
    };
    // The tables still fit in the file here, so loading succeeds and the lookup has to notice the
    // bad string. Source offset 0xfffffffe plus length 3 is 1 in 32 bits, and a source at the last
    // byte leaves no room for its NUL.
    std::vector<Row> rows = {
        {"translation offset past the end", [&](MoFile& m) { m.put(m.translations + 4, size + 100); }, "one"},
        {"translation length past the end", [&](MoFile& m) { m.put(m.translations, 0xffffff00); }, "one"},
        {"translation without its NUL", [&](MoFile& m) { m.put(m.translations + 8 * 1, 5); }, "two"},
        {"source offset past the end", [&](MoFile& m) { m.put(m.sources + 8 * 1 + 4, 0xfffffffe); }, "two"},
        {"source at the last byte", [&](MoFile& m) { m.put(m.sources + 4, size - 1); m.put(m.sources, 1); }, "one"},
        {"hash slot beyond the string count",
         [&](MoFile& m) {
             for (uint32_t s = 0; s < 7; ++s)
                 m.put(m.hash + 4 * s, 1000);
         },
         "one"},
    };
    for (const auto& r : rows) {
        // Each row damages a fresh copy, so that earlier damage cannot hide the effect of a later
        // one.
        MoFile mo = base;
        r.damage(mo);
        std::string path = dir + "/d.mo";
        writeFile(path, mo.bytes);
        I18nFile f(path);
        EXPECT_EQ(f.gettext(r.msgid), r.msgid) << r.what;
        EXPECT_STREQ(f.ngettext(r.msgid, "x", 2), "x") << r.what;
    }

    // The undamaged file, for contrast; plural forms are counted by length.
    writeFile(dir + "/ok.mo", base.bytes);
    I18nFile ok(dir + "/ok.mo");
    EXPECT_STREQ(ok.gettext("two"), "zwei");
    EXPECT_STREQ(ok.gettext("three"), "drei");
    EXPECT_STREQ(ok.ngettext("three", "threes", 1), "drei");
    EXPECT_STREQ(ok.ngettext("three", "threes", 2), "dreien");
}

TEST_F(I18nTest, Get4ReadsTheFilesByteOrder)
{
    for (const char* lang : {"de", "nl"}) {
        I18nFile f(kFixtures + "/" + lang + "/LC_MESSAGES/qvtest.mo");
        // get4 takes a byte offset, and the same number must come out whichever order the file was
        // written in. Offset 8 holds the string count, so the last check has to follow any entry
        // added to these fixtures.
        EXPECT_EQ(f.get4(0), 0x950412deu) << lang;
        EXPECT_EQ(f.get4(4), 0u) << lang;
        EXPECT_EQ(f.get4(8), lang == std::string("de") ? 8u : 4u) << lang;
    }
}

} // namespace i18n_test
