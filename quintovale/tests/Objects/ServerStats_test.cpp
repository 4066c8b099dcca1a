// Anonymous server statistics on SQLite and on the private MariaDB server,
// sent to a real HTTPS receiver on loopback (Python's http.server behind a
// certificate of a CA this test makes): nothing leaves while the
// administrator has not allowed it, the weekly document and the revocation
// arrive as the service expects them, and addresses, peers and answers that
// are not to be trusted are refused and logged while the panel carries on.
// Covers server/Stats/ServerStats.cpp (filed here for the object fixtures
// it uses).

#include "PanelSchema.h"
#include "TestSupport.h"
#include "server/Objects/Panel/Panel.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Stats/ServerStats.h"

#include "mariadb/DbBackends.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace serverstats_test {

using nlohmann::json;

namespace {

// Answers every request with the status and body of its mode after writing
// the request as one JSON line to the log file; "slow" waits before it
// answers, "big" answers a body of 1 MiB.
const char* kReceiver = R"PY(
import http.server, ssl, sys, json, time
cert, key, logpath, mode, status = sys.argv[1:6]
status = int(status)
class H(http.server.BaseHTTPRequestHandler):
    def handle_one(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n).decode()
        with open(logpath, 'a') as f:
            f.write(json.dumps({'method': self.command, 'path': self.path,
                                'headers': dict(self.headers), 'body': body}) + '\n')
        if mode == 'slow':
            time.sleep(30)
        out = b'x' * (1 << 20) if mode == 'big' else b'thanks'
        self.send_response(status)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_POST = handle_one
    do_DELETE = handle_one
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(cert, key)
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

class Receiver {
public:
    // Each receiver its own request log.
    Receiver(const testsupport::TempDir& dir, const std::string& mode, int status)
        : _log(dir / ("requests" + std::to_string(++_count) + ".log"))
        , _peer({"/usr/bin/python3", "-c", kReceiver, dir / "srv.pem", dir / "srv.key", _log, mode,
                 std::to_string(status)})
    {
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(_peer.port()) + "/api/v1/stats"; }
    std::vector<json> requests() const
    {
        std::vector<json> out;
        std::ifstream f(_log);
        std::string line;
        while (std::getline(f, line))
            out.push_back(json::parse(line));
        return out;
    }

private:
    static inline int _count = 0;
    std::string _log;
    testsupport::PeerProcess _peer;
};

class ServerStatsTest : public dbbackend::OnBothBackends {
protected:
    static void SetUpTestSuite()
    {
        cURLpp::init(nullptr, 3);
        // A CA of this test and a server certificate for 127.0.0.1 it signs.
        const std::string d = pki.path();
        const std::string made = testsupport::makeLoopbackPki(d, "Stats Test CA");
        ASSERT_EQ(made, "");
    }
    static void TearDownTestSuite() { cURLpp::cleanup(); }

