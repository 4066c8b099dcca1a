#pragma once
// A new panel database (the real schema with its first rows) on SQLite and
// on the private MariaDB server, with small helpers to read single values.

#include "DbBackends.h"
#include "server/DbSchema.h"
#include "server/Objects/StandIns31.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

using StandIns31::UserInfo;

class PanelDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        DbSchema::create(*driver, *conn);
    }

    // The first column of the first row as text ("<null>" for NULL, "<none>"
    // without a row).
    std::string text(const std::string& sql)
    {
        std::unique_ptr<DB::Statement> s(conn->prepare(sql.c_str()));
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return "<none>";
        const char* v = row->string((unsigned short)0);
        return v ? v : "<null>";
    }
    uint64_t number(const std::string& sql)
    {
        std::unique_ptr<DB::Statement> s(conn->prepare(sql.c_str()));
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
    UserInfo admin{1, 1, "en", {{1, 6}, {1, 7}}};
};
