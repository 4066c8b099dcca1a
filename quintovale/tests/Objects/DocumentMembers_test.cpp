// Every document the panel sends an agent holds exactly the members its
// reader takes: the agent's modules declare them beside the code that reads
// them (their M.members, gathered by documents.lua), and the panel's own
// builders make the documents here from contracts that use every feature.
// A member the panel writes and no reader declares is sent for nothing (a
// setting the host silently ignores); a declared member the panel never
// writes is a reader waiting for what never comes.

#include "AccountsFixture.h"

#include "server/Agents/InternalServices.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Web/Cron.h"
#include "server/Objects/Web/PwUser.h"

#include "DocumentMembers.h"

#include <map>

namespace documentmembers_test {

namespace {

using json = nlohmann::json;
using Objects::Account;

class DocumentMembers : public account_test::Accounts {
protected:
    // The documents the panel sent through the outbox, by command.
    std::map<std::string, std::vector<json>> sent;
    std::mutex m;

    void capture()
    {
        Objects::AgentOutbox::setLink([this](uint64_t, const QvcpPacket& packet) {
            std::lock_guard<std::mutex> lock(m);
            const auto& data = packet.getData();
            sent[packet.getCmd()].push_back(json::parse(data.begin(), data.end()));
            return true;
        });
    }

    void TearDown() override
    {
        Objects::AgentOutbox::setLink(nullptr);
        account_test::Accounts::TearDown();
    }

