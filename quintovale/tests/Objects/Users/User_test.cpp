// Panel users: input of every shape, loading and the JSON form, saving with
// prefixes, quotas, initial passwords, second factors and rights, removal,
// reset codes and the permission tree; on SQLite and on MariaDB.

#include "CustomerFixture.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/DB/DBException.h"

#include <functional>
#include <time.h>
#include <map>
#include <set>

using nlohmann::json;
using Objects::User;

namespace {

// Gives the errors that building a new user from the input raises, or "<no error>". Nothing is
// saved, so no database is needed.
json newUserErrors(json input)
{
    return errorsOf([&] { User u(input, "en"); });
}

// Holds just the three members a new user must have, so a case built on it can fail only by its
// own change.
const json kValid = {{"login", "john"}, {"password", "Secret123"}, {"contact", 1}};

// Applies a JSON merge patch to a copy, leaving kValid as it is. Nested objects are merged member
// by member, and a null in the patch removes the member instead of setting it. That is why the
// case with a null password is written out in full below.
json with(json base, const json& patch)
{
    base.merge_patch(patch);
    return base;
}

TEST(UserInput, FieldRulesAndWrongShapes)
{
    // The expected errors mirror the input: a fault inside "otp" or "permissions" is reported
    // under the same nested member.
    struct Case {
        json input;
        json errors;
    };
    // Fifty characters are the longest login accepted; the case with one more shows the limit.
    const std::string l50(50, 'a');
    const std::vector<Case> cases = {
        {with(kValid, {{"login", "a"}}), "<no error>"},
        {with(kValid, {{"login", l50}}), "<no error>"},
        {with(kValid, {{"login", l50 + "a"}}), {{"login", "Invalid input"}}},
        {with(kValid, {{"login", "john."}}), {{"login", "Invalid input"}}},
        {with(kValid, {{"login", "-john"}}), {{"login", "Invalid input"}}},
        {with(kValid, {{"login", "j_o.h-n"}}), "<no error>"},
        {with(kValid, {{"login", 5}}), {{"login", "Invalid input"}}},
        {with(kValid, {{"status", "active"}}), "<no error>"},
        {with(kValid, {{"status", "locked"}}), "<no error>"},
        {with(kValid, {{"status", "Active"}}), {{"status", "Invalid input"}}},
        {with(kValid, {{"status", "locked "}}), {{"status", "Invalid input"}}},
        {with(kValid, {{"status", "lockedx"}}), {{"status", "Invalid input"}}},
        {with(kValid, {{"password", std::string(4096, 'x')}}), "<no error>"},
        {with(kValid, {{"password", std::string(4097, 'x')}}), {{"password", "Invalid input"}}},
        {with(kValid, {{"password", "tab\there"}}), {{"password", "Invalid input"}}},
        {with(kValid, {{"password", "line\nbreak"}}), {{"password", "Invalid input"}}},
        {json{{"login", "john"}, {"password", nullptr}, {"contact", 1}}, {{"password", "Invalid input"}}},
        {with(kValid, {{"contact", -1}}), {{"contact", "Invalid input"}}},
        {with(kValid, {{"contact", "1"}}), {{"contact", "Invalid input"}}},
        {with(kValid, {{"language", "EN"}}), {{"language", "Invalid input"}}},
        {with(kValid, {{"timezone", std::string(51, 'x')}}), {{"timezone", "Invalid input"}}},
        {with(kValid, {{"id", 3}}), {{"id", "Unexpected input"}}},
        {with(kValid, {{"mainUser", true}}), {{"mainUser", "Unexpected input"}}},
        {with(kValid, {{"otp", {{"available", true}}}}), {{"otp", {{"available", "Unexpected input"}}}}},
        {with(kValid, {{"otp", {{"description", std::string(51, 'd')}}}}),
         {{"otp", {{"description", "Invalid input"}}}}},
        {with(kValid, {{"otp", "on"}}), {{"otp", "Invalid input"}}},
        {with(kValid, {{"permissions", {{"add", "x"}}}}), {{"permissions", {{"add", "Array expected"}}}}},
        {with(kValid, {{"permissions", {{"add", {std::string(31, 'K')}}}}}),
         {{"permissions", {{"add", "Invalid input (" + std::string(31, 'K') + ")"}}}}},
        {with(kValid, {{"permissions", {{"del", {"A", 7}}}}}), {{"permissions", {{"del", "Invalid input"}}}}},
        {json{{"login", "john"}, {"password", "Secret123"}}, {{"contact", "Missing input"}}},
        {json::object(),
         {{"login", "Missing input"}, {"password", "Missing input"}, {"contact", "Missing input"}}},
    };
    // The trace is cut to 120 characters because two inputs carry passwords of about 4096.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump().substr(0, 120));
        EXPECT_EQ(newUserErrors(c.input), c.errors);
    }
}

