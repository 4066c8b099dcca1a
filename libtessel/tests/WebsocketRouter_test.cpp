/*
 * Checks how a message finds its handler. route() parses a text payload, looks up its "cmd" among
 * the registered paths, stores handler and variables in the request and passes it to the invoker
 * given to the constructor. The invokers here only record the request, so a handler runs only when
 * a test calls it through getHandler(). Requests are built with a null connection, which suffices
 * up to the point of answering.
 */
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketRouter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Messages the router refuses before it needs a connection: it throws, and
// nothing is dispatched.
TEST(WebsocketRouter, RefusedMessages)
{
    std::vector<std::string> ran;
    WebsocketRouter router([&](WebsocketRequest&) { ran.push_back("queued"); });
    router.addCmd("/live/stats/enable", true, [&](WebsocketRequest&) {});
    router.addCmd("/term/{id:^\\d+$}", true, [&](WebsocketRequest&) {});
    // Also creates the inner node "/a", which has no handler of its own; the row "node without
    // handler" relies on it.
    router.addCmd("/a/b", true, [&](WebsocketRequest&) {});

    enum Kind { Runtime, InvalidInput, Internal };
    struct Row {
        const char* what;
        std::string payload;
        Kind kind;
        std::string message; // prefix for parse errors
    };
    const std::string missing = "invalid JSON received on websocket: field 'cmd' missing or not a string";
    const std::vector<Row> rows = {
        {"array", "[1]", Runtime, missing},
        {"object without cmd", "{\"data\":1}", Runtime, missing},
        {"cmd is a number", "{\"cmd\":5}", Runtime, missing},
        {"cmd is null", "{\"cmd\":null}", Runtime, missing},
        {"not JSON", "{cmd", Runtime, "invalid JSON received on websocket: [json.exception.parse_error"},
        {"trailing text", "{\"cmd\":\"/a/b\"} x", Runtime,
            "invalid JSON received on websocket: [json.exception.parse_error"},
        {"no leading slash", "{\"cmd\":\"live/stats/enable\"}", Runtime, "Command not found: live/stats/enable"},
        {"unknown", "{\"cmd\":\"/live/procs\"}", Runtime, "Command not found: /live/procs"},
        {"node without handler", "{\"cmd\":\"/a\"}", Runtime, "Command not found: /a"},
        {"variable failing its regex", "{\"cmd\":\"/term/abc\"}", InvalidInput, "Invalid input: URI variable id"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WebsocketRequest request(nullptr);
        request.setData(row.payload);
        try {
            router.route(request);
            ADD_FAILURE() << "not refused";
        } catch (const Router::invalidInputException& e) {
            EXPECT_EQ(row.kind, InvalidInput);
            EXPECT_EQ(std::string(e.what()), row.message);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(row.kind, Runtime);
            // Only the prefix is compared, because the JSON library appends its own position and
            // detail to a parse error.
            EXPECT_EQ(std::string(e.what()).substr(0, row.message.size()), row.message);
        }
    }
    // The invoker must not have been called for a single row, whichever exception was thrown.
    EXPECT_TRUE(ran.empty());
}

TEST(WebsocketRouter, DispatchesThroughTheInvokerWithVariablesAndTheLastRegistration)
{
    std::vector<WebsocketRequest*> queued;
    WebsocketRouter router([&](WebsocketRequest& r) { queued.push_back(&r); });
    std::string ran;
    router.addCmd("/term/{id:^\\d+$}/input", false, [&](WebsocketRequest&) { ran = "first"; });
    // Same path as above but with the job queue flag flipped, so both the flag and the text in ran
    // show which registration won.
    router.addCmd("/term/{id:^\\d+$}/input", true, [&](WebsocketRequest& r) { ran = "second " + r["id"]; });

    WebsocketRequest request(nullptr);
    request.setData(std::string("{\"cmd\":\"/term/42/input\",\"data\":\"ls\\n\"}"));
    router.route(request);
    ASSERT_EQ(queued.size(), 1u);
    // The invoker receives the caller's own request object, not a copy, so the handler stored by
    // route() is visible through it.
    EXPECT_EQ(queued[0], &request);
    ASSERT_NE(request.getHandler(), nullptr);
    EXPECT_TRUE(request.getHandler()->useJobQueue);
    // Routing has only queued the request; ran is still empty until this call. The variable comes
    // from the path, giving "second 42".
    request.getHandler()->handler(request);
    EXPECT_EQ(ran, "second 42");
}

TEST(WebsocketRouter, NonTextFramesGoToTheBinaryHandlerWhateverTheirPayload)
{
    std::vector<WebsocketRequest*> queued;
    WebsocketRouter router([&](WebsocketRequest& r) { queued.push_back(&r); });
    bool ran = false;
    router.setBinaryFrameCb(true, [&](WebsocketRequest&) { ran = true; });
    WebsocketRequest request(nullptr);
    request.setOpcode(WebsocketPacket::BINARY);
    // Looks like a command that is not registered: were a binary payload parsed, route() would
    // throw instead of queueing.
    request.setData(std::string("{\"cmd\":\"/not/routed\"}"));
    router.route(request);
    ASSERT_EQ(queued.size(), 1u);
    request.getHandler()->handler(request);
    EXPECT_TRUE(ran);
}

TEST(WebsocketRouter, AnswerNeedsAReceivedPacket)
{
    WebsocketRequest request(nullptr);
    EXPECT_THROW(request.answer(WebsocketPacket(WebsocketPacket::TEXT)), std::runtime_error);
    // Variables exist only after a successful route(), so looking one up on a fresh request
    // throws.
    EXPECT_THROW(request["id"], std::out_of_range);
}

TEST(WebsocketRouter, RegistrationErrorsPropagate)
{
    // The empty invoker is never called, as nothing is routed here.
    WebsocketRouter router({});
    EXPECT_THROW(router.addCmd("live", false, [](WebsocketRequest&) {}), std::runtime_error);
    // This path has its leading slash, but text follows the variable's closing brace; it is
    // reported with a different exception type than the missing slash above.
    EXPECT_THROW(router.addCmd("/{x:\\d+}y", false, [](WebsocketRequest&) {}), Router::internalException);
}

} // namespace
