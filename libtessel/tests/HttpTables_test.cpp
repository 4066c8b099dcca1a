/*
 * Checks the constant lookup tables of the HTTP code and its exception type directly, with no
 * server or connection. The table tests pair each forward lookup with its counterpart, so that an
 * entry added to one table and forgotten in the other fails here, and pin a few exact spellings.
 */
#include "libtessel/Socket/Http/Http.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(HttpTables, EveryStatusWithAReasonPhraseAlsoHasADescription)
{
    // The error page fills both; a status with only one of them would make
    // the error answer itself throw.
    ASSERT_EQ(Http::statusTexts.size(), Http::statusDescriptions.size());
    // Looking up one way is enough: with the sizes equal, each status found in the second table
    // leaves no room there for a status the first one lacks.
    for (const auto& [status, text] : Http::statusTexts) {
        EXPECT_FALSE(text.empty()) << status;
        EXPECT_EQ(Http::statusDescriptions.count(status), 1u) << status;
    }
}

TEST(HttpTables, ReasonPhrasesKeepTheirOwnCapitalisation)
{
    EXPECT_EQ(Http::statusTexts.at(Http::NOT_FOUND), "Not found");
    EXPECT_EQ(Http::statusTexts.at(Http::METHOD_NOT_ALLOWED), "Method not allowed");
    EXPECT_EQ(Http::statusTexts.at(Http::REQUEST_TIMEOUT), "Request Timeout");
    // A status without an entry throws instead of yielding an empty phrase; adding 429 to the
    // table makes this line fail.
    EXPECT_THROW(Http::statusTexts.at(static_cast<Http::Status>(429)), std::out_of_range);
}

TEST(HttpTables, NameTablesAreInversesAndTheParserKeysAreLowerCase)
{
    // Each name is lower-cased and must lead back to its own value: "DELETE" is looked up as
    // "delete" and has to give Http::DELETE. A missing key makes at() throw, which fails the test
    // too.
    for (const auto& [method, name] : Http::methodNames) {
        std::string key = name;
        // tolower() is undefined for negative values other than EOF, hence the cast through
        // unsigned char.
        for (auto& c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(Http::methodByName.at(key), method);
    }
    for (const auto& [version, name] : Http::versionNames) {
        std::string key = name;
        for (auto& c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(Http::versionByName.at(key), version);
    }
    // Lookup by name is case-sensitive, so callers have to lower-case first.
    EXPECT_EQ(Http::methodByName.find("GET"), Http::methodByName.end());
    EXPECT_EQ(Http::methodNames.at(Http::DELETE), "DELETE");
    EXPECT_EQ(Http::versionNames.at(Http::HTTP_2), "HTTP/2");
}

TEST(HttpTables, MediaTypesOfCommonExtensions)
{
    const std::pair<const char*, const char*> known[] = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"woff2", "application/font-woff2"},
        {"txt", "text/plain"}, {"json", "application/json"}, {"xml", "application/xml"},
        {"pdf", "application/pdf"}, {"htm", "text/html"}, {"csv", "text/csv"},
        {"wasm", "application/wasm"}, {"zip", "application/zip"}, {"mp4", "video/mp4"},
    };
    for (const auto& [ext, type] : known)
        EXPECT_EQ(Http::mimeTypes.at(ext), type) << ext;
    // Keys are the lower-case extension: the handlers lower-case first.
    for (const char* missing : {"JPG", "", "exe"})
        EXPECT_EQ(Http::mimeTypes.count(missing), 0u) << missing;
}

TEST(HttpTables, ExceptionCarriesStatusMessageAndHeaders)
{
    try {
        throw Http::exception(Http::UNAUTHORIZED, "Authorization required",
                              {{"WWW-Authenticate", "Basic realm=\"x\""}});
    } catch (const std::runtime_error& e) {
        // The cast to a reference throws std::bad_cast if the object caught is of another type.
        auto& he = dynamic_cast<const Http::exception&>(e);
        EXPECT_STREQ(e.what(), "Authorization required");
        EXPECT_EQ(he.status(), Http::UNAUTHORIZED);
        ASSERT_EQ(he.addHeaders().size(), 1u);
        EXPECT_EQ(he.addHeaders().at("WWW-Authenticate"), "Basic realm=\"x\"");
    }
    // The headers may be left out, and then the map is empty.
    Http::exception plain(Http::NOT_FOUND, "");
    EXPECT_TRUE(plain.addHeaders().empty());
}
