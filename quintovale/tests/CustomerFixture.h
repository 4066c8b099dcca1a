#pragma once
// A new panel database (the real schema with its first rows) on SQLite and
// on the private MariaDB server, with small helpers to read single values.

#include "DbBackends.h"
#include "common/Crypt.h"
#include "PanelSchema.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

// The field errors an object's input check throws from fn, its text where
// it names no field, "<no error>" when fn passes.
inline nlohmann::json errorsOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const basic_Object::InputException& e) {
        return e.errors.is_null() ? nlohmann::json(e.what()) : e.errors;
    }
    return nlohmann::json("<no error>");
}

// A caller as a session fills it from its rows: acting customer and user,
// language, permission list, time zone and id key.
struct TestCaller : UserInfo {
    TestCaller(uint32_t customer, uint32_t user, const std::string& language, std::list<PermissionPair> rights = {},
               const std::string& zone = "Etc/UTC")
    {
        _customerId = customer;
        _userId = user;
        _realCustomerId = customer;
        _realUserId = user;
        _userLanguage = language;
        _permissions = std::move(rights);
        _timeZone = zone;
        _cryptosalt = "testsalt";
    }
};

namespace customertest {

class PanelDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        Crypt::init(*conn);
    }

    // The first column of the first row as text ("<null>" for NULL, "<none>"
    // without a row).
    std::string text(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return "<none>";
        const char* v = row->string((unsigned short)0);
        return v ? v : "<null>";
    }
    uint64_t number(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->uint64((unsigned short)0) : UINT64_MAX;
    }

    // A user row made directly (the user object is not what these tests
    // are about).
    uint64_t addUser(uint64_t customer, const std::string& login, uint64_t contact, bool main = false)
    {
        exec("INSERT INTO USERS (U_CUSTOMERID, U_LOGIN, U_CONTACTID) VALUES (" + std::to_string(customer) + ", '" +
             login + "', " + std::to_string(contact) + ")");
        uint64_t id = conn->lastInsertId();
        if (main)
            exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (" +
                 std::to_string(id) + ", 0, 0)");
        return id;
    }

    // The administrator's session, allowed to manage contacts.
    TestCaller admin{1, 1, "en", {{1, 6}, {1, 7}}};
};

// With helpers that grow the customer tree through the objects themselves.
class CustomerTreeDb : public PanelDb {
protected:
    uint64_t newContact(UserInfo& session, const std::string& last)
    {
        Objects::Contact c(nlohmann::json{{"type", "person"}, {"firstName", "Jo"}, {"lastName", last},
                                          {"countryCode", "DE"}},
                           "en");
        c.save(*conn, session);
        return c.getId();
    }

    // A customer with its main user, created by session.
    uint64_t newCustomer(UserInfo& session, const std::string& cid, const std::string& login)
    {
        uint64_t contact = newContact(session, login);
        Objects::Customer c(nlohmann::json{{"id", cid},
                                           {"contact", contact},
                                           {"user", {{"login", login}, {"password", "Secret123"}, {"contact", contact}}}},
                            "en");
        c.save(*conn, session);
        return c.getId();
    }
};

} // namespace customertest

using customertest::CustomerTreeDb;
using customertest::PanelDb;