TEST(UserInput, EditRecordsOnlyWhatChanges)
{
    User u(with(kValid, {{"language", "de"}}), "en");
    // Cleared so that the list shows only what the following edit records, not what building the
    // user may have left in it.
    u.modified.clear();
    u.edit(json{{"otp", {{"enabled", true}}}});
    EXPECT_EQ(u.modified, std::vector<std::string>{"otp_enabled"});
    u.modified.clear();
    // The user already has "de", so setting it again must not count as a change.
    u.edit(json{{"language", "de"}});
    EXPECT_TRUE(u.modified.empty());
    // An edit requires nothing, but a key without a rule is still refused.
    EXPECT_EQ(errorsOf([&] { u.edit(json{{"readOnly", true}}); }), (json{{"readOnly", "Unexpected input"}}));
    // Only a user not stored yet can be made a main user.
    u.mainUser(true);
    EXPECT_TRUE(u.mainUser());
    // The JSON never shows the password or the requested rights.
    User v(with(kValid, {{"permissions", {{"add", {"PNL_API"}}}}}), "en");
    const json out = static_cast<json>(v);
    EXPECT_FALSE(out.contains("password"));
    EXPECT_FALSE(out.contains("permissions"));
    EXPECT_EQ(out["contact"], 1);
    // A language that was not given appears as an empty text, not as a missing member.
    EXPECT_EQ(out["language"], "");
}

// A provider (customer 1) with a reseller "web1" whose customer "cust1"
// has additional users; users are saved through the object. Contract 10
// lets the customer have any number of users.
class Users : public CustomerTreeDb {
protected:
    // The order matters: the reseller must exist before its session, the session before the
    // customer it creates, and the customer before the contract that refers to it.
    void SetUp() override
    {
        CustomerTreeDb::SetUp();
        // The defaults are static and outlive a test, so a value left by an earlier one is removed
        // before any user is created.
        QvDefaults::_defaults.erase("user.password.saveDays");
        reseller = newCustomer(admin, "R-1", "web1");
        resellerMain = userId("web1");
        // Both levels get the prefix pattern "%c-", in which the login of the customer's main user
        // replaces "%c": staff of "cust1" get "cust1-". Customer 1 has a row already, while the
        // reseller needs a new one.
        exec("UPDATE RESELLERS SET RES_USERPREFIX='%c-' WHERE RES_CUSTOMERID=1");
        exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_USERPREFIX) VALUES (" + std::to_string(reseller) +
             ", '%c-')");
        // The caller is built from the ids just read and stands for the reseller's main user.
        resellerSession = std::make_unique<TestCaller>(static_cast<uint32_t>(reseller),
                                                       static_cast<uint32_t>(resellerMain), "en",
                                                       std::list<UserInfo::PermissionPair>{{1, 6}});
        // Created by the reseller's session, which places the customer below the reseller and not
        // directly below the provider.
        customer = newCustomer(*resellerSession, "C-1", "cust1");
        customerMain = userId("cust1");
        // This contact is the default for staff in addStaff, since a caller can only use contacts
        // within its scope.
        customerContact = number("SELECT CUST_OWNER_C FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer));
        customerSession = std::make_unique<TestCaller>(static_cast<uint32_t>(customer),
                                                       static_cast<uint32_t>(customerMain), "en");
        contract(10, "-1");
    }
    void TearDown() override
    {
        // Removed again so that the setting does not reach tests that run later in the same
        // process.
        QvDefaults::_defaults.erase("user.password.saveDays");
        CustomerTreeDb::TearDown();
    }

    // Looks up a live user by its full login, prefix included. Deleted rows are skipped because a
    // removed login can be used again. Without a match the result is UINT64_MAX, which tests
    // compare against.
    uint64_t userId(const std::string& login)
    {
        return number("SELECT U_ID FROM USERS WHERE U_DELETED=0 AND U_LOGIN='" + login + "'");
    }
    // An additional user of the customer, saved by caller.
    json addStaff(const UserInfo& caller, const std::string& login, const json& extra = json::object())
    {
        // Members in extra replace the defaults, so a test can pass its own password or contact.
        // The result is the input errors or "<no error>"; a NotFoundException is not turned into a
        // result and reaches the test.
        return errorsOf([&] {
            User u(with({{"login", login}, {"password", "Secret123"}, {"contact", customerContact}}, extra), "en");
            // The customer is set on the object, as it is no part of the JSON input.
            u.customerId(customer);
            u.save(*conn, &caller);
        });
    }
    // A contract of the customer with a user limit (NULL: the plan's) on
    // which the customer and its main user hold the hosting marker.
    void contract(uint32_t id, const char* maxUsers, const char* planMax = "NULL")
    {
        // Plan and contract share one id. The limits are passed as SQL text so that "NULL" can be
        // written as well as a number.
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_MAXUSERS) VALUES (" + std::to_string(id) + ", 'p', " +
             planMax + ")");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_PLANID, HC_MAXUSERS) VALUES (" +
             std::to_string(id) + ", " + std::to_string(customer) + ", 'site" + std::to_string(id) + "', " +
             std::to_string(id) + ", " + maxUsers + ")");
        // Grants the marker that makes the contract count for the quota; the contract row alone
        // would allow no users.
        Permissions::addCustomerPermission(*conn, 2, 0, 1, id, static_cast<uint32_t>(customer), false);
    }

    // Filled by SetUp. The sessions are pointers because they can be built only after the ids in
    // them are known.
    uint64_t reseller = 0, resellerMain = 0, customer = 0, customerMain = 0, customerContact = 0;
    std::unique_ptr<TestCaller> resellerSession, customerSession;
};

