// Customers in the nested-set tree: creation with the main user below the
// acting customer, scoped loading, change, removal, and input of every wrong
// shape; on SQLite and on MariaDB.

#include "CustomerFixture.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Users/User.h"

#include "libtessel/DB/DBException.h"

#include <functional>
#include <set>

using nlohmann::json;
using Objects::Contact;
using Objects::Customer;

namespace {

// Adds nothing to the fixture. Googletest names a suite after its class, and a type of its own
// gives these tests their own suite and their own list of backends.
class CustomerTree : public CustomerTreeDb {};


// Follows one branch of the tree from creation to removal. The steps depend on each other: the
// bounds, the event counts and the order of the removals rest on what was done before.
TEST_P(CustomerTree, ThreeLevelsProviderResellerCustomer)
{
    const uint64_t reseller = newCustomer(admin, "R-100", "reseller");
    // The helper returns the customer's id, so the main user has to be found by its login before a
    // session can act for it.
    const uint64_t resellerUser = number("SELECT U_ID FROM USERS WHERE U_LOGIN='reseller'");
    TestCaller resellerSession(static_cast<uint32_t>(reseller), static_cast<uint32_t>(resellerUser), "en", {{1, 6}});
    // Created by the reseller's session, which is what places it below the reseller and not below
    // the provider.
    const uint64_t customer = newCustomer(resellerSession, "K-0042x7", "endcustomer");

    // Bounds: provider 1..6, reseller 2..5 at level 2, customer 3..4 at 3.
    auto row = [&](uint64_t id) {
        // Gives left bound, right bound and level as one text, such as "2-5-2", so that one
        // comparison checks the whole position.
        return std::to_string(number("SELECT CUST_IDLEFT FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id))) + "-" +
               std::to_string(number("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id))) + "-" +
               std::to_string(number("SELECT CUST_IDLEVEL FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id)));
    };
    // A node has (right - left - 1) / 2 descendants: 1-6 gives two, 2-5 gives one, 3-4 none.
    // Adding the customer moved the right bounds of both ancestors by two, the provider's from 4
    // to 6 and the reseller's from 3 to 5.
    EXPECT_EQ(row(1), "1-6-1");
    EXPECT_EQ(row(reseller), "2-5-2");
    EXPECT_EQ(row(customer), "3-4-3");
    EXPECT_EQ(number("SELECT CUST_OWNER FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer)), reseller);
    // The numeric form is the first run of digits without its zeros: "K-0042x7" gives 42, and the
    // 7 behind the "x" is ignored.
    EXPECT_EQ(number("SELECT CUST_CID_INT FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer)), 42u);
    EXPECT_EQ(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer)).size(), 8u);
    // Owner and administrative contact are the same; the main user holds
    // the main-user right and belongs to the new customer.
    EXPECT_EQ(number("SELECT CUST_OWNER_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer)),
              number("SELECT CUST_ADMIN_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer)));
    // Counts over the join, so a missing right, a right stored twice or a user under another
    // customer would all fail.
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERS, USERPERMISSIONS WHERE U_LOGIN='endcustomer' AND UP_USERID=U_ID AND "
                     "UP_MODULEID=0 AND UP_PERMISSIONID=0 AND U_CUSTOMERID=" +
                     std::to_string(customer)),
              1u);
    // Events of the acting sessions.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=14 AND LOG_CUSTOMERID=" + std::to_string(reseller)),
              1u);

    // Each session sees its direct sub-customers only.
    struct Case {
        UserInfo* session;
        uint64_t id;
        bool visible;
    };
    TestCaller customerSession(static_cast<uint32_t>(customer), 0, "en");
    // The owner must match exactly: the provider does not see its grandchild, and no session sees
    // itself or its parent.
    for (const Case& c : std::initializer_list<Case>{{&admin, reseller, true},
                                                     {&admin, customer, false},
                                                     {&admin, 1, false},
                                                     {&resellerSession, customer, true},
                                                     {&resellerSession, reseller, false},
                                                     {&customerSession, reseller, false}}) {
        SCOPED_TRACE(std::to_string(c.session->getCustomerId()) + " -> " + std::to_string(c.id));
        if (c.visible)
            EXPECT_EQ(Customer(*conn, *c.session, static_cast<unsigned long>(c.id)).getId(), c.id);
        else
            EXPECT_THROW(Customer(*conn, *c.session, static_cast<unsigned long>(c.id)),
                         basic_Object::NotFoundException);
    }
    // The same customer number is found or not depending on the session, because numbers are
    // looked up among the session's own sub-customers.
    EXPECT_EQ(Customer(*conn, resellerSession, std::string("K-0042x7")).getId(), customer);
    EXPECT_THROW(Customer(*conn, admin, std::string("K-0042x7")), basic_Object::NotFoundException);
    // Unscoped: anywhere.
    EXPECT_EQ(Customer(*conn, customer, "en").getId(), customer);
    EXPECT_EQ(Customer(*conn, 1, "en").getId(), 1u);

    // JSON of a loaded customer: owner contact as object, users, accounts.
    json j = Customer(*conn, resellerSession, static_cast<unsigned long>(customer));
    // The JSON "id" is the customer number, not the CUST_ID that the other checks use.
    EXPECT_EQ(j["id"], "K-0042x7");
    EXPECT_EQ(j["status"], "active");
    EXPECT_EQ(j["contact"]["lastName"], "endcustomer");
    // Stops the test when the list is empty, since the next line indexes its first entry.
    ASSERT_EQ(j["users"].size(), 1u);
    EXPECT_EQ(j["users"][0]["login"], "endcustomer");
    EXPECT_EQ(j["accounts"], (json{{"count", 0}, {"hasMail", false}, {"hasWebspace", false}}));

    // The reseller cannot go while it has a sub-customer.
    Customer resellerObj(*conn, admin, static_cast<unsigned long>(reseller));
    // The message is checked because the same exception type also reports remaining accounts.
    try {
        resellerObj.remove(*conn, admin);
        ADD_FAILURE() << "removed a reseller with a customer";
    } catch (const basic_Object::ObjectExistsException& e) {
        EXPECT_STREQ(e.what(), "Customer can't be deleted, reseller customers still exist");
    }

    // The customer goes with its users and its (now unused) owner contact;
    // the tree closes the gap.
    const uint64_t contact = number("SELECT CUST_OWNER_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer));
    // A second user with the same contact and an account row give the removal more to clear. The
    // contact counts as unused only once the users and the customer that refer to it are gone.
    addUser(customer, "helper", contact);
    exec("INSERT INTO ACMEACCOUNTS (AA_CUSTOMERID) VALUES (" + std::to_string(customer) + ")");
    Customer(*conn, resellerSession, static_cast<unsigned long>(customer)).remove(*conn, resellerSession);
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer)), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERS WHERE U_CUSTOMERID=" + std::to_string(customer)), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM ACMEACCOUNTS"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM CONTACTS WHERE CON_ID=" + std::to_string(contact)), 0u);
    // Removing a leaf takes back the two numbers it used: the provider shrinks from 6 to 4 and the
    // reseller from 5 to 3.
    EXPECT_EQ(row(1), "1-4-1");
    EXPECT_EQ(row(reseller), "2-3-2");
    // The refused removal of the reseller left no event; this one belongs to the customer.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=9"), 1u);
    // Now a leaf, the reseller goes too.
    Customer(*conn, admin, static_cast<unsigned long>(reseller)).remove(*conn, admin);
    EXPECT_EQ(row(1), "1-2-1");
}

// The constructor checks the shape of the input and does not ask the database. A contact of 0
// therefore passes here, and a missing user is not reported either; both are left to the save.
TEST_P(CustomerTree, NewCustomerInputOfEveryWrongShape)
{
    const uint64_t contact = newContact(admin, "Owner");
    const json user = {{"login", "main1"}, {"password", "Secret123"}, {"contact", contact}};
    const std::string fifty(50, 'x');
    struct Case {
        const char* what;
        json input;
        // Whole objects are compared, so an additional error fails a case just as a missing one
        // does.
        json errors; // null: accepted
    };
    // Errors of the main user are nested below "user" with their own field names, while a user
    // that is no object gets one plain message. The status must match exactly: a capital letter or
    // a trailing space is refused.
    const std::vector<Case> cases = {
        {"empty", json::object(), {{"id", "Missing input"}, {"contact", "Missing input"}}},
        {"50 characters", {{"id", fifty}, {"contact", contact}, {"user", user}}, nullptr},
        {"51 characters", {{"id", fifty + "y"}, {"contact", contact}}, {{"id", "Invalid input"}}},
        {"empty number", {{"id", ""}, {"contact", contact}}, {{"id", "Invalid input"}}},
        {"tab in number", {{"id", "a\tb"}, {"contact", contact}}, {{"id", "Invalid input"}}},
        {"number as number", {{"id", 7}, {"contact", contact}}, {{"id", "Invalid input"}}},
        {"contact as string", {{"id", "A"}, {"contact", "5"}}, {{"contact", "Invalid input"}}},
        {"negative contact", {{"id", "A"}, {"contact", -1}}, {{"contact", "Invalid input"}}},
        {"contact object", {{"id", "A"}, {"contact", json::object()}}, {{"contact", "Invalid input"}}},
        {"contact null", {{"id", "A"}, {"contact", nullptr}}, {{"contact", "Invalid input"}}},
        {"status case", {{"id", "A"}, {"contact", 0}, {"status", "Active"}}, {{"status", "Invalid input"}}},
        {"status extra", {{"id", "A"}, {"contact", 0}, {"status", "locked "}}, {{"status", "Invalid input"}}},
        {"user not object", {{"id", "A"}, {"contact", 0}, {"user", "main1"}}, {{"user", "Invalid input"}}},
        {"user empty",
         {{"id", "A"}, {"contact", 0}, {"user", json::object()}},
         {{"user", {{"login", "Missing input"}, {"password", "Missing input"}, {"contact", "Missing input"}}}}},
        {"unknown key", {{"id", "A"}, {"contact", 0}, {"owner", 1}}, {{"owner", "Unexpected input"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json got = errorsOf([&] { Customer x(c.input, "en"); });
        if (c.errors.is_null())
            EXPECT_EQ(got, "<no error>");
        else
            EXPECT_EQ(got, c.errors);
    }
    // Nothing of it reached the table.
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS"), 1u);
}

TEST_P(CustomerTree, SaveRefusalsWriteNothing)
{
    const uint64_t contact = newContact(admin, "Owner");
    newCustomer(admin, "ABC", "first");
    const uint64_t before = number("SELECT COUNT(*) FROM CUSTOMERS");
    // An insert widens the provider's range before or along with writing the row. Comparing the
    // bound as well as the count also reveals a gap left in the tree without a customer in it.
    const std::string adminBounds = std::to_string(number("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=1"));

    // Number used by another customer of the same owner.
    EXPECT_EQ(errorsOf([&] {
                  Customer c(json{{"id", "ABC"}, {"contact", contact}, {"user", {{"login", "second"}, {"password", "Secret123"}, {"contact", contact}}}},
                             "en");
                  c.save(*conn, admin);
              }),
              (json{{"id", "Customer ID already in use"}}));
    // No main user.
    EXPECT_EQ(errorsOf([&] {
                  // Construction succeeds without a user; the requirement is enforced by save().
                  Customer c(json{{"id", "NOUSER"}, {"contact", contact}}, "en");
                  c.save(*conn, admin);
              }),
              (json{{"user", "Missing input"}}));
    // A contact the session may not see.
    TestCaller stranger(99, 0, "en");
    EXPECT_THROW(
        {
            Customer c(json{{"id", "X"}, {"contact", contact}, {"user", {{"login", "x1"}, {"password", "Secret123"}, {"contact", contact}}}},
                       "en");
            c.save(*conn, stranger);
        },
        basic_Object::NotFoundException);
    // No transaction was opened by the test for these refusals, so the unchanged count and bound
    // are the doing of save() itself.
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS"), before);
    EXPECT_EQ(std::to_string(number("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=1")), adminBounds);

    // A main user whose login exists: the customer row was written inside
    // the caller's transaction, which the caller then rolls back.
    conn->begin();
    EXPECT_EQ(errorsOf([&] {
                  Customer c(json{{"id", "DUP"}, {"contact", contact}, {"user", {{"login", "first"}, {"password", "Secret123"}, {"contact", contact}}}},
                             "en");
                  c.save(*conn, admin);
              }),
              (json{{"user", {{"login", "Name already in use"}}}}));
    // Must come before the checks below, which would otherwise still see the half-made customer on
    // this connection.
    conn->rollback();
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS"), before);
    EXPECT_EQ(std::to_string(number("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=1")), adminBounds);
}

// The cases share one reseller row, so each counter builds on the one before and their order
// matters.
TEST_P(CustomerTree, CustomerNumbersAndTheResellersCounter)
{
    struct Case {
        const char* cid;
        const char* stored; // CUST_CID_INT
        const char* counter; // RES_CUSTIDSTART afterwards (increment 1)
    };
    int n = 0;
    // "K-0042x7" stores 42 and sets the counter to 43. "ABC" has no digits: NULL is stored and the
    // counter stays. "007" sets it to 8, so it can also go down. "Z99999999999" is too large for
    // 32 bits and is treated like a number without digits, while 4294967295 is the largest that
    // still fits.
    for (const Case& c : std::initializer_list<Case>{{"K-0042x7", "42", "43"},
                                                     {"ABC", "<null>", "43"},
                                                     {"007", "7", "8"},
                                                     {"Z99999999999", "<null>", "8"},
                                                     {"4294967295", "4294967295", "8"}}) {
        SCOPED_TRACE(c.cid);
        // Logins must be unique, hence a counted name for each case.
        newCustomer(admin, c.cid, "user" + std::to_string(++n));
        EXPECT_EQ(text(std::string("SELECT CUST_CID_INT FROM CUSTOMERS WHERE CUST_CID='") + c.cid + "'"), c.stored);
        // The successor of the largest 32-bit number does not fit into 32 bits, so the counter is
        // not compared for that case.
        if (std::string(c.cid) != "4294967295") {
            EXPECT_EQ(text("SELECT RES_CUSTIDSTART FROM RESELLERS WHERE RES_CUSTOMERID=1"), c.counter);
        }
    }
}

TEST_P(CustomerTree, EditChangesOnlyWhatItNames)
{
    const uint64_t id = newCustomer(admin, "E-1", "edited");
    const uint64_t other = newContact(admin, "Other");
    // A value that no number in this test leads to. Had the save below derived the counter from
    // "E-1" again, it would be 2 and not 500.
    exec("UPDATE RESELLERS SET RES_CUSTIDSTART=500 WHERE RES_CUSTOMERID=1");

    Customer c(*conn, admin, static_cast<unsigned long>(id));
    // The main user can be given at creation only; an edit that names it is refused even if the
    // rest would be valid.
    EXPECT_EQ(errorsOf([&] { c.edit(json{{"user", {{"login", "x"}}}}); }),
              (json{{"user", "Modification not allowed"}}));
    // A new object, so that nothing of the refused edit can mix with this one.
    Customer c2(*conn, admin, static_cast<unsigned long>(id));
    c2.edit(json{{"status", "locked"}});
    c2.save(*conn, admin);
    EXPECT_EQ(text("SELECT CUST_LOCKED FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id)), "1");
    EXPECT_EQ(text("SELECT CUST_CID FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id)), "E-1");
    EXPECT_EQ(text("SELECT RES_CUSTIDSTART FROM RESELLERS WHERE RES_CUSTOMERID=1"), "500");

    // Own number again is no conflict; a new contact sets both columns.
    Customer c3(*conn, admin, static_cast<unsigned long>(id));
    // The search for a number in use has to leave out the customer itself, or saving an unchanged
    // number would always fail.
    c3.edit(json{{"id", "E-1"}, {"contact", other}});
    c3.save(*conn, admin);
    EXPECT_EQ(number("SELECT CUST_ADMIN_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id)), other);
    EXPECT_EQ(number("SELECT CUST_OWNER_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id)), other);
    // Status stays what was loaded.
    EXPECT_EQ(text("SELECT CUST_LOCKED FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id)), "1");
    // The object shows the new contact's data without being loaded again.
    EXPECT_EQ(static_cast<json>(c3)["contact"]["lastName"], "Other");
    // One event for each of the two saves; the refused edit left none.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=18"), 2u);
}

TEST_P(CustomerTree, RemovalRefusedWithLiveContracts)
{
    const uint64_t id = newCustomer(admin, "C-1", "withcontract");
    exec("INSERT INTO HOSTINGPLANS (HP_NAME, HP_WEBSPACE, HP_MAILADDRS) VALUES ('Basic', 100, 0)");
    // Has to be read before the next insert, which would replace the last id.
    const std::string plan = std::to_string(conn->lastInsertId());
    // The webspace is NULL and the mail count 5, while the plan has 100 and 0. Both flags below
    // come out true, so a NULL takes the plan's value and a value of the contract's own overrides
    // it. The lock column packs three values three bits apart, 1 + 24 + 128 = 153, and the status
    // list names two of them.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_PLANID, HC_WEBSPACE, HC_MAILADDRS, HC_LOCKED_V3) "
         "VALUES (" + std::to_string(id) + ", 'b-site', " + plan + ", NULL, 5, " + std::to_string(1 | (2 << 6) | (3 << 3)) + ")");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_PLANID, HC_WEBSPACE, HC_MAILADDRS, HC_DELETED) "
         "VALUES (" + std::to_string(id) + ", 'a-gone', " + plan + ", 0, 0, 1)");

    Customer c(*conn, admin, static_cast<unsigned long>(id));
    json j = c;
    // The contract marked as deleted is not counted, and neither flag comes from it.
    EXPECT_EQ(j["accounts"], (json{{"count", 1}, {"hasMail", true}, {"hasWebspace", true}}));
    // The list, unlike the count, includes the deleted contract and marks it. "a-gone" comes first
    // although it was inserted last.
    EXPECT_EQ(c.getAccountsInfo(*conn),
              (json{{{"name", "a-gone"}, {"deleted", true}, {"template", "Basic"}, {"status", json::object()}},
                    {{"name", "b-site"}, {"template", "Basic"}, {"status", {{"webspace", "locked"}, {"ftp", "suspended"}}}}}));
    try {
        c.remove(*conn, admin);
        ADD_FAILURE() << "removed a customer with a contract";
    } catch (const basic_Object::ObjectExistsException& e) {
        EXPECT_STREQ(e.what(), "Customer can't be deleted, accounts still exist");
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id)), 1u);
    // Loaded by id alone the counts are not known.
    EXPECT_EQ(static_cast<json>(Customer(*conn, id, "en"))["accounts"]["count"], 0);
}

// The rows added here belong to the steps before the failing one, so each step has something to
// lose if the rollback did not reach it.
TEST_P(CustomerTree, FailureBetweenStepsOfRemovalLeavesEverything)
{
    const uint64_t id = newCustomer(admin, "F-1", "failing");
    const uint64_t contact = number("SELECT CUST_OWNER_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id));
    addUser(id, "failing-helper", contact);
    exec("INSERT INTO ACMEACCOUNTS (AA_CUSTOMERID) VALUES (" + std::to_string(id) + ")");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID) VALUES (" + std::to_string(id) + ")");
    // The row's own deletion fails after the accounts, the reseller row and
    // the users went.
    auto trigger = backend->isMariaDb()
        ? conn->prepare_passthrough("mysql",
                                    "CREATE TRIGGER QV_TEST_NODELETE BEFORE DELETE ON CUSTOMERS FOR EACH ROW "
                                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='injected failure'",
                                    0)
        : conn->prepare_passthrough("sqlite",
                                    "CREATE TRIGGER QV_TEST_NODELETE BEFORE DELETE ON CUSTOMERS BEGIN SELECT "
                                    "RAISE(ABORT, 'injected failure'); END",
                                    0);
    // Created before the transaction starts, because MariaDB commits an open transaction whenever
    // it runs a CREATE statement.
    trigger->execute();
    trigger.reset();

    Customer c(*conn, admin, static_cast<unsigned long>(id));
    // With a transaction already open, the removal does not end it on failure; taking everything
    // back is the caller's part.
    conn->begin();
    EXPECT_THROW(c.remove(*conn, admin), DB::DBException);
    conn->rollback();

    const std::string cid = std::to_string(id);
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_ID=" + cid), 1u);
    // The main user and the helper, both deleted before the trigger stopped the removal.
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERS WHERE U_CUSTOMERID=" + cid), 2u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM ACMEACCOUNTS WHERE AA_CUSTOMERID=" + cid), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=" + cid), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM CONTACTS WHERE CON_ID=" + std::to_string(contact)), 1u);
    // 4 is the right bound of a provider with a single customer below it, so the tree still has
    // room for the row that stayed.
    EXPECT_EQ(number("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=1"), 4u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=9"), 0u);
}

// The removal's own steps as one: called without a transaction, a customer
// row that cannot be deleted (a contract marked deleted still refers to it)
// takes the deletion of its users back with it.
TEST_P(CustomerTree, RemovalWithoutTransactionIsOneStep)
{
    const uint64_t id = newCustomer(admin, "G-1", "gonecontract");
    const uint64_t contact = number("SELECT CUST_OWNER_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(id));
    addUser(id, "gonecontract-helper", contact);
    exec("INSERT INTO HOSTINGPLANS (HP_NAME, HP_WEBSPACE, HP_MAILADDRS) VALUES ('Basic', 100, 0)");
    // The contract does not count as live, so the check for existing accounts lets the removal
    // begin. It still refers to the customer, and the database refuses to delete that row after
    // the users have gone.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_PLANID, HC_WEBSPACE, HC_MAILADDRS, HC_DELETED) "
         "VALUES (" + std::to_string(id) + ", 'a-gone', " + std::to_string(conn->lastInsertId()) + ", 0, 0, 1)");

    Customer c(*conn, admin, static_cast<unsigned long>(id));
    // Without this condition the test would prove nothing: inside an open transaction the undoing
    // would be left to the caller.
    ASSERT_FALSE(conn->inTransaction());
    EXPECT_THROW(c.remove(*conn, admin), DB::DBException);
    // The removal has to close the transaction it opened on the failing path too, or later
    // statements would silently become part of it.
    EXPECT_FALSE(conn->inTransaction());
    const std::string cid = std::to_string(id);
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_ID=" + cid), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERS WHERE U_CUSTOMERID=" + cid), 2u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=9"), 0u);

    // Without the contract the same call removes everything.
    exec("DELETE FROM HOSTINGCONTRACTS WHERE HC_CUSTOMERID=" + cid);
    // The same object is used again, so a failed removal must leave it able to try once more.
    c.remove(*conn, admin);
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_ID=" + cid), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERS WHERE U_CUSTOMERID=" + cid), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=9"), 1u);
}

// The nested set refuses the removal after the users went (here: the node
// has gained a child meanwhile): thrown, not logged and returned, so that
// the caller does not commit a customer without its users.
TEST_P(CustomerTree, RefusedTreeRemovalIsNoSuccess)
{
    const uint64_t id = newCustomer(admin, "T-1", "treerefused");
    const std::string cid = std::to_string(id);
    // Grows the node by two when its user is deleted: 2-3 becomes 2-5, which looks like a node
    // with one child. The trigger runs for each deleted row, and with the main user as the only
    // user it grows once. MariaDB takes the statement as it stands, SQLite wants it between BEGIN
    // and END.
    std::string body = "UPDATE CUSTOMERS SET CUST_IDRIGHT=CUST_IDRIGHT+2 WHERE CUST_ID=" + cid;
    auto trigger = backend->isMariaDb()
        ? conn->prepare_passthrough(
            "mysql", ("CREATE TRIGGER QV_TEST_GROW BEFORE DELETE ON USERS FOR EACH ROW " + body).c_str(), 0)
        : conn->prepare_passthrough(
            "sqlite", ("CREATE TRIGGER QV_TEST_GROW BEFORE DELETE ON USERS BEGIN " + body + "; END").c_str(), 0);
    trigger->execute();
    trigger.reset();

    Customer c(*conn, admin, static_cast<unsigned long>(id));
    conn->begin();
    // The type is the general one, and EXPECT_THROW also accepts classes derived from it. What
    // matters is that the refusal reaches the caller as an exception.
    EXPECT_THROW(c.remove(*conn, admin), std::runtime_error);
    conn->rollback();
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_ID=" + cid), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERS WHERE U_CUSTOMERID=" + cid), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=9"), 0u);
}

// Uses one tree of reseller and customer, each with a main user and a staff user, and asks about
// it in three ways: effective rights, customers that can be loaded, and the permission tree
// offered to a session.
TEST_P(CustomerTree, RightsAndVisibilityAcrossTheTree)
{
    using P = Permissions;
    const uint64_t reseller = newCustomer(admin, "R-1", "reseller");
    const auto user = [&](const char* login) { return number(std::string("SELECT U_ID FROM USERS WHERE U_LOGIN='") + login + "'"); };
    const uint64_t resellerMain = user("reseller");
    TestCaller resellerSession(static_cast<uint32_t>(reseller), static_cast<uint32_t>(resellerMain), "en", {{1, 6}});
    const uint64_t customer = newCustomer(resellerSession, "C-1", "customer");
    const uint64_t customerMain = user("customer");
    // The contact was made by the reseller's session and so belongs to the reseller, although the
    // customer's users hold it. The last checks rest on this.
    const uint64_t contact = number("SELECT CUST_OWNER_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer));
    const uint64_t resellerStaff = addUser(reseller, "r-staff", contact);
    const uint64_t customerStaff = addUser(customer, "c-staff", contact);

    // Contract 70 of the customer; hosting group 20 given to both the
    // reseller and the customer on it, the web shell negated for the
    // customer. API access: the customer directly, the reseller through a
    // global group.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (70, " + std::to_string(customer) + ", 'site')");
    for (int p : {0, 3, 17})
        exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (20, 2, " + std::to_string(p) + ")");
    exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (21, 1, 2)");
    // Membership without an object, so the group's right is valid everywhere; the calls below tie
    // group 20 to contract 70.
    exec("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID) VALUES (21, " + std::to_string(reseller) + ")");
    P::addCustomerToGroup(*conn, P::OBJ_HOSTINGCONTRACT, 70, reseller, 20);
    P::addCustomerToGroup(*conn, P::OBJ_HOSTINGCONTRACT, 70, customer, 20);
    // The last argument negates the right: the customer keeps (2, 0) and (2, 3) from group 20 on
    // this contract and loses (2, 17). The reseller's share of the same group is not touched.
    P::addCustomerPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(17), P::OBJ_HOSTINGCONTRACT, 70,
                             static_cast<uint32_t>(customer), true);
    P::addCustomerPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), P::OBJ_NONE, 0,
                             static_cast<uint32_t>(customer), false);
    // Gives the staff user the negated right 17 as well, to show that a user's own grant does not
    // win over the customer's negation.
    for (int p : {3, 17})
        P::addUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(p), P::OBJ_HOSTINGCONTRACT, 70,
                             static_cast<uint32_t>(customerStaff));
    P::addUserPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), static_cast<uint32_t>(resellerStaff));

    using Pairs = std::set<std::pair<uint32_t, uint32_t>>;
    // Collects the pairs into a set, so that neither their order nor a right reached by two ways
    // affects the comparison.
    auto onContract = [&](uint64_t cust, uint64_t u) {
        Pairs out;
        for (auto [m, p] : P::getUserObjectPermissions(*conn, P::OBJ_HOSTINGCONTRACT, 70, cust, u))
            out.emplace(m, p);
        return out;
    };
    struct Case {
        const char* who;
        uint64_t customer, user;
        Pairs contract;
        bool api;
    };
    // The reseller's staff gets nothing on the contract, because a customer's rights pass by
    // themselves to its main user only. The customer's staff was given 3 and 17: 17 is cut off by
    // the negation, and (2, 0) is there without having been granted to it directly. API access
    // follows the same pattern: the reseller's staff has its own grant, the customer's staff has
    // none.
    const std::vector<Case> cases = {
        {"reseller main user", reseller, resellerMain, {{2, 0}, {2, 3}, {2, 17}}, true},
        {"reseller staff", reseller, resellerStaff, {}, true},
        {"customer main user", customer, customerMain, {{2, 0}, {2, 3}}, true},
        {"customer staff", customer, customerStaff, {{2, 0}, {2, 3}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        EXPECT_EQ(onContract(c.customer, c.user), c.contract);
        EXPECT_EQ(P::hasUserPermission(*conn, c.customer, c.user, P::MOD_PANEL, static_cast<P::Permission>(2)), c.api);
    }

    // Which customers each session may load and change.
    TestCaller customerSession(static_cast<uint32_t>(customer), static_cast<uint32_t>(customerMain), "en", {{1, 6}});
    struct Seen {
        UserInfo* session;
        uint64_t id;
        bool visible;
    };
    for (const Seen& c : std::initializer_list<Seen>{{&admin, reseller, true}, {&admin, customer, false},
                                                     {&resellerSession, customer, true},
                                                     {&customerSession, customer, false},
                                                     {&customerSession, reseller, false}}) {
        SCOPED_TRACE(std::to_string(c.session->getCustomerId()) + " -> " + std::to_string(c.id));
        // A customer that cannot be found is turned into an input error with a plain text, so that
        // both outcomes come back as values to compare. Visible customers go through load, edit
        // and save, which checks the right to change them as well.
        EXPECT_EQ(errorsOf([&] {
                      try {
                          Customer x(*conn, *c.session, static_cast<unsigned long>(c.id));
                          x.edit(json{{"status", "active"}});
                          x.save(*conn, *c.session);
                      } catch (const basic_Object::NotFoundException&) {
                          throw basic_Object::InputException(std::string("not found"));
                      }
                  }),
                  c.visible ? json("<no error>") : json("not found"));
    }
    // The rights each user may be given, as the tree offers them to its
    // customer's session, and those it holds: the negated web shell is
    // offered to neither of the customer's users.
    const std::string site = "/1/" + resellerSession.encryptId(70);
    // What is offered depends on the customer, not on the user, so one tree is expected for both
    // the main user and the staff. The effective right (2, 3) has no entry of its own in it.
    const json resellerTree = json::array(
        {{{"name", "Permissions"},
          {"id", "ROOT"},
          {"children",
           {{{"name", "Panel"}, {"id", "PNL"}, {"children", {{{"name", "API access"}, {"id", "PNL_API"}}}}},
            {{"name", "Hosting"},
             {"id", "HST"},
             {"children",
              {{{"name", "Hosting contract (site)"}, {"id", "HST_OBJ" + site}},
               {{"name", "Web shell"}, {"id", "HST_OBJ_WEBSHELL" + site}}}}}}}}});
    struct Offered {
        const char* who;
        UserInfo* session;
        uint64_t user;
        json held;
    };
    // The held list follows the effective rights above: the reseller's staff has API access
    // without the contract, the customer's staff the contract without API access, and
    // "HST_OBJ_WEBSHELL" is left to the reseller's main user.
    for (const Offered& c : std::initializer_list<Offered>{
             {"reseller main user", &resellerSession, resellerMain, {"PNL_API", "HST_OBJ" + site, "HST_OBJ_WEBSHELL" + site}},
             {"reseller staff", &resellerSession, resellerStaff, {"PNL_API"}},
             {"customer main user", &customerSession, customerMain, {"PNL_API", "HST_OBJ" + site}},
             {"customer staff", &customerSession, customerStaff, {"HST_OBJ" + site}}}) {
        SCOPED_TRACE(c.who);
        // The user is loaded by id alone; the session passed to getPermissions() is the one whose
        // customer the tree is built for.
        const auto [tree, held] =
            Objects::User(*conn, static_cast<unsigned long>(c.user), "en").getPermissions(*conn, *c.session);
        EXPECT_EQ(held, c.held);
        if (c.session == &resellerSession)
            EXPECT_EQ(tree, resellerTree);
        else
            EXPECT_EQ(tree.dump().find("WEBSHELL"), std::string::npos) << tree.dump();
        // Every identifier the tree offers parses back to its right.
        std::vector<std::string> ids;
        for (const auto& id : held)
            ids.push_back(id.get<std::string>());
        std::vector<Objects::User::PermissionItem> items;
        std::string bad;
        // Stops here on a failure and prints the identifier that could not be read, because the
        // item checks below would pass on an empty list.
        ASSERT_TRUE(Objects::User::parsePermissions(*c.session, ids, items, bad)) << bad;
        // API access is bound to no object and must come back with id 0, the other keys with the
        // decrypted 70.
        for (const auto& item : items)
            EXPECT_EQ(item.objectId, item.key == "PNL_API" ? 0u : 70u);
    }

    // The customer's users see their own contact, which the reseller owns,
    // but may not change it; the reseller may.
    EXPECT_FALSE(Contact(*conn, customerSession, contact).isEditable());
    EXPECT_TRUE(Contact(*conn, resellerSession, contact).isEditable());
    // The provider stands above the reseller but does not own the contact, and a place higher in
    // the tree gives no access to it.
    EXPECT_THROW(Contact(*conn, admin, contact), basic_Object::NotFoundException);
}

QV_ON_BOTH_BACKENDS(CustomerTree);

} // namespace
