// What the MySQL/MariaDB driver's two halves share: the statement's own
// record, and the values bound to a statement and read from its rows
// (mysql_values.cc), which the module's table of entry points names.
#pragma once

#include "libtessel/DB/db_driver.h"

#include <mysql.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvmysql {

struct StmtData {
    MYSQL_STMT* stmt;      // null for plain queries and after invalidation
    MYSQL_RES* result;     // plain-query result set
    // result columns
    MYSQL_BIND* resBinds;
    unsigned long* resLengths;
    my_bool* resNull;
    my_bool* resError;
    char** texts;          // 32-byte buffers for numbers and dates as text
    // parameters, one per placeholder
    MYSQL_BIND* params;
    unsigned long* paramLengths;
    my_bool* paramNull;
    int16_t bound;
    std::vector<MYSQL_TIME*>* times;  // copies of bound date-times
    std::vector<std::string*>* decimals; // texts of bound decimals
    uint64_t affected;
};

inline StmtData* data(DB_STMT* stmt)
{
    return static_cast<StmtData*>(stmt->drvData);
}

inline bool isTextType(enum_field_types t)
{
    switch (t) {
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
        return true;
    default:
        return false;
    }
}

inline bool isDateType(enum_field_types t)
{
    return t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_DATETIME;
}

// --- parameters

int paramString(DB_STMT* stmt, const char* value);
int paramInt32(DB_STMT* stmt, const int32_t* value);
int paramUInt32(DB_STMT* stmt, const uint32_t* value);
int paramInt64(DB_STMT* stmt, const int64_t* value);
int paramUInt64(DB_STMT* stmt, const uint64_t* value);
int paramFloat(DB_STMT* stmt, const float* value);
int paramDouble(DB_STMT* stmt, const double* value);
int paramDatetime(DB_STMT* stmt, const DB_TIME* value);
int paramDecimal(DB_STMT* stmt, const DB_DECIMAL* value);

// --- columns

const char* colString(DB_ROW* row, unsigned index);
int32_t colInt32(DB_ROW* row, unsigned index);
uint32_t colUInt32(DB_ROW* row, unsigned index);
int64_t colInt64(DB_ROW* row, unsigned index);
uint64_t colUInt64(DB_ROW* row, unsigned index);
float colFloat(DB_ROW* row, unsigned index);
double colDouble(DB_ROW* row, unsigned index);
int colDatetime(DB_ROW* row, unsigned index, DB_TIME* out);
DB_DECIMAL colDecimal(DB_ROW* row, unsigned index, int8_t scale);
bool colIsNull(DB_ROW* row, unsigned index);
int colType(DB_ROW* row, unsigned index);

} // namespace qvmysql