TEST_P(Users, AdditionalUsersCarryThePrefixOfTheirCustomer)
{
    // The reseller's prefix with the customer's main login in front.
    EXPECT_EQ(addStaff(*customerSession, "john"), "<no error>");
    const uint64_t john = userId("cust1-john");
    // UINT64_MAX means that no row was found; the queries below would then look for a user that
    // does not exist.
    ASSERT_NE(john, UINT64_MAX);
    // Logins are compared in full, so the bare "john" stays free although the customer has a user
    // entered under that name.
    EXPECT_TRUE(User::loginUsed(*conn, "cust1-john"));
    EXPECT_FALSE(User::loginUsed(*conn, "john"));
    // The input is the bare name; the clash is found only after the prefix is put in front.
    EXPECT_EQ(addStaff(*customerSession, "john"), (json{{"login", "Name already in use"}}));

    User loaded(*conn, static_cast<unsigned long>(john), "en");
    EXPECT_EQ(loaded.getPrefix(), "cust1-");
    EXPECT_TRUE(loaded.checkPassword("Secret123"));
    // rfind with position 0 tests the start only. The password is stored as a PBKDF2 text.
    EXPECT_EQ(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=" + std::to_string(john)).rfind("{PBKDF2}", 0), 0u);
    // The entry belongs to the user who made the change, not to the new one, and holds the login
    // as entered, without the prefix. The newest entry is read first.
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG WHERE LOG_EVENTID=6 AND LOG_USERID=" + std::to_string(customerMain) +
                   " ORDER BY LOG_ID DESC"),
              "john");
    // Main users carry no prefix; the administrator's customer has none.
    EXPECT_EQ(User::getPrefix(*conn, 1), "");
    EXPECT_EQ(User::getPrefix(*conn, reseller), "web1-");
    // The member is left out for a main user, not given as an empty text.
    EXPECT_EQ(static_cast<json>(User(*conn, static_cast<unsigned long>(customerMain), "en")).count("prefix"), 0u);
    // The new user got the caller's time zone and language.
    EXPECT_EQ(text("SELECT TZ_NAME FROM USERS, TIMEZONES WHERE TZ_ID=U_TIMEZONE AND U_ID=" + std::to_string(john)),
              "Etc/UTC");
    EXPECT_EQ(text("SELECT U_LANGUAGE FROM USERS WHERE U_ID=" + std::to_string(john)), "en");
}

TEST_P(Users, QuotaOfTheCallersContracts)
{
    // The customer's main user creates its own staff.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=10");
    // The one user already counted is the customer's main user. With its only contract deleted,
    // nothing is allowed.
    EXPECT_EQ(addStaff(*customerSession, "a"), "Cannot create user (1 created, 0 allowed)");
    // Contract 11 has its own limit of 2 and contract 12 takes the 3 of its plan. Limits add up to
    // 5, and as the main user takes one place, four more users fit.
    contract(11, "2");
    contract(12, "NULL", "3");
    for (const char* login : {"a", "b", "c", "d"})
        EXPECT_EQ(addStaff(*customerSession, login), "<no error>") << login;
    EXPECT_EQ(addStaff(*customerSession, "e"), "Cannot create user (5 created, 5 allowed)");
    // A deleted or negated contract no longer counts.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=12");
    // Without contract 12 only the 2 of contract 11 remain. The five existing users stay, but no
    // further one can be added.
    EXPECT_EQ(addStaff(*customerSession, "e"), "Cannot create user (5 created, 2 allowed)");
    // Unlimited on one usable contract: always allowed.
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAXUSERS=-1 WHERE HC_ID=11");
    EXPECT_EQ(addStaff(*customerSession, "e"), "<no error>");
    // Staff without the marker on any contract has no quota at all.
    TestCaller staff(static_cast<uint32_t>(customer), static_cast<uint32_t>(userId("cust1-a")), "en");
    // The count is now the main user and "a" to "e". The limit follows the calling user's markers,
    // so 0 are allowed even though contract 11 is unlimited by now.
    EXPECT_EQ(addStaff(staff, "f"), "Cannot create user (6 created, 0 allowed)");
    // The administrator is not limited.
    EXPECT_EQ(addStaff(admin, "f", {{"contact", newContact(admin, "Own")}}), "<no error>");
    // Nothing half-written by the refusals.
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERS WHERE U_CUSTOMERID=" + std::to_string(customer)), 7u);
}

