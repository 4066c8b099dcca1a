// The customers resource over real HTTP with API keys on SQLite and
// MariaDB: a reseller's and the provider's customers, their users changed
// by an administrator, their event logs, and that no answer carries a
// stored credential.

#include "NestedSetFaults.h"
#include "RestFixture.h"
#include "MailOutbox.h"

using namespace resttest;

namespace {
const std::string kResellerReadKey = "rereadrereadrereadrereadreread01";
}

class RestCustomers : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        addKey(2, 0, "reseller-read", kResellerReadKey, 2);
        exec("INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_REALUSERID, LOG_TIMESTAMP, LOG_MODULEID, "
             "LOG_EVENTID, LOG_MESSAGE) VALUES (6, 3, 4, 4, '2026-01-04 10:00:00', 1, 2, 'C200 event')");
        exec("UPDATE CUSTOMERS SET CUST_OWNER_C=103 WHERE CUST_ID=3");
        exec("UPDATE CUSTOMERS SET CUST_OWNER_C=107 WHERE CUST_ID=5");
        exec("UPDATE CUSTOMERS SET CUST_OWNER_C=102 WHERE CUST_ID=2");
        exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_FIRSTNAME, CON_LASTNAME) VALUES (103, 2, 'Carla', "
             "'Zorn')");
    }
    std::string newContact(const std::string& key, const std::string& last)
    {
        Reply r = call(key, "POST", "/contacts", json{{"type", "person"}, {"firstName", "Nina"}, {"lastName", last}, {"countryCode", "DE"}});
        EXPECT_EQ(r.status, 201) << r.body;
        return r.doc["data"].value("id", "");
    }
    std::vector<std::string> cids(const Reply& r)
    {
        std::vector<std::string> out;
        for (const auto& c : r.doc["data"])
            out.push_back(c.value("id", ""));
        return out;
    }
};

// A customer's contact is one the caller may see: an id that is no id, a
// reseller's contact, or one of the caller's own that is gone, is refused
// alike (not found) and nothing is stored.
TEST_P(RestCustomers, ACustomerWithAContactTheCallerCannotSeeIsRefused)
{
    const std::string mine = newContact(kAdminKey, "Mine");
    const std::string gone = newContact(kAdminKey, "Gone");
    ASSERT_EQ(call(kAdminKey, "DELETE", "/contacts/" + gone).status, 200);
    const struct {
        const char* what;
        std::string contact;
    } cases[] = {
        {"not an id", "notanid"},
        {"a number, not an id", "103"},
        {"a reseller's contact", newContact(kResellerKey, "Other")},
        {"a contact that is gone", gone},
    };
    const auto before = count("SELECT COUNT(*) FROM CUSTOMERS");
    int n = 900;
    for (const auto& c : cases) {
        const std::string login = "c" + std::to_string(++n);
        Reply made = call(kAdminKey, "POST", "/customers",
            json{{"id", "C" + std::to_string(n)}, {"contact", c.contact},
                {"user", {{"login", login}, {"password", "Secret123x"}, {"contact", c.contact}}}});
        EXPECT_EQ(made.status, 404) << c.what << ": " << made.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS"), before) << c.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM USERS WHERE U_LOGIN='" + login + "'"), 0u) << c.what;
        // The same for the main user's contact beside a good one.
        made = call(kAdminKey, "POST", "/customers",
            json{{"id", "C" + std::to_string(n)}, {"contact", mine},
                {"user", {{"login", login}, {"password", "Secret123x"}, {"contact", c.contact}}}});
        EXPECT_EQ(made.status, 404) << c.what << ": " << made.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS"), before) << c.what;
    }
}

