// Outages of the database: a file system that is full makes a write fail as
// DB::StorageFull with nothing of its transaction stored, and a request's
// handler that meets it is answered 503 with a text that says so, never
// 500. A request whose client has gone commits nothing.

#include "DbTestSupport.h"
#include "HttpTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/mount.h>

namespace dboutage_test {
namespace {

std::string countOf(DB::Connection& db)
{
    auto s = db.prepare("SELECT COUNT(*) AS n FROM t");
    s->execute();
    return std::to_string(s->fetchRow()->int32("n"));
}

// In a child with mounts of its own: the database on a tmpfs of 256 KiB,
// filled up by a request's transaction; then space is freed and the same
// connection serves the next write.
TEST(DbOutage, AFullFileSystemIsAnsweredAsStorageFullAndStoresNothing)
{
    testsupport::TempDir dir("qvoutage");
    const std::string mnt = dir.path() + "/small";
    auto [pid, got] = testsupport::inPrivateMounts([&](const auto& report) {
        ::mkdir(mnt.c_str(), 0700);
        if (::mount("qvoutage", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
            report(std::string("SKIP tmpfs: ") + strerror(errno));
        std::string out;
        try {
            DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
            std::unique_ptr<DB::Connection> db(
                driver.connect(nullptr, (mnt + "/t.db").c_str(), nullptr, nullptr, "create"));
            db->exec("CREATE TABLE t (id INTEGER, v TEXT)");
            {
                DB::Transaction tx(*db);
                db->exec("INSERT INTO t (id, v) VALUES (1, 'kept')");
                tx.commit();
            }
            // What takes the rest of the space, as another program's files.
            {
                std::string block(4096, 'x');
                FILE* f = std::fopen((mnt + "/ballast").c_str(), "w");
                while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
                }
                if (f)
                    std::fclose(f);
            }
            httptest::Server server;
            std::string thrown = "nothing";
            server.handler = [&](HttpRequest& r) {
                DB::Transaction tx(*db);
                auto ins = db->prepare("INSERT INTO t (id, v) VALUES (2, :1)");
                const std::string big(8192, 'y');
                try {
                    for (int i = 0; i < 64; ++i) {
                        ins->bindString(big.c_str());
                        ins->execute();
                    }
                    tx.commit();
                } catch (const DB::StorageFull&) {
                    thrown = "StorageFull";
                    throw;
                } catch (const DB::DBException& e) {
                    thrown = std::string("DBException: ") + e.what();
                    throw;
                }
                HttpResponse res(r);
                res.add("stored");
                r.answer(res);
            };
            // The panel's own German catalogue, as the panel reads it.
            const std::string locale = dir.path() + "/locale";
            if (testsupport::run({"/bin/mkdir", "-p", locale + "/de/LC_MESSAGES"}).status != 0 ||
                testsupport::run({"/usr/bin/msgfmt", "-o", locale + "/de/LC_MESSAGES/quintovale.mo",
                                  QV_TEST_SOURCE_DIR "/../../quintovale/po/de.po"})
                        .status != 0)
                report("failed: msgfmt");
            I18n::bindTextDomain("quintovale", locale);
            I18n::addLanguage("de");
            for (const char* language : {"en", "de"}) {
                httptest::Client client(server);
                client.send(std::string("POST /x HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n"
                                        "Accept-Language: ") +
                            language + "\r\nContent-Length: 0\r\n\r\n");
                auto answer = client.next();
                out += "thrown=" + thrown + "\n";
                out += "status=" + std::to_string(answer ? answer->status : 0) + "\n";
                if (answer) {
                    out += "detail=" + nlohmann::json::parse(answer->body)["detail"].get<std::string>() + "\n";
                    out += "language=" + answer->headers["content-language"] + "\n";
                    out += "retry=" + answer->headers["retry-after"] + "\n";
                }
                thrown = "nothing";
            }
            out += "rows=" + countOf(*db) + "\n";
            ::unlink((mnt + "/ballast").c_str());
            {
                DB::Transaction tx(*db);
                db->exec("INSERT INTO t (id, v) VALUES (3, 'after')");
                tx.commit();
            }
            out += "after=" + countOf(*db) + "\n";
        } catch (const std::exception& e) {
            out += std::string("failed: ") + e.what();
        }
        report(out);
    });
    if (got.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << got.substr(5);
    EXPECT_EQ(got, "thrown=StorageFull\n"
                   "status=503\n"
                   "detail=The panel's storage is full: the change could not be saved. Please free some space, "
                   "then try again.\n"
                   "language=en\n"
                   "retry=\n"
                   "thrown=StorageFull\n"
                   "status=503\n"
                   "detail=Der Speicher des Panels ist voll: Die Änderung konnte nicht gespeichert werden. Bitte "
                   "schaffen Sie Platz und versuchen Sie es dann erneut.\n"
                   "language=de\n"
                   "retry=\n"
                   "rows=1\n"
                   "after=2\n");
}

// The client gives up while its request waits (here: the handler itself
// closes the client's socket); the transaction the handler then commits is
// rolled back, and the next request of a client that stays is stored.
TEST(DbOutage, ARequestWhoseClientHasGoneCommitsNothing)
{
    testsupport::TempDir dir("qvgone");
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> db(driver.connect(nullptr, dir.file("t.db").c_str(), nullptr, nullptr, "create"));
    db->exec("CREATE TABLE t (id INTEGER, v TEXT)");

    struct Case {
        const char* what;
        bool clientLeaves;
        const char* rows;
        const char* thrown;
    } cases[] = {
        {"the client stays", false, "1", ""},
        {"the client leaves before the COMMIT", true, "0", "WorkAbandoned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->exec("DELETE FROM t");
        httptest::Server server;
        std::unique_ptr<httptest::Client> client;
        std::string thrown;
        server.handler = [&](HttpRequest& r) {
            DB::Transaction tx(*db);
            db->exec("INSERT INTO t (id, v) VALUES (1, 'x')");
            if (c.clientLeaves) {
                client->close();
                ASSERT_TRUE(testsupport::waitUntil([&] { return r.clientGone(); }));
            }
            try {
                tx.commit();
            } catch (const DB::WorkAbandoned&) {
                thrown = "WorkAbandoned";
                throw;
            }
            HttpResponse res(r);
            res.add("stored");
            r.answer(res);
        };
        client = std::make_unique<httptest::Client>(server);
        client->send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
        if (c.clientLeaves)
            qvtest::runUntil(server.loop, [&] { return !thrown.empty(); }, testsupport::kWaitSeconds);
        else
            EXPECT_EQ(client->next()->status, 200);
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_EQ(countOf(*db), c.rows);
    }
}

} // namespace
} // namespace dboutage_test
