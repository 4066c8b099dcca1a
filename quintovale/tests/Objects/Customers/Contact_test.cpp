// Contacts: field rules, visibility by session, save with its country,
// removal only when unused; on SQLite and on MariaDB.

#include "CustomerFixture.h"
#include "server/Objects/Customers/Contact.h"

#include <functional>

using nlohmann::json;
using Objects::Contact;

namespace {

// Each case hands the input constructor a single key, so at most that key can be reported. No
// database takes part, and missing fields are no error at this stage.
TEST(ContactRules, FieldValues)
{
    // Fifty characters is the longest title accepted; one more "a" is refused.
    const std::string a50(50, 'a');
    struct Case {
        const char* key;
        json value;
        bool ok;
    };
    // Lengths count code points, not bytes: 48 letters, an "e" and the two-byte accent are 51
    // bytes but 50 characters, and pass. With 49 letters it is 51 characters, and fails. Text may
    // not begin with a combining accent, which has no letter to sit on there. In an address the
    // part before the @ may have 64 characters, not 65.
    const std::vector<Case> cases = {
        {"type", "person", true},
        {"type", "org", true},
        {"type", "Person", false},
        {"type", "", false},
        {"title", a50, true},
        {"title", a50 + "a", false},
        // A base letter with a combining accent counts as two characters.
        {"title", std::string(48, 'a') + "e\xCC\x81", true},
        {"title", std::string(49, 'a') + "e\xCC\x81", false},
        {"city", "Köln am Rhein", true},
        {"city", "tab\there", false},
        {"city", "line\nfeed", false},
        {"city", "\xCC\x81start", false},
        {"city", "", true},
        {"zipCode", "1234567890", true},
        {"zipCode", "12345678901", false},
        {"countryCode", "DE", true},
        {"countryCode", "", false},
        {"countryCode", "DEU", false},
        {"email", "", true},
        {"email", "John.Doe@Example.COM", true},
        {"email", ".john@example.com", false},
        {"email", "john.@example.com", false},
        {"email", std::string(64, 'a') + "@example.com", true},
        {"email", std::string(65, 'a') + "@example.com", false},
        {"email", "john@localhost", false},
        {"phone", 12345, false},
        {"phone", nullptr, false},
        {"id", 5, false},
        {"country", "Germany", false},
        {"useCount", 1, false},
    };
    for (const auto& c : cases) {
        // dump() throws on text that is not valid UTF-8, so a new case with broken bytes would
        // fail here, before the contact is built.
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        // When nothing is thrown the helper returns the text "<no error>", which lets accepted and
        // refused input be compared in the same way.
        json got = errorsOf([&] { Contact x(json{{c.key, c.value}}, "en"); });
        if (c.ok) {
            EXPECT_EQ(got, "<no error>");
        } else {
            // These three keys appear in a contact's JSON output but are not taken as input. They
            // are reported as unexpected whatever their value, while a known key with a bad value
            // is invalid.
            const bool known = std::string(c.key) != "id" && std::string(c.key) != "country" &&
                               std::string(c.key) != "useCount";
            EXPECT_EQ(got, (json{{c.key, known ? "Invalid input" : "Unexpected input"}}));
        }
    }
}

TEST(ContactRules, NamesAndJson)
{
    // An organisation is named by its company alone. With an empty company the name stays empty
    // and does not fall back to the last name.
    Contact org(json{{"type", "org"}, {"company", ""}, {"lastName", "Smith"}}, "en");
    EXPECT_EQ(org.getFullName(), "");
    Contact person(json{{"type", "person"}, {"title", "Dr."}, {"firstName", "John"}, {"lastName", "Smith"}}, "en");
    EXPECT_EQ(person.getFullName(), "Dr. John Smith");
    // Parts that are not set leave no spaces behind, and a contact without a type is named like a
    // person.
    Contact last(json{{"lastName", "Smith"}}, "en");
    EXPECT_EQ(last.getFullName(), "Smith");
    json j = person;
    // Fields that were not given are left out instead of being written as empty or null. The id is
    // there even before a save, as 0.
    EXPECT_EQ(j, (json{{"type", "person"}, {"title", "Dr."}, {"firstName", "John"}, {"lastName", "Smith"}, {"id", 0}}));
}

// Adds short ways to store a contact and a bare customer. The tests work through sessions that
// differ in customer, user and permissions.
class ContactDb : public PanelDb {
protected:
    // Construction and saving can both throw, and the exception passes through to the caller, so
    // field errors and save errors are caught alike. The id is read after save(), since a contact
    // that is not stored yet has id 0.
    uint64_t save(UserInfo& session, const json& input)
    {
        Contact c(input, "en");
        c.save(*conn, session);
        return c.getId();
    }
    // The bounds 0 and 0 give the row no place in the nested set. That is enough to own contacts,
    // but such a customer must not be used where the tree is read or changed.
    void addCustomer(uint64_t id, uint64_t owner)
    {
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES (" +
             std::to_string(id) + ", 'c" + std::to_string(id) + "', " + std::to_string(owner) + ", 0, 0, 2)");
    }
};

TEST_P(ContactDb, SaveChecksTypeAndCountry)
{
    struct Case {
        const char* what;
        json input;
        json expected;
    };
    // The second case has two faults, no company and an unknown country, and expects the company
    // message: the type rules are checked before the country is looked up. Type errors are a plain
    // text, country errors an object with the field's name.
    const std::vector<Case> cases = {
        {"person without last name", {{"type", "person"}, {"firstName", "A"}, {"countryCode", "DE"}},
         "Contact type set to 'person' but 'firstName' or 'lastName' is missing"},
        {"org without company before the country", {{"type", "org"}, {"countryCode", "ZZ"}},
         "Contact type set to 'org' but company is missing"},
        {"no country", {{"type", "org"}, {"company", "ACME"}}, {{"countryCode", "Invalid countyCode supplied"}}},
        {"unknown country", {{"type", "org"}, {"company", "ACME"}, {"countryCode", "ZZ"}},
         {{"countryCode", "Invalid countyCode supplied"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The constructor accepts all of these inputs; the refusal comes from the save.
        EXPECT_EQ(errorsOf([&] { save(admin, c.input); }), c.expected);
    }
    // The one row was there before this test, so none of the refused saves has left a contact.
    EXPECT_EQ(number("SELECT COUNT(*) FROM CONTACTS"), 1u);

    // Without a type the contact is stored as a person.
    const uint64_t id = save(admin, json{{"company", "ACME"}, {"countryCode", "DE"}, {"email", "info@acme.example"}});
    EXPECT_EQ(text("SELECT CON_TYPE FROM CONTACTS WHERE CON_ID=" + std::to_string(id)), "0");
    EXPECT_EQ(text("SELECT CON_SALUTATION FROM CONTACTS WHERE CON_ID=" + std::to_string(id)), "2");
    // The owner comes from the saving session, here customer 1, not from the input.
    EXPECT_EQ(text("SELECT CON_CUSTOMERID FROM CONTACTS WHERE CON_ID=" + std::to_string(id)), "1");
    EXPECT_EQ(text("SELECT CNT_COUNTRYCODE FROM CONTACTS, COUNTRIES WHERE CON_COUNTRYID=CNT_ID AND CON_ID=" +
                   std::to_string(id)),
              "DE");
    // One event for the one successful save; the refused ones wrote none.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=15"), 1u);
}

TEST_P(ContactDb, LoadEditAndRemoveBySession)
{
    // A translated country name where one exists.
    exec("INSERT INTO COUNTRYTRANS (CTT_COUNTRYCODE, CTT_LANG, CTT_COUNTRY) VALUES ('DE', 'de', 'Deutschland')");
    const json input = {{"type", "person"}, {"firstName", "Jo"}, {"lastName", "Owner"}, {"countryCode", "DE"}};
    const uint64_t own = save(admin, input);
    addCustomer(2, 1);
    // User id 0 means that this session has no user whose contact could be an exception to the
    // customer rule.
    TestCaller sub(2, 0, "de", {{1, 6}});
    const uint64_t foreign = save(sub, input);
    // The user of customer 2 whose contact customer 1 owns.
    const uint64_t subUser = addUser(2, "subuser", own);
    // A second session for the same customer, because the user's id is known only after the
    // insert.
    TestCaller subWithUser(2, static_cast<uint32_t>(subUser), "de", {{1, 6}});

    // Own contact: editable, with country and use count.
    Contact mine(*conn, admin, own);
    EXPECT_TRUE(mine.isEditable());
    json j = mine;
    EXPECT_EQ(j["country"], "Germany");
    // The one use is the user just added. It belongs to another customer, so uses are counted
    // across customers.
    EXPECT_EQ(j["useCount"], 1);
    // Another customer's contacts are not found, sub-customers' included...
    EXPECT_THROW(Contact(*conn, admin, foreign), basic_Object::NotFoundException);
    // A user of customer 2 does hold this contact, but this session is not that user. The
    // exception is tied to the session's user, not to its customer.
    EXPECT_THROW(Contact(*conn, sub, own), basic_Object::NotFoundException);
    // ...except the contact of the session's own user, which is never
    // editable.
    Contact users(*conn, subWithUser, own);
    EXPECT_FALSE(users.isEditable());
    // The language of the loading session picks the translated name; the English session above got
    // "Germany" from the same row.
    EXPECT_EQ(users.getCountryName(), "Deutschland");
    // The object remembers how it was loaded: save() and remove() both refuse a contact that was
    // not editable then, although the session holds the permission (1, 6).
    EXPECT_EQ(errorsOf([&] { users.save(*conn, subWithUser); }), "Not authorized to edit this object");
    EXPECT_EQ(errorsOf([&] { users.remove(*conn, subWithUser); }), "Not authorized to delete this object");
    // Without permission (1, 6) even the own customer's contact is read-only.
    TestCaller readOnly(1, 1, "en");
    Contact ro(*conn, readOnly, own);
    EXPECT_FALSE(ro.isEditable());

    // A change that modifies nothing still writes the row and the event.
    Contact again(*conn, admin, own);
    // Edits with the value already stored, so that nothing differs when it is saved.
    again.edit(json{{"lastName", "Owner"}});
    again.save(*conn, admin);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=17"), 1u);
    Contact changed(*conn, admin, own);
    changed.edit(json{{"email", "jo@example.org"}, {"city", "Bonn"}});
    changed.save(*conn, admin);
    EXPECT_EQ(text("SELECT CON_EMAIL FROM CONTACTS WHERE CON_ID=" + std::to_string(own)), "jo@example.org");
    // An edit changes the named fields in the loaded object, and the save keeps the others at
    // their loaded values.
    EXPECT_EQ(text("SELECT CON_LASTNAME FROM CONTACTS WHERE CON_ID=" + std::to_string(own)), "Owner");
    // The refused edit reports just the bad field and is not saved.
    EXPECT_EQ(errorsOf([&] { changed.edit(json{{"email", "bad"}}); }), (json{{"email", "Invalid input"}}));

    // In use by a user: refused with 503; unused: removed.
    try {
        // Caught by hand because the message is checked as well as the type. ADD_FAILURE covers
        // the path on which nothing is thrown.
        Contact(*conn, admin, own).remove(*conn, admin);
        ADD_FAILURE() << "removed a used contact";
    } catch (const basic_Object::NotAvailableException& e) {
        EXPECT_STREQ(e.what(), "Contact still in use");
    }
    // Takes the last use away behind the object's back. The contact is then loaded anew, so that
    // no earlier use count is carried into the removal.
    exec("DELETE FROM USERS WHERE U_ID=" + std::to_string(subUser));
    Contact(*conn, admin, own).remove(*conn, admin);
    EXPECT_EQ(number("SELECT COUNT(*) FROM CONTACTS WHERE CON_ID=" + std::to_string(own)), 0u);
    // One event for two attempts: the refused removal wrote none.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=16"), 1u);
}

TEST_P(ContactDb, AdministrativeReferenceCountsForRemovalOnly)
{
    const uint64_t id = save(admin, json{{"type", "org"}, {"company", "ACME"}, {"countryCode", "DE"}});
    // Refers to the contact from the customer row itself; no user holds it.
    exec("UPDATE CUSTOMERS SET CUST_ADMIN_C=" + std::to_string(id) + " WHERE CUST_ID=1");
    Contact c(*conn, admin, id);
    // The two counts differ on purpose: useCount in the JSON is 0, while getRefCount() also sees
    // the customer's administrative contact and gives 1. Removal has to go by the second, or the
    // customer would be left pointing at a deleted contact.
    EXPECT_EQ(static_cast<json>(c)["useCount"], 0);
    EXPECT_EQ(c.getRefCount(*conn), 1u);
    EXPECT_THROW(c.remove(*conn, admin), basic_Object::NotAvailableException);
}

TEST_P(ContactDb, CompactNameAndRowConstructor)
{
    struct Case {
        const char* type;
        const char* company;
        const char* last;
        const char* first;
        const char* expected;
    };
    // Type 1 shows its company, but falls back to "last, first" when the company is NULL or empty.
    // Type 0 ignores the company. The comma appears only between two names that are both there.
    for (const Case& c : std::initializer_list<Case>{{"1", "NULL", "'Smith'", "'John'", "Smith, John"},
                                                     {"1", "'ACME'", "'Smith'", "'John'", "ACME"},
                                                     {"1", "''", "'Smith'", "'John'", "Smith, John"},
                                                     {"0", "'ACME'", "'Smith'", "''", "Smith"},
                                                     {"0", "NULL", "NULL", "'John'", "John"}}) {
        SCOPED_TRACE(c.expected);
        // The values are selected as constants from a table row that serves just to yield one
        // result, so no contact has to be stored. They carry their own SQL quotes, which is how
        // NULL can stand beside text.
        auto s = conn->prepare((std::string("SELECT ") + c.type + " AS CON_TYPE, " + c.company + " AS CON_COMPANY, "
                                + c.last + " AS CON_LASTNAME, " + c.first
                                + " AS CON_FIRSTNAME FROM QUINTOVALE WHERE QV_KEY='dbschema'")
                                   .c_str());
        s->execute();
        EXPECT_EQ(Contact::getCompactName(s->fetchRow()), c.expected);
    }
    // A joined row with the prefix "R" and without country columns.
    save(admin, json{{"type", "person"}, {"firstName", "Ra"}, {"lastName", "Real"}, {"countryCode", "DE"}});
    // Each column name is the usual one with "R" in front, as in a join that reads several
    // contacts at once. The constructor gets the same "R" to find them.
    auto s = conn->prepare("SELECT CON_ID AS RCON_ID, CON_TYPE AS RCON_TYPE, CON_LASTNAME AS "
                           "RCON_LASTNAME FROM CONTACTS WHERE CON_LASTNAME='Real'");
    s->execute();
    Contact r(s->fetchRow(), "en", "R");
    // The stored first name "Ra" was not selected, so it is missing from the name: absent columns
    // count as not set.
    EXPECT_EQ(r.getFullName(), "Real");
    json j = r;
    EXPECT_FALSE(j.contains("country"));
    EXPECT_FALSE(j.contains("countryCode"));
    // No session is given to this constructor, so nothing can allow editing.
    EXPECT_FALSE(r.isEditable());
}

QV_ON_BOTH_BACKENDS(ContactDb);

} // namespace
