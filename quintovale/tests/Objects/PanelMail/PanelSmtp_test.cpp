// Where the panel's mails may connect on both database backends: the
// stored SMTP settings of a reseller that name the panel's own host (as a
// row written before the save was judged has them, or a name that resolves
// there since) make no connection on any road a mail takes, and each road
// says why; the provider's relay on the same host takes the same mails.
// The host is a listener of the test's own on loopback that counts the
// connections made to it.

#include "MailQueueFixture.h"

#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/PanelMail/MailSpooler.h"
#include "server/Objects/PanelMail/Massmail.h"
#include "server/Objects/PanelMail/PanelMailSettings.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Util/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

using json = nlohmann::json;
using panelmailtest::MailQueueDb;

namespace {

// Takes connections on 127.0.0.1 without ever answering: each one made
// waits in the backlog until counted.
class LoopbackListener {
public:
    LoopbackListener()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_fd, 64) != 0)
            throw std::runtime_error("loopback listener");
        socklen_t length = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &length);
        _port = ntohs(a.sin_port);
    }
    ~LoopbackListener() { ::close(_fd); }
    int port() const { return _port; }
    // Every connection made so far. Each is closed once counted, so that a
    // transfer that reached it ends at once and frees its slot of the host.
    size_t connections()
    {
        for (int fd; (fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ::close(fd);
            ++_taken;
        }
        return _taken;
    }

private:
    int _fd = -1;
    int _port = 0;
    size_t _taken = 0;
};

class PanelSmtp : public MailQueueDb {
protected:
    void SetUp() override
    {
        MailQueueDb::SetUp();
        MailSpooler::resetPace();
        // A short bound: a connection that is made waits unanswered.
        MailTransportSmtp::setTimeLimits(5, 5);
    }
    void TearDown() override
    {
        MailQueueDb::TearDown();
        MailTransportSmtp::setTimeLimits(15, 120);
    }

    // The customer's settings: SMTP to the listener under that host name.
    void smtpSettings(uint64_t customer, const std::string& host)
    {
        exec("DELETE FROM RESELLERS");
        reseller(customer, "RES_MAILSENDER, RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_PORT, RES_SMTP_ENCRYPT",
                 "'panel@example.org', 1, '" + host + "', " + std::to_string(listener.port()) + ", 0");
    }

    static void fill(HtmlMail& mail)
    {
        mail.setFrom("panel@example.org", "Panel");
        mail.addTo("carla@example.org", "");
        mail.setSubject("Notice");
        mail.render("Hello");
    }

    LoopbackListener listener;
};

} // namespace