TEST_P(Users, PasswordsAndTheKeptInitialPassword)
{
    const uint64_t adminContact = newContact(admin, "Own");
    // Four characters are too few and five are enough. The administrator saves with a contact of
    // its own in place of the customer's.
    EXPECT_EQ(addStaff(admin, "short", {{"password", "abcd"}, {"contact", adminContact}}),
              (json{{"password", "Password too short"}}));
    EXPECT_EQ(addStaff(admin, "short", {{"password", "abcde"}, {"contact", adminContact}}), "<no error>");

    // A new main user's password stays readable for the login mail.
    const std::string mainId = std::to_string(customerMain);
    // Kept encrypted and not hashed, since it has to be readable again; the login check uses the
    // hash in U_PASSWORD.
    EXPECT_EQ(Crypt::decrypt(text("SELECT U_INITPW FROM USERS WHERE U_ID=" + mainId)), "Secret123");
    EXPECT_EQ(User(*conn, static_cast<unsigned long>(customerMain), "en").getInitialPassword(), "Secret123");
    // The reseller setting it again keeps it; the user changing it clears it.
    {
        // Each change starts from a freshly loaded user, so that nothing recorded by an earlier
        // save is carried along.
        User u(*conn, static_cast<unsigned long>(customerMain), "en");
        u.password("Another1");
        u.save(*conn, resellerSession.get());
    }
    EXPECT_EQ(Crypt::decrypt(text("SELECT U_INITPW FROM USERS WHERE U_ID=" + mainId)), "Another1");
    {
        User u(*conn, static_cast<unsigned long>(customerMain), "en");
        u.password("Mine12345");
        // The same change as before, but here the caller is the user itself, and that decides
        // whether the initial password is kept.
        u.save(*conn, customerSession.get());
    }
    // The time goes together with the password, so no date remains for a password that is no
    // longer there.
    EXPECT_EQ(text("SELECT U_INITPW FROM USERS WHERE U_ID=" + mainId), "<null>");
    EXPECT_EQ(text("SELECT U_INITPWTS FROM USERS WHERE U_ID=" + mainId), "<null>");
    EXPECT_TRUE(User(*conn, static_cast<unsigned long>(customerMain), "en").checkPassword("Mine12345"));

    // Expiry by back-dated rows; 0 days keeps none and cleans nothing.
    const std::string resellerId = std::to_string(resellerMain);
    // Dated so far back that any number of days above zero has passed, which spares the test from
    // waiting.
    exec("UPDATE USERS SET U_INITPWTS='2000-01-01 00:00:00' WHERE U_ID=" + resellerId);
    QvDefaults::_defaults["user.password.saveDays"] = "0";
    User::cleanExpiredInitPws(*conn);
    // With 0 days the old row stays, although it would be expired under any other setting.
    EXPECT_NE(text("SELECT U_INITPW FROM USERS WHERE U_ID=" + resellerId), "<null>");
    QvDefaults::_defaults["user.password.saveDays"] = "7";
    User::cleanExpiredInitPws(*conn);
    EXPECT_EQ(text("SELECT U_INITPW FROM USERS WHERE U_ID=" + resellerId), "<null>");

    QvDefaults::_defaults["user.password.saveDays"] = "0";
    const uint64_t other = newCustomer(*resellerSession, "C-2", "cust2");
    // With 0 days the initial password is not even written when the customer is created, so there
    // is nothing to clean up later.
    EXPECT_EQ(text("SELECT U_INITPW FROM USERS WHERE U_CUSTOMERID=" + std::to_string(other)), "<null>");
}

// Anyone may ask for a reset link by naming a login, so its code's hash
// runs on the hash threads at nice 19, as the panel's other hashes: the
// asking thread waits for it and spends next to nothing itself.
TEST(ResetCodes, TheirHashRunsOnAHashThread)
{
    // Reads the processor time of the calling thread alone. Waiting costs nothing here, and work
    // done by another thread does not show, which is just what tells the two ways of hashing
    // apart.
    const auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    // The product's cost, not the test programs' lowered one: a hash that
    // costs as little as the wait for it would tell nothing.
    const uint32_t base = PasswordHash::newIterations(0), spread = 2 * (PasswordHash::meanIterations() - base);
    // High enough that one hash clearly outweighs handing it over and waiting for it.
    PasswordHash::lowerCostForTests(100000, 1000);
    // The cost applies to the whole process, and a failed ASSERT leaves the test early, so the
    // destructor puts it back. The spread was read as twice the distance from the lowest count to
    // the mean: 100000 with a mean of 100500 gives 1000.
    struct Restore {
        uint32_t base, spread;
        ~Restore() { PasswordHash::lowerCostForTests(base, spread); }
    } restore{base, spread};
    // Both times are summed over three rounds, so that one uneven measurement weighs less.
    double asked = 0, direct = 0;
    for (int i = 0; i < 3; ++i) {
        double start = cpu();
        const User::ResetToken token = User::newResetToken();
        asked += cpu() - start;
        ASSERT_EQ(token.stored.rfind("{PBKDF2}", 0), 0u);
        // Checked between the two measured stretches, so its own hashing is counted in neither.
        EXPECT_TRUE(PasswordHash::pbkdf2Check(token.stored.substr(8), token.code));
        start = cpu();
        // The same kind of hash, run on this thread on purpose to have something to compare with.
        User::hashSecret(token.code);
        direct += cpu() - start;
    }
    // If newResetToken hashed on the asking thread, both sums would be about equal and the test
    // would fail; a fifth leaves room for the cost of passing the work on.
    EXPECT_LT(asked, direct / 5) << "the asking thread spent " << asked << " s; a hash on it " << direct << " s";
}

TEST_P(Users, ResetCodesAreStoredHashedAndGoWithAPasswordChange)
{
    User u(*conn, static_cast<unsigned long>(customerMain), "en");
    // The token is made first, hash included, and only stored here. The call returns the clear
    // code for the user, 36 characters long.
    const std::string code = u.createResetToken(*conn, User::newResetToken());
    ASSERT_EQ(code.size(), 36u);
    // A second code leaves the first one valid: the query below reads the oldest row, and that
    // must still match the first code. With two rows present, the later count of 0 also shows that
    // all codes go, not just the latest.
    u.createResetToken(*conn, User::newResetToken());
    const std::string stored = text("SELECT PW_CODE FROM PWRECOVER WHERE PW_USERID=" + std::to_string(customerMain) +
                                    " ORDER BY PW_ID");
    EXPECT_EQ(stored.find(code), std::string::npos);
    // Stops before substr(8) if the stored text lacks its prefix.
    ASSERT_EQ(stored.rfind("{PBKDF2}", 0), 0u);
    EXPECT_TRUE(PasswordHash::pbkdf2Check(stored.substr(8), code));

    // Without a caller (the command line) the change is a reset.
    u.password("Reset1234");
    u.save(*conn, nullptr);
    // A changed password makes earlier reset codes useless, so none may remain.
    EXPECT_EQ(number("SELECT COUNT(*) FROM PWRECOVER"), 0u);
    EXPECT_EQ(text("SELECT LOG_MESSAGE FROM LOG WHERE LOG_EVENTID=3 AND LOG_USERID=" + std::to_string(customerMain)),
              "Password reset");
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=3 AND LOG_REALUSERID IS NOT NULL"), 0u);
    // The command line cannot create users or hand out rights.
    User fresh(kValid, "en");
    // Written as try and catch because the message is checked too; without ADD_FAILURE a save that
    // went through would pass unnoticed.
    try {
        fresh.save(*conn, nullptr);
        ADD_FAILURE() << "created a user without a caller";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot add user without session information");
    }
    // Loaded anew, so the refusal can only come from the requested right.
    User v(*conn, static_cast<unsigned long>(customerMain), "en");
    v.edit(json{{"permissions", {{"add", {"PNL_API"}}}}});
    EXPECT_EQ(errorsOf([&] { v.save(*conn, nullptr); }), (json{{"permissions", "Not permitted for this user"}}));
}

