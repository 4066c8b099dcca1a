// A data object behind a real HTTP server on loopback: bad request bodies
// are answered 400 with the field errors as the detail, and only a good
// body writes its row.

#include "HttpTestSupport.h"
#include "ObjectTestObjects.h"
#include "TestSupport.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

using httptest::Client;
using httptest::Server;
using nlohmann::json;

namespace {

// Content-Length is taken from the body's size in bytes, so a body can be changed freely without
// the server waiting for more data or cutting it short.
std::string post(const std::string& body)
{
    return "POST /keys HTTP/1.1\r\nHost: panel.test\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The handler catches nothing: a refused body leaves it as an exception, and the server has to
// turn that into the 400 answer whose detail is checked here.
TEST(ObjectHttp, BadBodiesAnswered400WithTheFieldAndNoRow)
{
    testsupport::TempDir dir("qvobjhttp");
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    // Locals are destroyed in reverse order, so the server, whose handler uses this connection,
    // goes first, then the connection, then its driver and the directory.
    std::unique_ptr<DB::Connection> conn(
        driver.connect(nullptr, dir.file("panel.db").c_str(), nullptr, nullptr, "create"));
    conn->exec(objtest::kApiKeyTable);

    Server server;
    server.handler = [&](HttpRequest& r) {
        const auto& data = r.getData();
        // This constructor throws when a field is wrong, so addRecord is reached only with a
        // complete key.
        objtest::ApiKey key(ObjectBase::parseJson(std::string(data.begin(), data.end()), "en"), "en");
        key.addRecord(*conn, "APIKEYS", key.extra(1), true, false);
        HttpResponse res(r);
        res.add("saved");
        r.answer(res);
    };

    const std::string key = R"("key":"abcdefghijABCDEFGHIJ0123456789abcdefghij")";
    struct Case {
        const char* what;
        std::string body;
        json detail;
    };
    // The detail is an object with one entry per wrong field, or a plain string when the body
    // could not be parsed.
    const Case cases[] = {
        {"duplicate member", R"({"name":"a","name":"b",)" + key + R"(,"perms":1})", {{"name", "Duplicate input"}}},
        {"text for a number", R"({"name":"a",)" + key + R"(,"perms":"1"})", {{"perms", "Invalid permissions"}}},
        {"one address as text", R"({"name":"a",)" + key + R"(,"perms":1,"ips":"192.0.2.1"})",
         {{"ips", "Array expected"}}},
        {"missing fields", "{}", {{"name", "Missing input"}, {"key", "Missing input"}, {"perms", "Missing input"}}},
        {"no JSON", "{\"name\":", "Invalid JSON input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A connection of its own for each case, so that the result doesn't depend on what the
        // server does with a connection after an error.
        Client client(server);
        client.send(post(c.body));
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(json::parse(r->body)["detail"], c.detail);
    }
    auto count = conn->prepare("SELECT COUNT(*) AS N FROM APIKEYS");
    count->execute();
    EXPECT_EQ(count->fetchRow()->uint64("N"), 0u);
    // Releases the statement before the next request makes the handler use the same connection.
    count.reset();

    // Shows that the handler can still save after the refused requests, on the same server and
    // connection.
    Client client(server);
    client.send(post(R"({"name":"a",)" + key + R"(,"perms":1})"));
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "saved");
}

} // namespace