    // Each document of `command` against its declaration.
    static void holdToDeclaration(const json& declared, const std::string& command, const std::vector<json>& docs)
    {
        documentmembers::holdToDeclaration(declared, command, docs);
    }
};

TEST_P(DocumentMembers, TheWebServerDocumentHoldsWhatItsReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    const EveryHost c = contractWithEveryVirtualHost();
    const std::string id = std::to_string(c.id);
    // What the fixture leaves out: a group, a chain, version bounds on a
    // variable of one row, a variable of several rows the user may change,
    // a suspension.
    exec("UPDATE HOSTINGCONTRACTS SET HC_GROUPNAME='docs' WHERE HC_ID=" + id);
    exec("UPDATE PHPVARS SET PV_VERSION_MIN=80000, PV_VERSION_MAX=89999 WHERE PV_ID=1");
    exec("UPDATE PHPVARS SET PV_MODIFY=2 WHERE PV_ID=2");
    auto chain = conn->prepare("UPDATE SSLCERTS SET SSL_CACHAIN=:1 WHERE SSL_ID=1");
    chain->bindString(c.plainPem.c_str());
    chain->execute();
    std::vector<json> docs{Objects::WebServerDocument::build(*conn, c.id)};
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=2, HC_CGI=1, HC_SSI=1 WHERE HC_ID=" + id);
    docs.push_back(Objects::WebServerDocument::build(*conn, c.id));
    EXPECT_EQ(docs.back().at("suspended"), true);
    EXPECT_EQ(docs.back().at("hasCGI"), true);
    holdToDeclaration(declared, "QV.web.vhostConfig", docs);
}

TEST_P(DocumentMembers, TheCrontabHoldsWhatItsReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    Account a = create(admin, {{"name", "crons"}, {"webspace", 10}, {"cronjobs", 5}}, 1);
    const std::string id = std::to_string(a.getId());
    exec("INSERT INTO CRONJOBS (CJ_CONTRACTID, CJ_ACTIVE, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY, "
         "CJ_COMMAND, CJ_MAILTO, CJ_DESCRIPTION, CJ_STATUS) VALUES (" + id +
         ", 1, '5', '4', '3', '2', '1', 'echo all', 'ops@example.org', 'every field', 1)");
    exec("INSERT INTO CRONJOBS (CJ_CONTRACTID, CJ_ACTIVE, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY, "
         "CJ_COMMAND, CJ_STATUS) VALUES (" + id + ", 1, '*', '*', '*', '*', '*', 'echo bare', 1)");
    capture();
    auto server = Objects::Server::get(*conn, 1ul, "en");
    Objects::Cron::checkPendingOperations(*server, *conn, a);
    holdToDeclaration(declared, "QV.cron.update", sent["QV.cron.update"]);
}

// The system user and the virtual FTP accounts of a contract, made,
// changed (password, shell, size, directory) and removed.
TEST_P(DocumentMembers, TheAccountDocumentsHoldWhatTheirReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    Account a = create(admin, {{"name", "logins"}, {"webspace", 10}}, 1);
    const std::string id = std::to_string(a.getId());
    exec("UPDATE HOSTINGCONTRACTS SET HC_GROUPNAME='logins', HC_PATH='/srv/logins' WHERE HC_ID=" + id);
    exec("INSERT INTO LAC (LAC_CONTRACTID, LAC_ENABLED, LAC_CPU_MAX, LAC_MEM_MAX) VALUES (" + id + ", 1, 50, 512)");
    const std::string secret = Crypt::encrypt(std::string("Secret!42"));
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_SERVERID, AC_TYPE, AC_LOGIN, AC_HOME, AC_STATUS, AC_TMPPWD, "
         "AC_DELETED) VALUES (" + id + ", 1, 1, 'logins-up', '/srv/logins/htdocs', 2, '" + secret + "', 0)");
    exec("UPDATE ACCOUNTS SET AC_STATUS=2, AC_TMPPWD='" + secret + "' WHERE AC_TYPE=0 AND AC_CONTRACTID=" + id);
    capture();
    auto server = Objects::Server::get(*conn, 1ul, "en");
    Objects::FtpAccount::checkPendingOperations(*server, *conn, 0, 0);
    exec("UPDATE ACCOUNTS SET AC_STATUS=" + std::to_string(Objects::FtpAccount::kStatusPassword |
                                                           Objects::FtpAccount::kStatusShell |
                                                           Objects::FtpAccount::kStatusBaseDir |
                                                           Objects::FtpAccount::kStatusUpdate) +
         " WHERE AC_CONTRACTID=" + id);
    Objects::FtpAccount::checkPendingOperations(*server, *conn, 0, 0);
    exec("UPDATE ACCOUNTS SET AC_DELETED=1 WHERE AC_TYPE=1 AND AC_CONTRACTID=" + id);
    Objects::FtpAccount::checkPendingOperations(*server, *conn, 0, 0);
    Objects::FtpAccount::deleteByAccount(*conn, a.getId(), Objects::FtpAccount::TYPE_SYSTEM);
    for (const char* command : {"QV.web.addAccount", "QV.web.updateAccount", "QV.web.deleteAccount", "QV.ftp.add",
                                "QV.ftp.update", "QV.ftp.del"})
        holdToDeclaration(declared, command, sent[command]);
}

// The web space's password logins, and its hosts taken off the server.
TEST_P(DocumentMembers, TheWebSpacesLoginsAndItsRemovalHoldWhatTheirReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    Account a = create(admin, {{"name", "guarded"}, {"webspace", 10}}, 1);
    const std::string id = std::to_string(a.getId());
    exec("UPDATE HOSTINGCONTRACTS SET HC_GROUPNAME='guarded', HC_PATH='/srv/guarded' WHERE HC_ID=" + id);
    exec("INSERT INTO PWUSERS (PU_CONTRACTID, PU_LOGIN, PU_PASSWORD) VALUES (" + id + ", 'alice', '$2y$05$x')");
    capture();
    Objects::PwUser::updatePasswordFile(*conn, a, 0);
    Objects::WebServerDocument::disable(1, *conn, a.getId(), 0);
    for (const char* command : {"QV.web.updatePasswd", "QV.web.disableVhostConfig"})
        holdToDeclaration(declared, command, sent[command]);
}

// The web server's system configuration steps: the cron access list with
// the contracts' system users, then the log rotation.
TEST_P(DocumentMembers, TheSystemConfigurationStepsHoldWhatTheirReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    create(admin, {{"name", "steps"}, {"webspace", 10}}, 1);
    capture();
    auto server = Objects::Server::get(*conn, 1ul, "en");
    Internal::Services::checkSysconfigWeb(*conn, *server, 0);
    Internal::Services::checkSysconfigWeb(*conn, *server, 1);
    ASSERT_EQ(sent["QV.web.updateSysconfig"].size(), 2u);
    EXPECT_EQ(sent["QV.web.updateSysconfig"][0]["users"], json::array({"steps"}));
    holdToDeclaration(declared, "QV.web.updateSysconfig", sent["QV.web.updateSysconfig"]);
}

} // namespace

QV_ON_BOTH_BACKENDS(DocumentMembers);

} // namespace documentmembers_test