TEST_P(RestCustomers, CustomersAreCreatedListedReadChangedAndDeleted)
{
    const std::string contact = newContact(kAdminKey, "Nord");
    Reply made = call(kAdminKey, "POST", "/customers",
                      json{{"id", "C900"}, {"contact", contact},
                           {"user", {{"login", "c900"}, {"password", "Secret123x"}, {"contact", contact}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/customers/C900");
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    EXPECT_EQ(text("SELECT CUST_OWNER FROM CUSTOMERS WHERE CUST_CID='C900'"), "1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM USERS WHERE U_LOGIN='c900'"), 1u);

    Reply list = get(kAdminKey, "/customers?show=users");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 3u);
    // By number: the fixture's customers have no numeric form, C900 has.
    EXPECT_EQ(cids(list), (std::vector<std::string>{"C400", "R100", "C900"}));
    expectNoCredential(list);
    EXPECT_EQ(list.body.find("Secret123x"), std::string::npos);
    for (const auto& c : list.doc["data"])
        if (c.contains("contact")) {
            EXPECT_TRUE(c["contact"]["id"].is_string()) << c.dump();
        }
    EXPECT_EQ(cids(get(kAdminKey, "/customers?sort=id,desc")), (std::vector<std::string>{"C900", "R100", "C400"}));
    EXPECT_EQ(cids(get(kAdminKey, "/customers?search=Nord")), (std::vector<std::string>{"C900"}));
    // A user's login is searched only with the flag "users".
    EXPECT_EQ(get(kAdminKey, "/customers?search=c900").doc["count"], 1u);
    EXPECT_EQ(get(kAdminKey, "/customers?search=resellerstaff").doc["count"], 0u);
    EXPECT_EQ(cids(get(kAdminKey, "/customers?show=users&search=resellerstaff")), (std::vector<std::string>{"R100"}));
    // "new" only as the whole value; among other flags the list refuses it.
    EXPECT_EQ(get(kAdminKey, "/customers?show=new,users").detail(), "Unrecognized show flag: new");

    Reply one = get(kAdminKey, "/customers/C900");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"]["id"], "C900");
    EXPECT_EQ(one.doc["data"]["contact"]["id"], contact);
    ASSERT_EQ(one.doc["data"]["users"].size(), 1u);
    EXPECT_EQ(one.doc["data"]["users"][0]["login"], "c900");
    EXPECT_FALSE(one.doc["data"]["users"][0].contains("password"));
    expectNoCredential(one);
    EXPECT_EQ(one.body.find(text("SELECT U_PASSWORD FROM USERS WHERE U_LOGIN='c900'").substr(0, 30)),
              std::string::npos);

    EXPECT_EQ(call(kAdminKey, "PATCH", "/customers/C900", json::object()).status, 204);
    Reply status = call(kAdminKey, "PATCH", "/customers/C900", json{{"status", "locked"}});
    EXPECT_EQ(status.status / 100, 2) << status.body;

    // A customer two levels down is not the provider's to see.
    EXPECT_EQ(get(kAdminKey, "/customers/C200").status, 404);
    EXPECT_EQ(get(kResellerKey, "/customers/C200").status, 200);
    // A reseller with customers of its own stays, and so does a customer
    // with a contract; the answer says why.
    grant(1, Rights::HOSTING_CONTRACT);
    grant(1, Rights::HOSTING_RESELLING);
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/C400/accounts", json{{"name", "c400web"}}).status, 201);
    const struct {
        std::string cid, reason;
    } kept[] = {
        {"R100", "Customer can't be deleted, reseller customers still exist"},
        {"C400", "Customer can't be deleted, accounts still exist"},
    };
    for (const auto& k : kept) {
        Reply refused = call(kAdminKey, "DELETE", "/customers/" + k.cid);
        EXPECT_EQ(refused.status, 409) << refused.body;
        EXPECT_EQ(refused.detail(), k.reason) << refused.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CID='" + k.cid + "'"), 1u);
    }

    Reply gone = call(kAdminKey, "DELETE", "/customers/C900");
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CID='C900'"), 0u);
}

TEST_P(RestCustomers, RightsAndScopeOfTheCustomerRoutes)
{
    struct Case {
        std::string key, method, path;
        int status;
    } cases[] = {
        {kC200Key, "GET", "/customers", 401},
        {kC200Key, "GET", "/customers/C200", 401},
        {kStaffKey, "GET", "/customers", 401},
        {kReadOnlyKey, "DELETE", "/customers/C200", 401},
        {kResellerKey, "GET", "/customers/C400", 404},
        {kResellerKey, "DELETE", "/customers/C400", 404},
        {kResellerKey, "GET", "/customers/C200/log", 200},
        {kAdminKey, "GET", "/customers/C200/log/show", 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.key, c.method, c.path).status, c.status) << c.key << " " << c.method << " " << c.path;
    // A direct sub-customer's log for the reseller; nothing two levels down
    // for the provider.
    Reply log = get(kResellerKey, "/customers/C200/log");
    ASSERT_EQ(log.doc["count"], 1u);
    EXPECT_EQ(log.doc["data"][0]["customer"], "C200");
    EXPECT_EQ(log.body, get(kResellerKey, "/customers/C200/log/show").body);
    EXPECT_EQ(get(kAdminKey, "/customers/C200/log").doc["count"], 0u);
    EXPECT_EQ(get(kResellerKey, "/customers" + q({{"search", "' OR 1=1 --"}})).doc["count"], 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS"), 5u);
}

TEST_P(RestCustomers, AdministratorChangesAUserOfASubCustomer)
{
    const std::string hashBefore = text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4");
    const uint64_t logBefore = count("SELECT COUNT(*) FROM LOG");
    struct Case {
        std::string key, path;
        json body;
        int status;
        json errors; // expected "detail" for 400
    } refused[] = {
        {kResellerKey, "/customers/C200/users/c200", json::object(), 400, "At least one value needs to be modified"},
        // The address check comes before the user is looked up.
        {kResellerKey, "/customers/C200/users/nosuch", json{{"resetEmail", "not an address"}}, 400,
         json{{"resetEmail", "Invalid input"}}},
        {kResellerKey, "/customers/C200/users/c200", json{{"customerEmail", "a@b"}}, 400,
         json{{"customerEmail", "Invalid input"}}},
        // A temporary password to mail, but none given: nothing is saved.
        {kResellerKey, "/customers/C200/users/c200", json{{"customerEmail", "boss@example.org"}}, 400,
         json{{"password", "Missing input"}}},
        {kResellerKey, "/customers/C200/users/nosuch", json{{"activityAlert", true}}, 404,
         "Object not found or not authorised for it"},
        // Two levels below the provider.
        {kAdminKey, "/customers/C200/users/c200", json{{"activityAlert", true}}, 404,
         "Object not found or not authorised for it"},
        {kC200Key, "/customers/C200/users/c200", json{{"activityAlert", true}}, 401,
         "Not authorised for this operation"},
    };
    for (const auto& c : refused) {
        Reply r = call(c.key, "PATCH", c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " " << r.body;
        if (c.errors.is_string()) {
            EXPECT_EQ(r.detail(), c.errors.get<std::string>()) << c.body.dump();
        } else {
            EXPECT_EQ(r.doc["detail"], c.errors) << c.body.dump();
        }
    }
    EXPECT_EQ(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4"), hashBefore);
    EXPECT_EQ(text("SELECT U_PWEXPIRE FROM USERS WHERE U_ID=4"), "");
    // Nothing of the refused changes reached the event log either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG"), logBefore);

    // A deleted user of the customer is not found.
    exec("UPDATE USERS SET U_DELETED=1 WHERE U_ID=5");
    EXPECT_EQ(call(kResellerKey, "PATCH", "/customers/C200/users/c200staff", json{{"activityAlert", true}}).status,
              404);

    // A password set without a mail is stored hashed, never in the clear.
    Reply set = call(kResellerKey, "PATCH", "/customers/C200/users/c200", json{{"password", "Tempor4ry!pw"}});
    EXPECT_EQ(set.status, 204) << set.body;
    const std::string hashAfter = text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4");
    EXPECT_NE(hashAfter, hashBefore);
    EXPECT_EQ(hashAfter.find("Tempor4ry!pw"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_DATA LIKE '%Tempor4ry%' OR LOG_MESSAGE LIKE '%Tempor4ry%'"), 0u);
}

TEST_P(RestCustomers, TheNewCustomerFormProposesTheNextFreeNumber)
{
    exec("UPDATE RESELLERS SET RES_CUSTIDSTART=1000, RES_CUSTIDINCREMENT=5, RES_CUSTIDRANDOM=0 WHERE RES_CUSTOMERID=1");
    // Taken anywhere in the panel counts, whoever owns it.
    exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES (9, "
         "'1000', 2, 40, 41, 3)");
    Reply form = get(kAdminKey, "/customers?show=new");
    ASSERT_EQ(form.status, 200) << form.body;
    EXPECT_EQ(form.doc, (json{{"success", true}, {"data", {{"cid", "1005"}}}}));
    // A proposal only: nothing reserved.
    EXPECT_EQ(text("SELECT RES_CUSTIDSTART FROM RESELLERS WHERE RES_CUSTOMERID=1"), "1000");
    EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS"), 6u);
    // The proposal is one the customer save takes.
    const std::string contact = newContact(kAdminKey, "Neu");
    Reply made = call(kAdminKey, "POST", "/customers",
                      json{{"id", form.doc["data"]["cid"]}, {"contact", contact},
                           {"user", {{"login", "c1005"}, {"password", "Secret123x"}, {"contact", contact}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(get(kAdminKey, "/customers?show=new").doc["data"]["cid"], "1010");

    // A reseller without settings of its own starts at 0.
    EXPECT_EQ(get(kResellerKey, "/customers?show=new").doc["data"], (json{{"cid", "0"}}));
    // The create right, not the read right.
    EXPECT_EQ(get(kResellerReadKey, "/customers?show=new").status, 401);
    EXPECT_EQ(get(kResellerReadKey, "/customers").status, 200);
    EXPECT_EQ(get(kC200Key, "/customers?show=new").status, 401);
}

// A reset link, and a temporary password set in the same request, go to the
// address the administrator names; the reset link applies nothing else of
// the body, the temporary password must be changed at the next login.
TEST_P(RestCustomers, ResetLinkAndTemporaryPasswordGoToTheGivenAddress)
{
    RealService svc;
    MailOutbox outbox(svc);
    exec("UPDATE CONTACTS SET CON_EMAIL='carla@example.org' WHERE CON_ID=103");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER, RES_MAILSENDERNAME) VALUES (2, "
         "'panel@reseller.example', 'Reseller Panel')");
    const std::string hashBefore = text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4");
    const size_t tokensBefore = count("SELECT COUNT(*) FROM PWRECOVER WHERE PW_USERID=4");

    Reply reset = call(kResellerKey, "PATCH", "/customers/C200/users/c200",
                       json{{"resetEmail", "boss@example.org"}, {"password", "Ign0red!pw"}, {"language", "de"}});
    ASSERT_EQ(reset.status, 204) << reset.body;
    EXPECT_EQ(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4"), hashBefore);
    EXPECT_NE(text("SELECT U_LANGUAGE FROM USERS WHERE U_ID=4"), "de");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWRECOVER WHERE PW_USERID=4"), tokensBefore + 1);
    std::vector<std::string> queued = outbox.queued();
    ASSERT_EQ(queued.size(), 1u);
    std::string shown = outbox.show(queued[0]);
    EXPECT_NE(shown.find("recipient: boss@example.org"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("carla@example.org"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/login/reset?code="), std::string::npos) << shown;

    Reply temporary = call(kResellerKey, "PATCH", "/customers/C200/users/c200",
                           json{{"customerEmail", "boss@example.org"}, {"password", "Tempor4ry!pw"}});
    ASSERT_EQ(temporary.status, 204) << temporary.body;
    EXPECT_NE(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4"), hashBefore);
    EXPECT_FALSE(text("SELECT U_PWEXPIRE FROM USERS WHERE U_ID=4").empty());
    queued = outbox.queued();
    ASSERT_EQ(queued.size(), 2u);
    bool found = false;
    for (const std::string& file : queued) {
        shown = outbox.show(file);
        if (shown.find("Tempor4ry!pw") == std::string::npos)
            continue;
        found = true;
        EXPECT_NE(shown.find("recipient: boss@example.org"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("carla@example.org"), std::string::npos) << shown;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_DATA LIKE '%Tempor4ry%' OR LOG_MESSAGE LIKE '%Tempor4ry%'"), 0u);
}

// A reset link's code is stored as a password hash, made before the request
// takes the database: made with the writer held it stopped every other
// write for as long (and the mail has no sender here, so the hash is all
// the slow work there is).
TEST_P(RestCustomers, AResetCodeIsHashedWithoutHoldingTheDatabase)
{
    const size_t before = count("SELECT COUNT(*) FROM PWRECOVER WHERE PW_USERID=4");
    std::vector<std::vector<Call>> makers(parallelMakers());
    for (auto& calls : makers)
        for (int k = 0; k < 3; ++k)
            calls.push_back({kResellerKey, "PATCH", "/customers/C200/users/c200", json{{"resetEmail", "boss@example.org"}}});
    const auto calls = writesBeside(makers);
    for (const auto& c : calls)
        EXPECT_EQ(c.reply.status, 204) << c.reply.body;
    expectWritesThrough(calls, "the codes' hashes");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWRECOVER WHERE PW_USERID=4"), before + calls.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM PWRECOVER WHERE PW_CODE LIKE '{PBKDF2}%'"), before + calls.size());
}

// A reset link and a temporary password leave through the sendmail program
// once the request has given its connection back: with a child that took as
// long as the mail system wanted, three such requests held all the pool's
// connections and every other write waited for them.
TEST_P(RestCustomers, ResetMailIsSentWithoutHoldingTheDatabase)
{
    RealService svc;
    MailOutbox outbox(svc);
    // A mail system that takes its time: Postfix's sendmail hands each mail
    // to the postdrop of its command directory, here one that waits first.
    const std::string slow = svc.path("/slowbin");
    std::filesystem::create_directories(slow);
    std::ofstream(slow + "/postdrop") << "#!/bin/sh\nsleep 0.3\nexec /usr/sbin/postdrop \"$@\"\n";
    std::filesystem::permissions(slow + "/postdrop", std::filesystem::perms::owner_all);
    std::ofstream(svc.path("/etc/postfix/main.cf"), std::ios::app) << "command_directory = " << slow << "\n";
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER, RES_MAILSENDERNAME) VALUES (2, "
         "'panel@reseller.example', 'Reseller Panel')");
    std::vector<std::vector<Call>> makers(3);
    for (auto& calls : makers)
        for (int k = 0; k < 3; ++k)
            calls.push_back({kResellerKey, "PATCH", "/customers/C200/users/c200",
                             k == 1 ? json{{"customerEmail", "boss@example.org"}, {"password", "Tempor4ry!pw"}}
                                    : json{{"resetEmail", "boss@example.org"}}});
    const auto calls = writesBeside(makers);
    for (const auto& c : calls)
        EXPECT_EQ(c.reply.status, 204) << c.reply.body;
    expectWritesThrough(calls, "the reset mails' sending");
    // Each mail went out, after the connection was given back.
    EXPECT_EQ(outbox.queued().size(), calls.size());
}

TEST_P(RestCustomers, TheLoginInformationIsPreparedWithoutThePasswordAndSentOnlyToTheStoredAddress)
{
    exec("UPDATE CONTACTS SET CON_EMAIL='carla@example.org', CON_TITLE='Dr.' WHERE CON_ID=103");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER, RES_MAILSENDERNAME, RES_SMTP_PASSWORD) VALUES (2, "
         "'panel@reseller.example', 'Reseller Panel', 'smtp-secret')");
    const std::string initial = "Init1al!pw";
    const std::string stored = Crypt::encrypt(initial);
    exec("UPDATE USERS SET U_INITPW='" + stored + "' WHERE U_ID=4");
    grant(2, Rights::HOSTING_RESELLING);
    for (const char* name : {"c200web", "c200shop"})
        ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", name}}).status, 201);
    for (const char* name : {"c200web", "c200shop"})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) SELECT 3, 2, 0, 1, HC_ID, 0 FROM HOSTINGCONTRACTS WHERE HC_NAME='" +
             std::string(name) + "'");
    for (const char* domain : {"two.example", "one.example"})
        exec("INSERT INTO DOMAINS (D_NAME, D_CONTRACTID) SELECT '" + std::string(domain) +
             "', HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='c200web'");

    Reply mail = get(kResellerKey, "/customers/C200/users/c200/logininfo");
    ASSERT_EQ(mail.status, 200) << mail.body;
    const json& data = mail.doc["data"];
    EXPECT_EQ(data["senderAddress"], "panel@reseller.example");
    EXPECT_EQ(data["senderName"], "Reseller Panel");
    EXPECT_EQ(data["recipient"], "carla@example.org");
    EXPECT_EQ(data["subject"], "Your access data");
    const std::string message = data.value("message", "");
    EXPECT_NE(message.find("Hello Dr. Carla Zorn,"), std::string::npos) << message;
    EXPECT_NE(message.find("at **http://test:"), std::string::npos) << message;
    EXPECT_NE(message.find("/quintovale**."), std::string::npos) << message;
    EXPECT_NE(message.find("Customer number - C200"), std::string::npos) << message;
    EXPECT_NE(message.find("Login - **c200**"), std::string::npos) << message;
    // One block per contract in the order of their ids, each with its
    // domains one per line in name order (MariaDB returns the joined rows
    // in no order of their own).
    const size_t web = message.find("Subscription c200web");
    const size_t shop = message.find("Subscription c200shop");
    ASSERT_NE(web, std::string::npos) << message;
    ASSERT_NE(shop, std::string::npos) << message;
    EXPECT_LT(web, shop);
    EXPECT_NE(message.find("one.example\ntwo.example"), std::string::npos) << message;
    EXPECT_NE(message.find("(plan -, created 20"), std::string::npos) << message;
    EXPECT_EQ(message.find("###START:SUBSCRIPTION###"), std::string::npos) << message;
    // The stored initial password stays out of the answer: the placeholder
    // is filled only in the mail that is sent.
    EXPECT_NE(message.find("`###PASSWORD###`"), std::string::npos) << message;
    EXPECT_EQ(mail.body.find(initial), std::string::npos) << mail.body;
    EXPECT_EQ(mail.body.find(stored), std::string::npos) << mail.body;
    EXPECT_EQ(mail.body.find("smtp-secret"), std::string::npos) << mail.body;
    expectNoCredential(mail);
    EXPECT_EQ(get(kResellerReadKey, "/customers/C200/users/c200/logininfo").body, mail.body);

    // The reseller's own enabled text for the user's language; an
    // organisation is named by its company, the subject keeps its
    // placeholders, and a block without its end marker stays as written.
    exec("UPDATE USERS SET U_LANGUAGE='en' WHERE U_ID=4");
    exec("UPDATE CONTACTS SET CON_TYPE=1, CON_COMPANY='Zorn GmbH' WHERE CON_ID=103");
    exec("INSERT INTO CUSTMAILTEMPLATES (CMT_CUSTOMERID, CMT_TEMPLATEID, CMT_LANGUAGE, CMT_ENABLED, CMT_SUBJECT, "
         "CMT_MESSAGE) SELECT 2, MT_ID, 'en', 1, 'Hi ###LOGIN###', 'Dear ###NAME### ###START:SUBSCRIPTION### open' "
         "FROM MAILTEMPLATES WHERE MT_NAME='LOGININFORMATION'");
    Reply own = get(kResellerKey, "/customers/C200/users/c200/logininfo");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.doc["data"]["subject"], "Hi ###LOGIN###");
    EXPECT_EQ(own.doc["data"]["message"], "Dear Zorn GmbH ###START:SUBSCRIPTION### open");
    exec("UPDATE CUSTMAILTEMPLATES SET CMT_ENABLED=0");
    EXPECT_EQ(get(kResellerKey, "/customers/C200/users/c200/logininfo").doc["data"]["subject"], "Your access data");

    struct Case {
        std::string key, path;
        int status;
    } refused[] = {
        {kResellerKey, "/customers/C200/users/nosuch/logininfo", 404},
        // A user of another customer.
        {kResellerKey, "/customers/C200/users/c300user/logininfo", 404},
        {kResellerKey, "/customers/C400/users/c400/logininfo", 404},
        // Two levels down.
        {kAdminKey, "/customers/C200/users/c200/logininfo", 404},
        {kC200Key, "/customers/C200/users/c200/logininfo", 401},
    };
    for (const auto& c : refused)
        EXPECT_EQ(get(c.key, c.path).status, c.status) << c.key << " " << c.path;

    // Sending: the body is checked first, then the user the path names. The
    // mail leaves through the reseller's method, the sendmail program, into
    // a private Postfix queue; the mail template comes from a resource
    // archive of the test's own.
    RealService svc;
    MailOutbox outbox(svc);
    json edited = data;
    edited["message"] = message + "\nSee you soon.";
    // The stored addresses only: a changed recipient would take the initial
    // password to an address of the caller's choosing, a changed sender
    // would relay through the reseller's mail settings.
    json toAttacker = edited;
    toAttacker["recipient"] = "attacker@evil.example";
    json fromBank = edited;
    fromBank["senderAddress"] = "ceo@bank.example";
    fromBank["senderName"] = "Your Bank";
    struct SendCase {
        std::string key, path;
        json body;
        int status;
        json detail;
    } sends[] = {
        {kResellerKey, "/customers/C200/users/c200/logininfo", json{{"recipient", "not an address"}}, 400,
         json{{"recipient", "Invalid input"},
              {"senderAddress", "Missing input"},
              {"senderName", "Missing input"},
              {"subject", "Missing input"},
              {"message", "Missing input"}}},
        {kResellerKey, "/customers/C200/users/c300user/logininfo", edited, 404, nullptr},
        {kResellerReadKey, "/customers/C200/users/c200/logininfo", edited, 401, nullptr},
        {kResellerKey, "/customers/C200/users/c200/logininfo", toAttacker, 400,
         json{{"recipient", "Modification not allowed"}}},
        {kResellerKey, "/customers/C200/users/c200/logininfo", fromBank, 400,
         json{{"senderAddress", "Modification not allowed"}, {"senderName", "Modification not allowed"}}},
        {kResellerKey, "/customers/C200/users/c200/logininfo", edited, 200, nullptr},
    };
    for (const auto& c : sends) {
        Reply r = call(c.key, "POST", c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        if (!c.detail.is_null()) {
            EXPECT_EQ(r.doc["detail"], c.detail) << r.body;
        }
        EXPECT_EQ(r.body.find(initial), std::string::npos) << r.body;
    }
    // One mail, to the customer's stored address, with the password filled
    // in only there.
    const std::vector<std::string> queued = outbox.queued();
    ASSERT_EQ(queued.size(), 1u);
    const std::string shown = outbox.show(queued[0]);
    EXPECT_NE(shown.find("recipient: carla@example.org"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("attacker@evil.example"), std::string::npos) << shown;
    EXPECT_NE(shown.find("sender: panel@reseller.example"), std::string::npos) << shown;
    EXPECT_NE(shown.find(initial), std::string::npos) << shown;
    EXPECT_NE(shown.find("See you soon."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("###PASSWORD###"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("smtp-secret"), std::string::npos) << shown;
}

// The customer tree as stored: every left and right number 1..2n once,
// each customer's smallest enclosing interval its owner's, its level one
// below its owner's. Empty when it holds, else what is wrong.
std::string customerTreeFaults(DB::Connection& c)
{
    std::vector<resttest::NestedRow> rows;
    auto s = c.prepare("SELECT CUST_ID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL FROM CUSTOMERS");
    s->execute();
    while (DB::Row* r = s->fetchRow())
        rows.push_back({r->uint64("CUST_ID"), r->uint64("CUST_OWNER"), r->uint64("CUST_IDLEFT"),
            r->uint64("CUST_IDRIGHT"), r->uint64("CUST_IDLEVEL")});
    return resttest::nestedSetFaults(rows);
}

// Creations and removals sent at once by the provider and a reseller, round
// after round: every one is carried out (a conflict of the database is run
// again, never answered 500), and the tree holds after each wave, so that
// every customer made can be removed again.
TEST_P(RestCustomers, CustomersMadeAndRemovedAtOnceKeepTheTree)
{
    constexpr int kRounds = 3, kEach = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A customer's removal takes its contact along once nothing else
        // refers to it: each wave has contacts of its own.
        const std::string adminContact = newContact(kAdminKey, "Welle");
        const std::string resellerContact = newContact(kResellerKey, "Welle");
        std::vector<Call> made, removed;
        for (int i = 0; i < 2 * kEach; ++i) {
            const bool byReseller = i % 2 == 1;
            const std::string number = "W" + std::to_string(round) + std::to_string(10 + i);
            const std::string& contact = byReseller ? resellerContact : adminContact;
            std::string login = number;
            StringUtil::toLower(login);
            made.push_back({byReseller ? kResellerKey : kAdminKey, "POST", "/customers",
                            json{{"id", number},
                                 {"contact", contact},
                                 {"user", {{"login", login}, {"password", "Secret123x"}, {"contact", contact}}}}});
            removed.push_back({byReseller ? kResellerKey : kAdminKey, "DELETE", "/customers/" + number, std::nullopt});
        }
        for (const Reply& r : callAtOnce(made))
            EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(customerTreeFaults(*conn), "");
        EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CID LIKE 'W%'"), uint64_t(2 * kEach));
        for (const Reply& r : callAtOnce(removed))
            EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(customerTreeFaults(*conn), "");
        EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CID LIKE 'W%'"), 0u);
    }
}

QV_SESSION_BACKENDS(RestCustomers);
