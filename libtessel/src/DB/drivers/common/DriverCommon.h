#pragma once
// Pieces that every driver module needs alike. Header-only: the modules do
// not link libtessel's private objects, so each compiles its own copy.

#include "libtessel/DB/db.h"
#include "libtessel/DB/db_driver.h"

#include <cstdlib>

namespace qvdrv {

// Frees the names of a statement's result columns; colCount says how many
// were made, so a half-built list is freed as well.
inline void freeColumnNames(DB_STMT* stmt)
{
    if (stmt->colNames) {
        for (int i = 0; i < stmt->colCount; i++)
            free(stmt->colNames[i]);
        free(stmt->colNames);
        stmt->colNames = nullptr;
    }
}

// True, after reporting it on the connection, when `bound` parameters already
// fill every one the statement has.
inline bool allParamsBound(DB_STMT* stmt, int bound)
{
    if (bound < stmt->paramCount)
        return false;
    db_error_printf(stmt->conn, "Unexpected SQL parameter (%i parameters expected)", stmt->paramCount);
    return true;
}

} // namespace qvdrv
