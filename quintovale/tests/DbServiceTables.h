#pragma once
// The database services' own columns and tables that customer databases
// read (DBS_FOUND, DBSERVERACCESS, DBCONFIG), added to a test's panel
// database where its schema does not have them yet, as the database-service
// records define them; a schema that has them is left as it is.

#include "libtessel/DB/DB.h"

#include <memory>

namespace dbservicetest {

inline bool hasTable(DB::Connection& conn, const char* probe)
{
    try {
        std::unique_ptr<DB::Statement> st(conn.prepare(probe));
        st->execute();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

inline void ensureServiceTables(DB::Connection& conn)
{
    if (!hasTable(conn, "SELECT DBS_FOUND FROM DBSERVERS"))
        conn.exec("ALTER TABLE DBSERVERS ADD DBS_FOUND TINYINT UNSIGNED DEFAULT 0 NOT NULL");
    if (!hasTable(conn, "SELECT DBA_ID FROM DBSERVERACCESS"))
        conn.exec("CREATE TABLE DBSERVERACCESS (DBA_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
                  "DBA_DBSID INTEGER UNSIGNED NOT NULL, DBA_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
                  "DBA_ADDRESS VARCHAR(64), DBA_NETMASK TINYINT UNSIGNED)");
    if (!hasTable(conn, "SELECT DBC_KEY FROM DBCONFIG"))
        conn.exec("CREATE TABLE DBCONFIG (DBC_SERVERID INTEGER UNSIGNED NOT NULL, DBC_KEY VARCHAR(64), DBC_VALUE TEXT)");
}

} // namespace dbservicetest
