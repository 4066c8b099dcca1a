/*
 * Checks how TlsException turns OpenSSL's per-thread error queue into a message. The push helper
 * plants errors with chosen library, reason and function name, and withQueue resets the queue,
 * plants a list, returns the text that withStack builds and verifies that the queue was drained.
 * The queue outlives each test, so tests clear it before planting errors of their own.
 */
#include "libtessel/Util/TlsException.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {

struct QueuedError {
    int lib;
    int reason;
    const char* func; // null: recorded without a function name
};

// An error code that OpenSSL has no text for.
constexpr int UNKNOWN_REASON = 77;

// The order is fixed by OpenSSL: ERR_new opens an entry, and the next two calls fill in that
// entry. Peeking returns the packed code and leaves the entry queued.
unsigned long push(const QueuedError& e)
{
    ERR_new();
    ERR_set_debug("file.c", 1, e.func);
    ERR_set_error(e.lib, e.reason, nullptr);
    return ERR_peek_last_error();
}

// firstCode receives the code of the oldest error, the one whose reason the message quotes. It is
// left untouched when the list is empty.
std::string withQueue(const std::vector<QueuedError>& errors, unsigned long* firstCode = nullptr)
{
    ERR_clear_error();
    for (size_t i = 0; i < errors.size(); ++i) {
        unsigned long code = push(errors[i]);
        if (i == 0 && firstCode)
            *firstCode = code;
    }
    // The exception is a temporary that dies with this statement, so its text has to be copied
    // into a string here.
    std::string msg = TlsException::withStack("step failed").what();
    EXPECT_EQ(ERR_peek_error(), 0u) << "withStack must drain the queue";
    return msg;
}

} // namespace

TEST(TlsException, PlainTextKeepsQueueUntouched)
{
    ERR_clear_error();
    // Leaves an error pending so the test can tell the plain constructor, which ignores the queue,
    // from withStack, which empties it.
    push({ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, "f"});
    TlsException e("File is too large");
    EXPECT_STREQ(e.what(), "File is too large");
    EXPECT_NE(ERR_peek_error(), 0u);
    ERR_clear_error();

    const std::runtime_error& base = TlsException(std::string("x"));
    EXPECT_STREQ(base.what(), "x");
}

TEST(TlsException, MessageFromQueue)
{
    withQueue({}); // the first call loads OpenSSL's error texts
    // The expected text is looked up at run time because OpenSSL's wording may change between
    // versions.
    const char* reason = ERR_reason_error_string(ERR_PACK(ERR_LIB_X509, 0, X509_R_KEY_VALUES_MISMATCH));
    ASSERT_NE(reason, nullptr);
    const std::string r = reason;

    // Format: text, reason of the oldest error, then function names from newest to oldest. For F1,
    // F2, a nameless entry and F4 this gives (F4:F2:F1), the nameless one leaving no gap. When the
    // oldest is nameless its place stays empty, as in (F2:).
    struct Case {
        const char* what;
        std::vector<QueuedError> queue;
        std::string expected;
    } cases[] = {
        {"empty queue gives the text alone", {}, "step failed"},
        {"one error", {{ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, "F1"}}, "step failed: " + r + " (F1)"},
        {"first error without function", {{ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, nullptr}},
         "step failed: " + r + " ()"},
        {"later errors name their functions newest first, reasons unused",
         {{ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, "F1"},
          {ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "F2"},
          {ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, nullptr},
          {ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "F4"}},
         "step failed: " + r + " (F4:F2:F1)"},
        {"nameless first, named second", {{ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, nullptr},
                                          {ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, "F2"}},
         "step failed: " + r + " (F2:)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withQueue(c.queue), c.expected) << c.what;
}

TEST(TlsException, ReasonWithoutTextShowsDecimalCode)
{
    unsigned long code = 0;
    // ERR_LIB_USER has no texts registered here, so the packed code of the first error stands in
    // for the reason, in decimal and parentheses.
    std::string msg = withQueue({{ERR_LIB_USER, UNKNOWN_REASON, "F1"}, {ERR_LIB_USER, UNKNOWN_REASON, "F2"}}, &code);
    ASSERT_NE(code, 0u);
    EXPECT_EQ(msg, "step failed: (" + std::to_string(code) + ") (F2:F1)");
}

TEST(TlsException, SecondCallFindsEmptyQueue)
{
    ERR_clear_error();
    push({ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, "F1"});
    std::string first = TlsException::withStack("first").what();
    std::string second = TlsException::withStack("second").what();
    EXPECT_NE(first, "first");
    EXPECT_EQ(second, "second");
}

TEST(TlsException, RealLibraryFailure)
{
    ERR_clear_error();
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
    // d2i_X509 takes the address of a pointer and may advance it, so it gets a separate one.
    const unsigned char* p = garbage;
    ASSERT_EQ(d2i_X509(nullptr, &p, sizeof(garbage)), nullptr);
    try {
        throw TlsException::withStack("d2i_X509() failed");
    } catch (const std::exception& e) {
        std::string msg = e.what();
        EXPECT_EQ(msg.rfind("d2i_X509() failed: ", 0), 0u) << msg;
        // The first failure of a process already reads as text, not as a code.
        EXPECT_EQ(msg.find("failed: ("), std::string::npos) << msg;
        EXPECT_EQ(msg.back(), ')') << msg;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}