    void SetUp() override
    {
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        Objects::Server::clearRegistry();
        // Server 2 reports web (one of two entries managed), FTP, a managed
        // SMTP server and an unmanaged POP3/IMAP service; server 3 has not
        // reported a program version and is left out.
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_QVVERSION, SRV_DISTNAME, SRV_DISTVERSION) VALUES "
                 "(2, 'web1', '3.3.0', 'Debian', '12')",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (3, 'new1')",
                 "INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_VERSION, WS_FOUND, WS_MANAGED) VALUES "
                 "(1, 2, 'apache', '2.4.62', 1, 1)",
                 "INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_VERSION, WS_FOUND, WS_MANAGED) VALUES "
                 "(2, 2, 'nginx', '1.22.1', 1, 0)",
                 "INSERT INTO FTPSERVERS (FTP_ID, FTP_SERVERID, FTP_NAME, FTP_VERSION, FTP_FOUND, FTP_MANAGED) VALUES "
                 "(1, 2, 'proftpd', '1.3.8', 1, 1)",
                 "INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_NAME, MS_VERSION, MS_FOUND, MS_MANAGED) VALUES "
                 "(1, 2, 'postfix', '3.7.11', 1, 1)",
                 "INSERT INTO POP3IMAPSERVERS (PI_ID, PI_SERVERID, PI_NAME, PI_VERSION, PI_FOUND, PI_MANAGED) VALUES "
                 "(1, 2, 'dovecot', '2.3.19', 1, 0)",
             })
            exec(sql);
        QvDefaults::_defaults["stats.serverInfo.caFile"] = pki / "ca.pem";
        ServerStats::totalSeconds = 2;
        ServerStats::connectSeconds = 2;
    }
    void TearDown() override
    {
        QvDefaults::_defaults.erase("stats.serverInfo.url");
        QvDefaults::_defaults.erase("stats.serverInfo.caFile");
        ServerStats::totalSeconds = 10;
        ServerStats::connectSeconds = 5;
        ServerStats::maxRequestBytes = 1024 * 1024;
        Objects::Server::clearRegistry();
        OnBothBackends::TearDown();
    }

    void allow(bool on)
    {
        Objects::Panel panel(*conn, "en");
        panel.sendServerInfo(on);
        panel.save(*conn);
    }
    void useReceiver(const Receiver& r) { QvDefaults::_defaults["stats.serverInfo.url"] = r.url(); }
    std::string key(const char* k)
    {
        auto s = conn->prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1");
        s->bindString(k);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return "<none>";
        const char* v = row->string("QV_VALUE");
        return v ? v : "<null>";
    }
    // The stored submission time, moved back by days.
    void backdateSent(int days)
    {
        Date then = Date() - DateDiff(days, 0, 0, 0);
        exec("DELETE FROM QUINTOVALE WHERE QV_KEY='stats_sent'");
        auto s = conn->prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('stats_sent', :1)");
        s->bindDateTime(then);
        s->execute();
    }
    bool logged(const std::string& text, Log::level_t level = Log::ERR) const
    {
        for (const auto& l : capture.got)
            if (l.first == level && l.second.find(text) != std::string::npos)
                return true;
        return false;
    }

    static inline testsupport::TempDir pki{"qvserverstats"};
    testsupport::TempDir tmp{"qvserverstats_run"};
    testsupport::CaptureChannel capture{Log::DEBUG};
};

TEST_P(ServerStatsTest, OffByDefaultSendsNothingAndMakesNoIdentifier)
{
    Receiver r(pki, "ok", 200);
    useReceiver(r);
    ServerStats::send(*conn);
    EXPECT_TRUE(r.requests().empty());
    EXPECT_EQ(key("stats_uuid"), "<none>");
    EXPECT_EQ(key("stats_sent"), "<none>");
}

TEST_P(ServerStatsTest, AllowedSendsTheWeeklyDocumentOnce)
{
    Receiver r(pki, "ok", 204);
    useReceiver(r);
    allow(true);
    ServerStats::send(*conn);
    const std::string uuid = key("stats_uuid");
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    auto got = r.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], "POST");
    EXPECT_EQ(got[0]["path"], "/api/v1/stats");
    EXPECT_EQ(got[0]["headers"]["User-Agent"], "Quintovale 3.3.0");
    EXPECT_EQ(got[0]["headers"]["Content-Type"], "application/json");
    const json body = json::parse(got[0]["body"].get<std::string>());
    EXPECT_EQ(body, json({{"uuid", uuid},
                          {"serverStats",
                           {{{"id", 2},
                             {"qvVersion", "3.3.0"},
                             {"distName", "Debian"},
                             {"distVersion", "12"},
                             {"services",
                              {{{"name", "apache"}, {"version", "2.4.62"}},
                               {{"name", "proftpd"}, {"version", "1.3.8"}},
                               {{"name", "postfix"}, {"version", "3.7.11"}}}}}}}}));
    // Compact, as the service parses it.
    EXPECT_EQ(got[0]["body"].get<std::string>(), body.dump());
    const std::string sent = key("stats_sent");
    EXPECT_NE(sent, "<none>");

    // Within the week: nothing more, and the stamp stays.
    ServerStats::send(*conn);
    EXPECT_EQ(r.requests().size(), 1u);
    backdateSent(3);
    const std::string threeDays = key("stats_sent");
    ServerStats::send(*conn);
    EXPECT_EQ(r.requests().size(), 1u);
    EXPECT_EQ(key("stats_sent"), threeDays);

    // A week on: sent again under the same identifier, stamp renewed.
    backdateSent(7);
    ServerStats::send(*conn);
    got = r.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(json::parse(got[1]["body"].get<std::string>())["uuid"], uuid);
    EXPECT_NE(key("stats_sent"), threeDays);
    EXPECT_EQ(key("stats_uuid"), uuid);
}