TEST_P(Users, SecondFactorsNeedWhatTheyUse)
{
    User u(*conn, static_cast<unsigned long>(customerMain), "en");
    // Neither a secret nor a device exists yet, so both second factors lack what they need.
    u.edit(json{{"webauthn", {{"enabled", true}}}, {"otp", {{"enabled", true}}}});
    // Both faults come back from one save; the check does not stop at the first.
    EXPECT_EQ(errorsOf([&] { u.save(*conn, resellerSession.get()); }),
              (json{{"otp", {{"enabled", "No OTP secret configured"}}},
                    {"webauthn", {{"enabled", "No Passkey/WebAuthn devices registered"}}}}));
    // The sum is 0 only if both columns are, so the refused save switched on neither factor.
    EXPECT_EQ(number("SELECT U_OTPTYPE + U_2FA FROM USERS WHERE U_ID=" + std::to_string(customerMain)), 0u);

    User w(*conn, static_cast<unsigned long>(customerMain), "en");
    // The secret may arrive in the same edit that switches the password on. Switching webauthn off
    // needs no device.
    w.edit(json{{"webauthn", {{"enabled", false}}}, {"otp", {{"secret", "JBFHX9CSUMMI2IFV"}, {"enabled", true}}}});
    EXPECT_EQ(errorsOf([&] { w.save(*conn, resellerSession.get()); }), "<no error>");
    // Encrypted and not hashed, because the secret itself is needed to calculate each code.
    const std::string stored = text("SELECT U_OTPSECRET FROM USERS WHERE U_ID=" + std::to_string(customerMain));
    EXPECT_NE(stored, "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(Crypt::decrypt(stored), "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(number("SELECT U_OTPTYPE FROM USERS WHERE U_ID=" + std::to_string(customerMain)), 1u);

    // Loaded again: the secret is held but never shown.
    User x(*conn, static_cast<unsigned long>(customerMain), "en");
    // An empty code never matches, even with a secret set.
    EXPECT_FALSE(x.checkOtp(""));
    const json out = static_cast<json>(x);
    // "available" tells that a secret is stored; the secret itself does not appear.
    EXPECT_EQ(out["otp"], (json{{"enabled", true}, {"available", true}}));
    // Without devices both "available" and "devices" are missing. They appear below once two are
    // registered, although webauthn is still disabled.
    EXPECT_EQ(out["webauthn"], (json{{"enabled", false}}));
    for (const char* name : {"key1", "key2"})
        exec("INSERT INTO FIDO (F_USERID, F_NAME, F_REGISTERED, F_PUBKEY, F_KEYHANDLE) VALUES (" +
             std::to_string(customerMain) + ", '" + name + "', '2026-01-01 00:00:00', 'p', 'h')");
    EXPECT_EQ(static_cast<json>(User(*conn, static_cast<unsigned long>(customerMain), "en"))["webauthn"],
              (json{{"enabled", false}, {"available", true}, {"devices", 2}}));
    EXPECT_EQ(x.getModifiedProperties("en"), "");
    // Set by hand to choose the lines. The text does not keep the order of this list: the password
    // comes first here and last in the result, and ENABLED or DISABLED is taken from the user's
    // present values.
    w.modified = {"password", "activityAlert", "otp_enabled"};
    EXPECT_EQ(w.getModifiedProperties("en"),
              "Notification on account activity: DISABLED\nOne-Time Password (OTP): ENABLED\nPassword changed");
}

TEST_P(Users, JsonFormAndReadOnlyPerSession)
{
    EXPECT_EQ(addStaff(*customerSession, "john"), "<no error>");
    EXPECT_EQ(addStaff(*customerSession, "mary"), "<no error>");
    const uint64_t john = userId("cust1-john");
    // Two logins of the same user, the later one without an address, to show which row the JSON
    // uses.
    exec("INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_TIMESTAMP, LOG_MODULEID, LOG_EVENTID, "
         "LOG_DATA) VALUES (2, 1, " + std::to_string(john) + ", '2026-01-02 03:04:05', 1, 2, '192.0.2.7')");
    exec("INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_TIMESTAMP, LOG_MODULEID, LOG_EVENTID, "
         "LOG_DATA) VALUES (2, 1, " + std::to_string(john) + ", '2026-02-03 04:05:06', 1, 2, '')");
    // No time zone has this id, so the user must still load and fall back to "UTC".
    exec("UPDATE USERS SET U_TIMEZONE=999999 WHERE U_ID=" + std::to_string(john));

    TestCaller johnSession(static_cast<uint32_t>(customer), static_cast<uint32_t>(john), "en");
    const json own = static_cast<json>(User(*conn, johnSession, "cust1-john"));
    // The later login counts. Its address is empty, so "lastLoginIp" is left out and not filled
    // from the older row.
    EXPECT_EQ(own["lastLoginTime"], "2026-02-03T04:05:06Z");
    EXPECT_FALSE(own.contains("lastLoginIp"));
    EXPECT_EQ(own["timezone"], "UTC");
    EXPECT_EQ(own["prefix"], "cust1-");
    EXPECT_EQ(own["readOnly"], true);
    EXPECT_EQ(own["contact"]["lastName"], "cust1");
    EXPECT_EQ(own["status"], "active");
    EXPECT_FALSE(own.contains("mainUser"));

    struct Case {
        const UserInfo* session;
        const char* login;
        bool readOnly;
    };
    // User 1 acting within the customer: same customer id as the others, but not one of its users.
    TestCaller adminAsCustomer(static_cast<uint32_t>(customer), 1, "en");
    // A session can change neither its own user nor, as additional staff, the main user of its
    // customer. Colleagues are open to it, and user 1 may change the main user as well.
    for (const Case& c : std::initializer_list<Case>{{&johnSession, "cust1", true},
                                                     {&johnSession, "cust1-mary", false},
                                                     {customerSession.get(), "cust1", true},
                                                     {customerSession.get(), "cust1-john", false},
                                                     {&adminAsCustomer, "cust1", false}}) {
        SCOPED_TRACE(std::string(c.login) + " by " + std::to_string(c.session->getUserId()));
        User u(*conn, *c.session, c.login);
        EXPECT_EQ(static_cast<json>(u).value("readOnly", false), c.readOnly);
        // The flag is more than a hint for display: saving a real change with the same session
        // must be refused too.
        if (c.readOnly) {
            u.activityAlert(true);
            EXPECT_EQ(errorsOf([&] { u.save(*conn, c.session); }), "Value can't be modified");
        }
    }
    // Not found: another customer's user, a deleted one, an unknown id.
    EXPECT_THROW(User(*conn, johnSession, "web1"), basic_Object::NotFoundException);
    exec("UPDATE USERS SET U_DELETED=1 WHERE U_LOGIN='cust1-mary'");
    EXPECT_THROW(User(*conn, johnSession, "cust1-mary"), basic_Object::NotFoundException);
    EXPECT_THROW(User(*conn, static_cast<unsigned long>(999999), "en"), basic_Object::NotFoundException);
    EXPECT_THROW(User(*conn, std::string("cust1-mary"), "en"), basic_Object::NotFoundException);
    // Without a session the login alone is enough, and no customer limits the search.
    EXPECT_EQ(User(*conn, std::string("cust1-john"), "en").getId(), john);
}

TEST_P(Users, ListSortedByTheChosenColumn)
{
    // Created out of order, so that a list in order of creation would not pass for a sorted one.
    for (const char* login : {"b", "a", "c"})
        EXPECT_EQ(addStaff(*customerSession, login), "<no error>");
    // Contacts named so that last names order the users the other way.
    std::map<std::string, std::string> last = {{"cust1-a", "Zed"}, {"cust1-b", "Mid"}, {"cust1-c", "Alpha"}, {"cust1", "Nil"}};
    for (const auto& [login, name] : last) {
        const uint64_t contact = newContact(*resellerSession, name);
        exec("UPDATE USERS SET U_CONTACTID=" + std::to_string(contact) + " WHERE U_LOGIN='" + login + "'");
    }
    // Reduces the list to its logins, in the order returned, so that each sorting can be compared
    // as a whole.
    auto logins = [&](const std::string& sort, bool descending) {
        std::vector<std::string> out;
        for (const auto& u : User::getUserList(*conn, customer, sort, descending, "en"))
            out.push_back(u.getLogin());
        return out;
    };
    EXPECT_EQ(logins("", false), (std::vector<std::string>{"cust1", "cust1-a", "cust1-b", "cust1-c"}));
    // Descending last names are Zed, Nil, Mid and Alpha, which puts the main user "cust1" second.
    EXPECT_EQ(logins("lastname", true), (std::vector<std::string>{"cust1-a", "cust1", "cust1-b", "cust1-c"}));
    // A text that names no sort column is no error and loses no rows: the main user and three
    // staff are still listed.
    EXPECT_EQ(logins("firstname'; DROP TABLE USERS; --", false).size(), 4u);
}

TEST_P(Users, RemovalKeepsMainUsersAndFreesTheLogin)
{
    // The main user goes only together with its customer, so even the reseller above it is
    // refused.
    User mainUser(*conn, static_cast<unsigned long>(customerMain), "en");
    EXPECT_EQ(errorsOf([&] { mainUser.remove(*conn, resellerSession.get()); }),
              "This is a main user account and cannot be deleted separately.");
    EXPECT_EQ(addStaff(*customerSession, "john", {{"otp", {{"secret", "JBFHX9CSUMMI2IFV"}}}}), "<no error>");
    const uint64_t john = userId("cust1-john");
    // Gives the user a right, so that the count below can show what removal does with it.
    Permissions::addUserPermission(*conn, 1, 2, static_cast<uint32_t>(john));
    User(*conn, static_cast<unsigned long>(john), "en").remove(*conn, resellerSession.get());
    const std::string id = std::to_string(john);
    // The row stays and is only marked, while the password is emptied and the secret cleared. The
    // right given above also keeps its row.
    EXPECT_EQ(text("SELECT U_DELETED FROM USERS WHERE U_ID=" + id), "1");
    EXPECT_EQ(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=" + id), "");
    EXPECT_EQ(text("SELECT U_OTPSECRET FROM USERS WHERE U_ID=" + id), "<null>");
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERPERMISSIONS WHERE UP_USERID=" + id), 1u);
    // The removal is logged with the full login, unlike the creation, which logs the name as
    // entered.
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG WHERE LOG_EVENTID=7"), "cust1-john");
    EXPECT_FALSE(User::loginUsed(*conn, "cust1-john"));
    // The new user gets a row of its own next to the deleted one with the same login.
    EXPECT_EQ(addStaff(*customerSession, "john"), "<no error>");
}

TEST_P(Users, RightsGrantedAndWithdrawnByKey)
{
    contract(11, "5");
    // A caller can hand on only what its customer holds, so the customer first gets the panel
    // right and the one on contract 11 that are requested below.
    Permissions::addCustomerPermission(*conn, 1, 2, 0, 0, static_cast<uint32_t>(customer), false);
    Permissions::addCustomerPermission(*conn, 2, 17, 1, 11, static_cast<uint32_t>(customer), false);
    // A right on one object is written as key, type and object id, and the id is in the encrypted
    // form of the session.
    const std::string site = "/1/" + customerSession->encryptId(11);
    // New user with rights; deleting from a new user is refused.
    EXPECT_EQ(addStaff(*customerSession, "john", {{"permissions", {{"add", {"PNL_API", "HST_OBJ_WEBSHELL" + site}}}}}),
              "<no error>");
    const uint64_t john = userId("cust1-john");
    const std::string id = std::to_string(john);
    // Two keys make three rows, because the right on the contract brings its marker along.
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERPERMISSIONS WHERE UP_USERID=" + id), 3u) << "right, marker, global";
    // Refused as a whole; a user that does not exist yet has nothing to withdraw.
    EXPECT_EQ(addStaff(*customerSession, "mary", {{"permissions", {{"del", {"PNL_API"}}}}}),
              (json{{"permissions", {{"del", "Cannot delete permissions from new user"}}}}));

    struct Case {
        json change;
        json errors;
    };
    // A malformed text is quoted in full in the error. A well-formed key that cannot be used is
    // named without its type and id, as in the last case, where contract 12 does not exist.
    const std::vector<Case> cases = {
        {{{"add", {"PNL_API"}}}, {{"permissions", {{"add", "Permission already granted (PNL_API)"}}}}},
        {{{"add", {"PNL_ADMIN"}}}, {{"permissions", {{"add", "Invalid permission (PNL_ADMIN)"}}}}},
        {{{"add", {"NO_SUCH_KEY"}}}, {{"permissions", {{"add", "Invalid permission (NO_SUCH_KEY)"}}}}},
        {{{"add", {"HST_OBJ_WEBSHELL/1"}}}, {{"permissions", {{"add", "Invalid input (HST_OBJ_WEBSHELL/1)"}}}}},
        {{{"add", {"HST_OBJ_WEBSHELL/256/" + customerSession->encryptId(11)}}},
         {{"permissions", {{"add", "Invalid input (HST_OBJ_WEBSHELL/256/" + customerSession->encryptId(11) + ")"}}}}},
        {{{"add", {"HST_OBJ_WEBSHELL/1/zz!zz!"}}}, {{"permissions", {{"add", "Invalid input (HST_OBJ_WEBSHELL/1/zz!zz!)"}}}}},
        {{{"del", {"PNL_LOGIN"}}}, {{"permissions", {{"del", "Invalid permission (PNL_LOGIN)"}}}}},
        {{{"del", {"HST_OBJ_WEBSHELL/1/" + customerSession->encryptId(12)}}},
         {{"permissions", {{"del", "Invalid permission (HST_OBJ_WEBSHELL)"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.dump());
        // Loaded again for each case, so that a refused request does not linger into the next.
        User u(*conn, static_cast<unsigned long>(john), "en");
        u.edit(json{{"permissions", c.change}});
        EXPECT_EQ(errorsOf([&] { u.save(*conn, customerSession.get()); }), c.errors);
    }
    // The right, its marker and the panel right are all still there: no refused change wrote or
    // removed a row.
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERPERMISSIONS WHERE UP_USERID=" + id), 3u);

    // Withdrawing the object right takes its marker along; a doubled "/"
    // still parses.
    User u(*conn, static_cast<unsigned long>(john), "en");
    u.edit(json{{"permissions", {{"del", {"HST_OBJ_WEBSHELL//1/" + customerSession->encryptId(11), "PNL_API"}}}}});
    EXPECT_EQ(errorsOf([&] { u.save(*conn, customerSession.get()); }), "<no error>");
    // Two keys withdrawn, three rows gone, as the marker has no right left that needs it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM USERPERMISSIONS WHERE UP_USERID=" + id), 0u);
    User again(*conn, static_cast<unsigned long>(john), "en");
    // The customer still holds this right, so the key is valid and the error says that the user
    // does not have it.
    again.edit(json{{"permissions", {{"del", {"PNL_API"}}}}});
    EXPECT_EQ(errorsOf([&] { again.save(*conn, customerSession.get()); }),
              (json{{"permissions", {{"del", "Permission not granted (PNL_API)"}}}}));
}

TEST_P(Users, TreeOffersEachContractOnItsOwn)
{
    // A second contract next to number 10 from SetUp, so that the tree has two to tell apart.
    contract(11, "5");
    const auto [tree, held] = User(*conn, static_cast<unsigned long>(customerMain), "en").getPermissions(*conn, *customerSession);
    const json hosting = tree[0]["children"][0];
    // Stops with the whole tree in the message if the first branch is another one, since the
    // comparisons below would say little then.
    ASSERT_EQ(hosting["id"], "HST") << tree.dump();
    EXPECT_EQ(hosting["children"],
              (json{{{"name", "Hosting contract (site10)"}, {"id", "HST_OBJ/1/" + customerSession->encryptId(10)}},
                    {{"name", "Hosting contract (site11)"}, {"id", "HST_OBJ/1/" + customerSession->encryptId(11)}}}));
    // A main user holds everything offered; the panel and server branches
    // hold nothing the customer has and are gone.
    EXPECT_EQ(held, (json{"HST_OBJ/1/" + customerSession->encryptId(10), "HST_OBJ/1/" + customerSession->encryptId(11)}));
    EXPECT_EQ(tree[0]["children"].size(), 1u);

    // "b" has an empty list and "c" a null, so both go. That leaves "a" empty, so it goes too,
    // which works only from the bottom up. "e" has an empty object and is dropped. "d" has no
    // "children" member at all and counts as a leaf, and "f" stays because of "g".
    json pruned = json::parse(R"([{"name":"a","children":[{"name":"b","children":[]},{"name":"c","children":null}]},
                                  {"name":"d"},{"name":"e","children":{}},{"name":"f","children":[{"name":"g"}]}])");
    Objects::_removeEmptyBranches(pruned);
    EXPECT_EQ(pruned, json::parse(R"([{"name":"d"},{"name":"f","children":[{"name":"g"}]}])"));
}

TEST_P(Users, FailureAfterTheUserRowRollsTheWholeCreationBack)
{
    // The right has to be one the customer may hand on; otherwise the save would end with an input
    // error and never reach the trigger.
    Permissions::addCustomerPermission(*conn, 1, 2, 0, 0, static_cast<uint32_t>(customer), false);
    // The right is written after the user row and its event-log row.
    auto trigger = backend->isMariaDb()
        ? conn->prepare_passthrough("mysql",
                                    "CREATE TRIGGER QV_TEST_NORIGHT BEFORE INSERT ON USERPERMISSIONS FOR EACH ROW "
                                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='injected failure'",
                                    0)
        : conn->prepare_passthrough("sqlite",
                                    "CREATE TRIGGER QV_TEST_NORIGHT BEFORE INSERT ON USERPERMISSIONS BEGIN SELECT "
                                    "RAISE(ABORT, 'injected failure'); END",
                                    0);
    // From here on every insert into USERPERMISSIONS fails, so the customer's rights had to be in
    // place before.
    trigger->execute();
    trigger.reset();
    // Counted right before the attempt, as the fixture has already written entries of its own.
    const uint64_t logRows = number("SELECT COUNT(*) FROM LOG");
    User u(with(kValid, {{"contact", customerContact}, {"permissions", {{"add", {"PNL_API"}}}}}), "en");
    u.customerId(customer);
    // The caller owns the transaction. If save committed on its own after the user row, the
    // rollback below could no longer take that row back.
    conn->begin();
    // The database error must reach the caller as it is, because that is its signal to roll back.
    EXPECT_THROW(u.save(*conn, customerSession.get()), DB::DBException);
    conn->rollback();
    // UINT64_MAX means no such user: the row written before the failure is gone, and so is its log
    // entry.
    EXPECT_EQ(userId("cust1-john"), UINT64_MAX);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG"), logRows);
}

TEST_P(Users, ContactOnlyFromTheCallersScope)
{
    const uint64_t foreign = newContact(admin, "Foreign");
    // A contact outside the caller's scope is treated as not existing, and not as a faulty field.
    EXPECT_THROW(addStaff(*customerSession, "x", {{"contact", foreign}}), basic_Object::NotFoundException);
    // The main user of another customer may be given a contact; that of
    // the caller's own customer may not.
    User self(*conn, static_cast<unsigned long>(customerMain), "en");
    // The administrator belongs to customer 1 and this user to another, so the change is accepted.
    self.contact(static_cast<unsigned long>(newContact(admin, "Own")));
    EXPECT_EQ(errorsOf([&] { self.save(*conn, &admin); }), "<no error>");
    User own(*conn, static_cast<unsigned long>(userId("web1")), "en");
    own.contact(static_cast<unsigned long>(customerContact));
    // Same customer as the user "web1", but another user id, so this is a colleague and not the
    // user itself. The id needs no row, as the test never creates one for it.
    TestCaller resellerStaff(static_cast<uint32_t>(reseller), 12345, "en");
    EXPECT_EQ(errorsOf([&] { own.save(*conn, &resellerStaff); }), (json{{"contact", "Value can't be modified"}}));
}

// Runs each TEST_P of Users once on SQLite and once on MariaDB. The plain TEST cases above use no
// database and run once.
QV_ON_BOTH_BACKENDS(Users);

} // namespace
