// The fixture of the hosting contracts' tests: a reseller tree on SQLite or
// on the private MariaDB server, two servers (web1 with LAC and its agent
// logged in, web2 without), two plans, and the helpers that make contracts
// as the REST requests do.
#pragma once

#include "CustomerFixture.h"

#include "common/Crypt.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Web/WebServerDocument.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Plans/Template.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Stats/Rrd.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace account_test {

using json = nlohmann::json;
using Objects::Account;

class Accounts : public CustomerTreeDb {
protected:
    void SetUp() override
    {
        CustomerTreeDb::SetUp();
        // The tree's servers replace the installation's own.
        exec("DELETE FROM SERVERS");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_LAC_FOUND, SRV_LAC_NETWORK) VALUES (1, 'web1', 1, "
             "'10.0.0.0/26')");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_LAC_FOUND) VALUES (2, 'web2', 0)");
        // The administrator may place contracts on both, as on servers it
        // added itself; web1's agent is logged in.
        for (int server : {1, 2})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, " + std::to_string(server) + ", 0)");
        Objects::Server::clearRegistry();
        connectAgent(1);
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_PHP, HP_MAILADDRS, "
             "HP_MAILBOXES, HP_LR_DELTYPE, HP_LR_DELVALUE, HP_SSL) VALUES (1, 'Basic', 1, 1000, 4, 10, 5, 1, 30, 0)");
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_PHP, HP_MAILADDRS, "
             "HP_MAILBOXES, HP_LR_DELTYPE, HP_LR_DELVALUE) VALUES (2, 'Large', 1, 5000, 2, 50, 50, 1, 90)");
    }

    void TearDown() override
    {
        Objects::Server::disconnect(agentLink.conn);
        Objects::Server::clearRegistry();
        CustomerTreeDb::TearDown();
    }

    // The server's agent logs in on a live control connection.
    void connectAgent(uint64_t serverId)
    {
        Objects::Server::get(*conn, static_cast<unsigned long>(serverId), "en")
            ->connected(*conn, agentLink.conn, json::object());
    }

    // A contract as the REST create request makes it, in one transaction.
    // A contract at the top of the tree goes to web1 with its web space,
    // mail and databases unless the input names servers; null: none.
    Account create(const UserInfo& user, json input, uint64_t customer)
    {
        if (!input.contains("resellerAccount"))
            for (const char* key : {"webserver", "mailserver", "dbserver"}) {
                if (!input.contains(key))
                    input[key] = "web1";
                else if (input[key].is_null())
                    input.erase(key);
            }
        DB::Transaction guard(*conn);
        Account a(*conn, user, input, customer);
        a.save(*conn, user);
        guard.commit();
        return Account(*conn, a.getId(), "en", false);
    }

    json saveErrors(Account& a, const UserInfo& user)
    {
        return errorsOf([&] { a.save(*conn, user); });
    }

    uint64_t rawContract(const std::string& name, const std::string& comment, uint64_t customer = 1)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_NAME, HC_COMMENT, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID) VALUES ('" +
             name + "', '" + comment + "', " + std::to_string(customer) + ", 1, 1)");
        uint64_t id = conn->lastInsertId();
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", 2, 0, 1, " + std::to_string(id) + ", 0)");
        return id;
    }

    uint64_t mainUserOf(uint64_t customer)
    {
        return number("SELECT U_ID FROM USERS WHERE U_CUSTOMERID=" + std::to_string(customer));
    }

    struct EveryHost {
        uint64_t id;
        std::string ocspPem, plainPem;
    };
    EveryHost contractWithEveryVirtualHost();

    qvcptest::LiveConnection agentLink;
};

} // namespace account_test