TEST_P(ServerStatsTest, OptOutSendsTheRevocationAndForgetsTheIdentifier)
{
    {
        Receiver r(pki, "ok", 200);
        useReceiver(r);
        allow(true);
        ServerStats::send(*conn);
    }
    const std::string uuid = key("stats_uuid");
    ASSERT_EQ(uuid.size(), 36u);
    allow(false);

    // Only 200 confirms a deletion: a 204 keeps the identifier for the
    // next tick.
    {
        Receiver r(pki, "ok", 204);
        useReceiver(r);
        EXPECT_THROW(ServerStats::send(*conn), Http::exception);
        EXPECT_TRUE(logged("Error while revoking server stats"));
        EXPECT_EQ(key("stats_uuid"), uuid);
    }
    Receiver r(pki, "ok", 200);
    useReceiver(r);
    ServerStats::send(*conn);
    auto got = r.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], "DELETE");
    EXPECT_EQ(got[0]["path"], "/api/v1/stats");
    EXPECT_EQ(json::parse(got[0]["body"].get<std::string>()), json({{"uuid", uuid}}));
    EXPECT_EQ(key("stats_uuid"), "<none>");
    EXPECT_NE(key("stats_sent"), "<none>");
    // Nothing left to revoke.
    ServerStats::send(*conn);
    EXPECT_EQ(r.requests().size(), 1u);
}

TEST_P(ServerStatsTest, FailedSubmissionIsLoggedAndRetried)
{
    Receiver r(pki, "ok", 503);
    useReceiver(r);
    allow(true);
    ServerStats::send(*conn);
    EXPECT_TRUE(logged("Error while submitting server stats (HTTP status: 503)"));
    EXPECT_TRUE(logged("Body: thanks", Log::DEBUG));
    EXPECT_EQ(key("stats_sent"), "<none>");
    ServerStats::send(*conn);
    EXPECT_EQ(r.requests().size(), 2u);
}

TEST_P(ServerStatsTest, NoReportedServerSendsNothing)
{
    exec("UPDATE SERVERS SET SRV_QVVERSION=NULL");
    Receiver r(pki, "ok", 200);
    useReceiver(r);
    allow(true);
    ServerStats::send(*conn);
    EXPECT_TRUE(logged("No server stats to send!"));
    EXPECT_TRUE(r.requests().empty());
    EXPECT_EQ(key("stats_uuid").size(), 36u);
    EXPECT_EQ(key("stats_sent"), "<none>");
}

// Peers and addresses the panel must not trust: each attempt is refused,
// stores no submission time, and the next run works once the fault is gone.
TEST_P(ServerStatsTest, UntrustedExchangesAreRefusedAndLogged)
{
    struct Case {
        const char* name;
        const char* mode;
        bool plainUrl;
        bool trustCa;
        const char* logText;  // logged by send(), or empty when it throws
        const char* thrown;   // part of the exception text
    };
    const Case cases[] = {
        {"plain http address", "ok", true, true, "not https://", ""},
        {"answer too large", "big", false, true, "", "answer larger than"},
        {"answer too slow", "slow", false, true, "", "Curl easy perform failed"},
        {"certificate not trusted", "ok", false, false, "", "Curl easy perform failed"},
    };
    allow(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.got.clear();
        Receiver r(pki, c.mode, 200);
        std::string url = r.url();
        if (c.plainUrl)
            url.replace(0, 5, "http");
        QvDefaults::_defaults["stats.serverInfo.url"] = url;
        if (!c.trustCa)
            QvDefaults::_defaults.erase("stats.serverInfo.caFile");
        if (*c.thrown) {
            try {
                ServerStats::send(*conn);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.thrown), std::string::npos) << e.what();
            }
        } else {
            ServerStats::send(*conn);
            EXPECT_TRUE(logged(c.logText));
            EXPECT_TRUE(r.requests().empty());
        }
        EXPECT_EQ(key("stats_sent"), "<none>");
        QvDefaults::_defaults["stats.serverInfo.caFile"] = pki / "ca.pem";
    }
    Receiver r(pki, "ok", 200);
    useReceiver(r);
    // A document above the size limit is not sent at all.
    ServerStats::maxRequestBytes = 64;
    EXPECT_THROW(ServerStats::send(*conn), std::runtime_error);
    ServerStats::maxRequestBytes = 1024 * 1024;
    EXPECT_TRUE(r.requests().empty());
    ServerStats::send(*conn);
    EXPECT_EQ(r.requests().size(), 1u);
    EXPECT_NE(key("stats_sent"), "<none>");
}

} // namespace

QV_ON_BOTH_BACKENDS(ServerStatsTest);

} // namespace serverstats_test