TEST_P(PanelSmtp, AResellersSettingsThatNameThePanelsHostConnectOnNoRoad)
{
    // One road a mail takes, started with the settings of the customer
    // given; it returns a check that answers once the transfer is over
    // (nullopt while it runs): whether the mail left or a connection was
    // tried.
    using Over = std::function<std::optional<bool>()>;
    struct Road {
        const char* what;
        std::function<Over(uint64_t)> start;
    };
    // The log and the spool are read from the test's thread while the
    // transfers end on the loop.
    auto log = std::make_shared<testsupport::CaptureChannel>(Log::DEBUG);
    const Road roads[] = {
        // New-device notices, password resets (the unauthenticated one
        // too), reminders and account notices: a customer's mail by its
        // owner's settings.
        {"a notice to a customer by its owner's settings",
         [this, log](uint64_t owner) -> Over {
             const uint64_t to = owner == 1 ? 2 : 3;
             const size_t before = log->got.size();
             HtmlMail::sendMail(*conn, to, "Carla", "carla@example.org", "Notice", "Hello", "en", "UTC", "", "");
             return [log, before]() -> std::optional<bool> {
                 for (size_t i = before; i < log->got.size(); ++i) {
                     const std::string& line = log->got[i].second;
                     if (line.find(" successfully sent.") != std::string::npos)
                         return true;
                     if (line.find("Failed to send email") != std::string::npos)
                         return line.find(MailTransportSmtp::SmtpConnection::kAddressRefused) == std::string::npos
                                    ? std::optional<bool>(true)
                                    : std::optional<bool>(false);
                 }
                 return std::nullopt;
             };
         }},
        // The login information and the other mails handed over once the
        // request's connection is given back: their sender hears when the
        // mail was not taken.
        {"a mail handed over after the request",
         [this](uint64_t owner) -> Over {
             auto notTaken = std::make_shared<std::atomic<int>>(0);
             HtmlMail::Composed mail =
                 HtmlMail::compose(*conn, owner == 1 ? 2 : 3, "Carla", "carla@example.org", "Login information",
                                   "Your login", "en", "UTC", "", "");
             EXPECT_TRUE(mail);
             const size_t base = listener.connections();
             mail.deliverOnceGivenBack("the login information", [notTaken] { ++*notTaken; });
             // A transfer that went has no signal of its own here: the
             // listener's count says it.
             return [this, notTaken, base]() -> std::optional<bool> {
                 if (*notTaken)
                     return listener.connections() != base;
                 if (listener.connections() != base)
                     return true;
                 return std::nullopt;
             };
         }},
        // A mass mail's report, sent at once with the sender's settings.
        {"a mass mail's report",
         [this](uint64_t owner) -> Over {
             auto outcome = std::make_shared<std::atomic<int>>(0);
             const Objects::PanelMailSettings settings(*conn, owner, "en");
             HtmlMail report(*conn, owner);
             fill(report);
             Objects::Massmail::sendMail(
                 report, settings,
                 [outcome](unsigned long, bool success, std::unique_ptr<MailTransportSmtp::SmtpConnection> c) {
                     const bool refused =
                         c && c->getTransportError() == MailTransportSmtp::SmtpConnection::kAddressRefused;
                     *outcome = success ? 1 : refused ? 2 : 3;
                 },
                 false);
             return [outcome]() -> std::optional<bool> {
                 if (*outcome == 0)
                     return std::nullopt;
                 return *outcome != 2;
             };
         }},
        // The spool: the recipients of a mass mail.
        {"a queued mail",
         [this](uint64_t owner) -> Over {
             HtmlMail mail(*conn, owner);
             fill(mail);
             MailSpooler spooler(*conn, owner);
             mail.send(spooler);
             const uint64_t id = number("SELECT MAX(M_ID) FROM MAILS");
             const size_t base = listener.connections();
             MailSpooler::flushAsync(queue.get());
             return [this, id, base]() -> std::optional<bool> {
                 const uint64_t status = number("SELECT M_STATUS FROM MAILS WHERE M_ID=" + std::to_string(id));
                 if (status == 3) {
                     // Failed for good, with the reason kept for the sender.
                     EXPECT_NE(text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(id))
                                   .find(MailTransportSmtp::SmtpConnection::kAddressRefused),
                               std::string::npos);
                     return false;
                 }
                 if (status == 2 || listener.connections() != base)
                     return true;
                 return std::nullopt;
             };
         }},
    };
    for (const Road& road : roads) {
        for (const char* host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(std::string(road.what) + " through " + host);
            smtpSettings(2, host);
            const size_t base = listener.connections();
            const auto over = road.start(2);
            std::optional<bool> went;
            ASSERT_TRUE(testsupport::waitUntil([&] { return (went = over()).has_value(); }));
            EXPECT_FALSE(*went);
            EXPECT_EQ(listener.connections(), base) << "the reseller's host was never reached";
        }
        // The provider's relay on the same host is reached by the same road.
        SCOPED_TRACE(std::string(road.what) + " by the provider's settings");
        smtpSettings(1, "127.0.0.1");
        const size_t before = listener.connections();
        road.start(1);
        EXPECT_TRUE(testsupport::waitUntil([&] { return listener.connections() > before; }));
    }
}

QV_ON_BOTH_BACKENDS(PanelSmtp);
