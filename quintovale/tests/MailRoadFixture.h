#pragma once
// The mail road through the running program (see WebRoadFixture.h):
// Debian's Postfix and Dovecot under the private root, and the panel host's
// mail services made managed through REST the way an administrator does,
// for the REST road and the browser's alike. `Road` is WebRoad or a road
// built on it that a test needs the mail services on as well.

#include "WebRoadFixture.h"

namespace servicetest {

template <class Road = WebRoad>
class MailServicesOn : public Road {
protected:
    // Postfix started, the system user qvpolicyd runs as, Dovecot
    // prepared (it starts on what the agent writes), and the agent's
    // scripts told the daemons' ports, not the standard ones (set before
    // startPanel, after the web server's where the test moves those).
    void startMailDaemons()
    {
        this->svc.startPostfix();
        prepareMailDaemons();
    }

    // The same with Postfix as its package leaves it (RealService::
    // stockPostfix), not running: the agent's configuration starts it.
    void startStockMailDaemons(RealService::StockMainCf mainCf)
    {
        this->svc.stockPostfix(mainCf);
        prepareMailDaemons();
    }

    void prepareMailDaemons()
    {
        this->systemUser("quintovale");
        this->svc.prepareDovecot();
        // Beside the web server's ports where those moved too.
        std::string ports = this->svc.luaPortsEnv();
        if (const char* moved = getenv("QV_LUA_PORTS"); moved && *moved)
            ports = std::string(moved) + "," + ports;
        setenv("QV_LUA_PORTS", ports.c_str(), 1);
    }

    // The panel started, asking for the mailboxes' sizes every second: a
    // time-driven rule's setting, read as the panel starts, hence the
    // second start.
    void startPanelMeasuringQuotasEverySecond()
    {
        this->startPanel();
        this->sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('stats.quotaInterval', '1')");
        this->stop();
        this->start();
    }

    // The panel host's SMTP service (with `smtp`, its settings besides
    // "managed") and its POP3/IMAP service, found by its own agent, made
    // managed through REST; both have taken their configuration when this
    // returns, and `server` holds the host's server id.
    void manageMailServices(nlohmann::json smtp)
    {
        const std::string ids = this->query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        ASSERT_FALSE(ids.empty()) << this->log();
        server = ids.substr(0, ids.find('\n'));
        ASSERT_TRUE(waitFor([&] {
            return this->api("GET", "/servers/localhost/mail/smtp")["status"] == 200 &&
                   this->api("GET", "/servers/localhost/mail/imap")["status"] == 200;
        })) << this->log();
        smtp["managed"] = true;
        nlohmann::json changed = this->api("PATCH", "/servers/localhost/mail/smtp", smtp);
        ASSERT_EQ(changed["status"], 204) << changed.dump() << this->log();
        nlohmann::json imap = this->api("PATCH", "/servers/localhost/mail/imap", {{"managed", true}});
        ASSERT_EQ(imap["status"], 204) << imap.dump() << this->log();
        ASSERT_TRUE(waitFor([&] {
            return this->query("SELECT MS_CLIENTVERSION = MS_CONFIGVERSION FROM MAILSERVERS WHERE MS_SERVERID=" + server) ==
                       "1\n" &&
                   this->query("SELECT PI_CLIENTVERSION = PI_CONFIGVERSION FROM POP3IMAPSERVERS WHERE PI_SERVERID=" +
                         server) == "1\n";
        }, 90)) << this->query("SELECT MS_STATUS, MS_STATUSMSG FROM MAILSERVERS") << this->log();
    }

    // The panel host's server id (see manageMailServices).
    std::string server;
};

using MailServicesRoad = MailServicesOn<>;

} // namespace servicetest
