// The values bound to a MySQL/MariaDB statement and read from its rows:
// each bound value is copied into the statement's own buffers, because the
// client library reads them only when the statement is executed; a column
// is converted from the type the server sent to the one asked for.

#include "mysql_driver.h"
#include "mysql_support.h"
#include "../common/DriverCommon.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qvmysql {

// --- parameters --------------------------------------------------------------------

// Binds the next parameter at every placeholder that stands for it; fill
// sets up one client binding.
template <typename Fill>
int bindNext(DB_STMT* stmt, bool isNull, Fill fill)
{
    // Parameters are bound strictly in order, and bound counts parameters, not placeholders. The
    // map is indexed from 1 and gives the parameter number of each placeholder: with 1, 2, 1 the
    // first call fills params[0] and params[2], the second fills params[1]. A value is therefore
    // passed once however often the SQL repeats it.
    StmtData* d = data(stmt);
    if (qvdrv::allParamsBound(stmt, d->bound))
        return -1;
    unsigned n = static_cast<unsigned>(d->bound) + 1;
    int placeholders = stmt->placeholderCount;
    for (int i = 0; i < placeholders; i++) {
        if (!stmt->map || stmt->map[i + 1] != n)
            continue;
        MYSQL_BIND& b = d->params[i];
        // Clears what an earlier execution left in the binding, such as another type or the
        // unsigned flag.
        memset(&b, 0, sizeof(b));
        d->paramNull[i] = isNull ? 1 : 0;
        // The client library keeps these pointers until the execution, so they must point into the
        // statement's arrays and not at locals.
        b.is_null = &d->paramNull[i];
        b.length = &d->paramLengths[i];
        if (isNull)
            b.buffer_type = MYSQL_TYPE_NULL;
        else if (fill(b, d->paramLengths[i]) != 0)
            return -1;
    }
    // Counted only after every placeholder was filled; a failed fill leaves the same parameter
    // next in line.
    d->bound++;
    return 0;
}

// The binding keeps the caller's pointer, so the string must stay valid and unchanged until the
// statement is executed. The length is taken now. For null the lambda is not run, so strlen never
// sees it.
int paramString(DB_STMT* stmt, const char* value)
{
    return bindNext(stmt, value == nullptr, [&](MYSQL_BIND& b, unsigned long& len) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(value);
        len = strlen(value);
        b.buffer_length = len;
        return 0;
    });
}

// Shared by the fixed-size numbers. The binding points at the caller's variable, which must live
// until the execution and is read with the width that type implies, so T and type must agree in
// size.
template <typename T>
int paramNumber(DB_STMT* stmt, const T* value, enum_field_types type, bool isUnsigned)
{
    return bindNext(stmt, value == nullptr, [&](MYSQL_BIND& b, unsigned long&) {
        b.buffer_type = type;
        b.buffer = const_cast<T*>(value);
        b.is_unsigned = isUnsigned;
        return 0;
    });
}

int paramInt32(DB_STMT* stmt, const int32_t* value)
{
    return paramNumber(stmt, value, MYSQL_TYPE_LONG, false);
}

// The unsigned flag makes 4294967295 arrive as that number and not as -1.
int paramUInt32(DB_STMT* stmt, const uint32_t* value)
{
    return paramNumber(stmt, value, MYSQL_TYPE_LONG, true);
}

int paramInt64(DB_STMT* stmt, const int64_t* value)
{
    return paramNumber(stmt, value, MYSQL_TYPE_LONGLONG, false);
}

int paramUInt64(DB_STMT* stmt, const uint64_t* value)
{
    return paramNumber(stmt, value, MYSQL_TYPE_LONGLONG, true);
}

int paramFloat(DB_STMT* stmt, const float* value)
{
    return paramNumber(stmt, value, MYSQL_TYPE_FLOAT, false);
}

int paramDouble(DB_STMT* stmt, const double* value)
{
    return paramNumber(stmt, value, MYSQL_TYPE_DOUBLE, false);
}

// The server's structure differs from DB_TIME, so a converted copy is bound and the caller's value
// may go away after the call.
int paramDatetime(DB_STMT* stmt, const DB_TIME* value)
{
    MYSQL_TIME* copy = nullptr;
    if (value) {
        // Zeroed memory leaves the fraction of a second and the sign at 0.
        copy = static_cast<MYSQL_TIME*>(calloc(1, sizeof(MYSQL_TIME)));
        if (!copy) {
            db_error_printf(stmt->conn, "Error while binding parameter: %s", strerror(errno));
            return -1;
        }
        copy->year = value->year;
        copy->month = value->month;
        copy->day = value->day;
        copy->hour = value->hour;
        copy->minute = value->minute;
        copy->second = value->second;
        copy->time_type = MYSQL_TIMESTAMP_DATETIME;
        // Handed to the statement's list before binding, so the copy has an owner even when
        // bindNext fails.
        data(stmt)->times->push_back(copy);
    }
    return bindNext(stmt, value == nullptr, [&](MYSQL_BIND& b, unsigned long&) {
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = copy;
        b.buffer_length = sizeof(MYSQL_TIME);
        return 0;
    });
}

// Sent as text, which keeps every digit where a double would round.
int paramDecimal(DB_STMT* stmt, const DB_DECIMAL* value)
{
    std::string* text = nullptr;
    if (value) {
        // Each string is allocated on its own and the list holds pointers: growing a vector of
        // strings could move short texts and leave the bound buffer dangling.
        text = new std::string(qvmysql::formatDecimal(*value));
        data(stmt)->decimals->push_back(text);
    }
    return bindNext(stmt, value == nullptr, [&](MYSQL_BIND& b, unsigned long& len) {
        b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
        b.buffer = text->data();
        len = text->size();
        b.buffer_length = len;
        return 0;
    });
}

// --- columns ---------------------------------------------------------------------------

struct Col {
    // Selects which source is used: text for a plain query, bind for a prepared one. The other
    // stays null.
    bool plain;
    const char* text;  // plain query: the value
    MYSQL_BIND* bind;  // prepared
    bool isNull;
    StmtData* d;
    unsigned index;
};

// Gives the column readers one view of both kinds of result. A negative placeholderCount marks a
// plain query. isNull starts as true and is cleared only when a value was found, so a missing row,
// record or result binding reads as NULL, and callers that checked isNull may use text or bind.
// The index is not compared with the column count; that is the caller's part.
Col column(DB_ROW* row, unsigned index)
{
    DB_STMT* stmt = row->stmt;
    StmtData* d = data(stmt);
    Col c{stmt->placeholderCount < 0, nullptr, nullptr, true, d, index};
    if (!d)
        return c;
    if (c.plain) {
        auto r = static_cast<MYSQL_ROW>(row->data);
        c.text = r ? r[index] : nullptr;
        c.isNull = c.text == nullptr;
    } else if (d->resBinds) {
        c.bind = &d->resBinds[index];
        c.isNull = d->resNull[index] != 0;
    }
    return c;
}

bool isIntegerType(enum_field_types t)
{
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
           t == MYSQL_TYPE_LONGLONG;
}

bool isFloatType(enum_field_types t)
{
    return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE;
}

// The text of a prepared text column, terminated; null when it did not fit.
const char* boundText(const Col& c)
{
    // The length is the value's full size, so one above buffer_length means the text was cut. A
    // length equal to buffer_length puts the terminator one byte behind it, so the allocation must
    // have room for that byte.
    if (c.d->resError[c.index] || c.d->resLengths[c.index] > c.bind->buffer_length)
        return nullptr;
    char* buf = static_cast<char*>(c.bind->buffer);
    buf[c.d->resLengths[c.index]] = '\0';
    return buf;
}

// Reads the buffer with the width of its type; a 24-bit integer arrives in four bytes. An unsigned
// 64-bit value above the signed range comes out negative, which is why intUnsigned reads that case
// itself.
int64_t intSigned(const Col& c)
{
    const void* p = c.bind->buffer;
    bool u = c.bind->is_unsigned;
    switch (c.bind->buffer_type) {
    case MYSQL_TYPE_TINY:
        return u ? *static_cast<const uint8_t*>(p) : *static_cast<const int8_t*>(p);
    case MYSQL_TYPE_SHORT:
        return u ? *static_cast<const uint16_t*>(p) : *static_cast<const int16_t*>(p);
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
        // Without the cast both branches would take the type uint32_t, and -1 would turn into
        // 4294967295. The narrower types above are promoted to int and need none.
        return u ? static_cast<int64_t>(*static_cast<const uint32_t*>(p)) : *static_cast<const int32_t*>(p);
    default:
        return *static_cast<const int64_t*>(p);
    }
}

// Signed values are converted modulo 2^64, so -1 becomes 18446744073709551615.
uint64_t intUnsigned(const Col& c)
{
    if (c.bind->buffer_type == MYSQL_TYPE_LONGLONG && c.bind->is_unsigned)
        return *static_cast<const uint64_t*>(c.bind->buffer);
    return static_cast<uint64_t>(intSigned(c));
}

double floatValue(const Col& c)
{
    if (c.bind->buffer_type == MYSQL_TYPE_FLOAT)
        return *static_cast<const float*>(c.bind->buffer);
    return *static_cast<const double*>(c.bind->buffer);
}

// A double cut toward zero into an integer type, clamped to its range.
template <typename T>
T cutToward(double v)
{
    // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
    // settled before the cast. For int32_t, 3e9 gives 2147483647 and -2.9 gives -2.
    if (std::isnan(v))
        return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // The largest int64_t rounds up to 2^63 as a double, which no longer fits; >= catches that
    // value too.
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Rounds where floating columns are cut: "2.5" gives 3 and "-2.5" gives -3. Null text, or text
// parseDecimal refuses, gives 0.
int64_t roundedDecimal(const char* text)
{
    int rc = 0;
    DB_DECIMAL d = qvmysql::parseDecimal(text, 0, &rc);
    return rc == 0 ? d.value : 0;
}

// Allocated at the first use of a column and kept for later rows, so the next conversion of the
// same column overwrites the text returned before.
char* textBuffer(const Col& c)
{
    char*& t = c.d->texts[c.index];
    if (!t)
        t = static_cast<char*>(calloc(1, 32));
    return t;
}

// The caller does not own the result: it lies in the client library's row or in the statement's
// buffers. Text and decimal columns are returned in place, other types are formatted into the
// column's text buffer.
const char* colString(DB_ROW* row, unsigned index)
{
    Col c = column(row, index);
    if (c.isNull)
        return nullptr;
    if (c.plain)
        return c.text;
    if (!c.bind)
        return nullptr;
    enum_field_types t = c.bind->buffer_type;
    if (isTextType(t) || t == MYSQL_TYPE_NEWDECIMAL)
        return boundText(c);
    char* buf = textBuffer(c);
    if (!buf)
        return nullptr;
    if (isIntegerType(t)) {
        if (c.bind->is_unsigned)
            snprintf(buf, 32, "%llu", static_cast<unsigned long long>(intUnsigned(c)));
        else
            snprintf(buf, 32, "%lli", static_cast<long long>(intSigned(c)));
        return buf;
    }
    if (isFloatType(t)) {
        // "%f" of a large double needs more than 32 bytes.
        int len = snprintf(buf, 32, "%f", floatValue(c));
        // snprintf returns the length without the terminator, so 31 characters still fit. 1e30
        // prints as 38 and needs 39 bytes.
        if (len >= 32) {
            char* bigger = static_cast<char*>(realloc(buf, static_cast<size_t>(len) + 1));
            if (!bigger)
                return nullptr;
            // Stored at once, because realloc may have released the old block. If it failed
            // instead, the old one is still valid and recorded.
            c.d->texts[c.index] = bigger;
            snprintf(bigger, static_cast<size_t>(len) + 1, "%f", floatValue(c));
            return bigger;
        }
        return buf;
    }
    if (isDateType(t)) {
        auto* tm = static_cast<const MYSQL_TIME*>(c.bind->buffer);
        // Fractions of a second are left out.
        snprintf(buf, 32, "%04u-%02u-%02u %02u:%02u:%02u", tm->year, tm->month, tm->day, tm->hour, tm->minute,
                 tm->second);
        return buf;
    }
    return nullptr;
}

// The integer value of a column, or nullopt for the "other types".
template <typename T>
std::optional<T> integerOf(const Col& c)
{
    // Only a 64-bit unsigned target needs strtoull, for numbers above the signed range; the others
    // fit strtoll and then keep their low bits.
    if (c.plain)
        return std::is_unsigned_v<T> && sizeof(T) == 8 ? static_cast<T>(strtoull(c.text, nullptr, 10))
                                                       : static_cast<T>(strtoll(c.text, nullptr, 10));
    if (!c.bind)
        return std::nullopt;
    enum_field_types t = c.bind->buffer_type;
    if (isIntegerType(t))
        return std::is_unsigned_v<T> ? static_cast<T>(intUnsigned(c)) : static_cast<T>(intSigned(c));
    // Floating values are clamped while integers keep their low bits: 4294967297 read as int32_t
    // gives 2147483647 from a DOUBLE and 1 from a BIGINT.
    if (isFloatType(t))
        return cutToward<T>(floatValue(c));
    if (t == MYSQL_TYPE_NEWDECIMAL) {
        const char* text = boundText(c);
        return static_cast<T>(roundedDecimal(text));
    }
    if (isTextType(t)) {
        const char* text = boundText(c);
        if (!text)
            return T(0);
        return std::is_unsigned_v<T> && sizeof(T) == 8 ? static_cast<T>(strtoull(text, nullptr, 10))
                                                       : static_cast<T>(strtoll(text, nullptr, 10));
    }
    return std::nullopt;
}

int32_t colInt32(DB_ROW* row, unsigned index)
{
    Col c = column(row, index);
    if (c.isNull)
        return 0;
    // A type with no integer reading, such as a date, gives -1 here and 0 in the unsigned readers,
    // while NULL gives 0 in both.
    return integerOf<int32_t>(c).value_or(-1);
}

uint32_t colUInt32(DB_ROW* row, unsigned index)
{
    Col c = column(row, index);
    if (c.isNull)
        return 0;
    return integerOf<uint32_t>(c).value_or(0);
}

int64_t colInt64(DB_ROW* row, unsigned index)
{
    Col c = column(row, index);
    if (c.isNull)
        return 0;
    return integerOf<int64_t>(c).value_or(-1);
}

uint64_t colUInt64(DB_ROW* row, unsigned index)
{
    Col c = column(row, index);
    if (c.isNull)
        return 0;
    return integerOf<uint64_t>(c).value_or(0);
}

// Expects a column already known not to be NULL. Dates and other types without a numeric reading
// give 0.
double doubleOf(const Col& c)
{
    if (c.plain)
        return strtod(c.text, nullptr);
    if (!c.bind)
        return 0;
    enum_field_types t = c.bind->buffer_type;
    if (isIntegerType(t))
        return c.bind->is_unsigned ? static_cast<double>(intUnsigned(c)) : static_cast<double>(intSigned(c));
    if (isFloatType(t))
        return floatValue(c);
    if (t == MYSQL_TYPE_NEWDECIMAL || isTextType(t)) {
        const char* text = boundText(c);
        return text ? strtod(text, nullptr) : 0;
    }
    return 0;
}

float colFloat(DB_ROW* row, unsigned index)
{
    Col c = column(row, index);
    if (c.isNull)
        return 0;
    // Parsed straight to float, which avoids rounding first to double and then again.
    if (c.plain)
        return strtof(c.text, nullptr);
    return static_cast<float>(doubleOf(c));
}

double colDouble(DB_ROW* row, unsigned index)
{
    Col c = column(row, index);
    return c.isNull ? 0 : doubleOf(c);
}

// Works for prepared statements only, as a plain query delivers dates as text, which is not parsed
// here. out is untouched on failure.
int colDatetime(DB_ROW* row, unsigned index, DB_TIME* out)
{
    Col c = column(row, index);
    if (c.isNull || c.plain || !c.bind || !isDateType(c.bind->buffer_type))
        return -1;
    auto* tm = static_cast<const MYSQL_TIME*>(c.bind->buffer);
    *out = DB_TIME{tm->year, tm->month, tm->day, tm->hour, tm->minute, tm->second};
    return 0;
}

// The scale must be at most 18 for the result to fit; 0 gives 1.
int64_t pow10(int scale)
{
    int64_t p = 1;
    for (int i = 0; i < scale; i++)
        p *= 10;
    return p;
}

// The result carries the requested scale, with a negative one taken as 0, even when the value is
// NULL or unreadable. Plain and floating values are cut after scaling, prepared decimals and texts
// are rounded: "1.239" with scale 2 gives 123 from a plain query and 124 from a prepared one. An
// integer 7 becomes 700.
DB_DECIMAL colDecimal(DB_ROW* row, unsigned index, int8_t scale)
{
    int s = scale < 0 ? 0 : scale;
    DB_DECIMAL none{0, static_cast<int8_t>(s)};
    Col c = column(row, index);
    if (c.isNull)
        return none;
    if (c.plain)
        return DB_DECIMAL{static_cast<int64_t>(strtod(c.text, nullptr) * static_cast<double>(pow10(s))),
                          static_cast<int8_t>(s)};
    if (!c.bind)
        return none;
    enum_field_types t = c.bind->buffer_type;
    if (isIntegerType(t))
        return DB_DECIMAL{intSigned(c) * pow10(s), static_cast<int8_t>(s)};
    if (isFloatType(t))
        return DB_DECIMAL{static_cast<int64_t>(floatValue(c) * static_cast<double>(pow10(s))), static_cast<int8_t>(s)};
    if (t == MYSQL_TYPE_NEWDECIMAL || isTextType(t)) {
        int rc = 0;
        DB_DECIMAL d = qvmysql::parseDecimal(boundText(c), s, &rc);
        return rc == 0 ? DB_DECIMAL{d.value, static_cast<int8_t>(s)} : none;
    }
    return none;
}

bool colIsNull(DB_ROW* row, unsigned index)
{
    return column(row, index).isNull;
}

// Describes the current value rather than the declared column: a NULL in an integer column reports
// DB_COLTYPE_NULL. A plain query reports text for every other value, so the same number is text
// there and an integer from a prepared statement.
int colType(DB_ROW* row, unsigned index)
{
    Col c = column(row, index);
    if (c.isNull)
        return DB_COLTYPE_NULL;
    if (c.plain)
        return DB_COLTYPE_TEXT;
    if (!c.bind)
        return DB_COLTYPE_NULL;
    enum_field_types t = c.bind->buffer_type;
    if (isIntegerType(t))
        return DB_COLTYPE_INT;
    if (isFloatType(t))
        return DB_COLTYPE_FLOAT;
    if (isDateType(t))
        return DB_COLTYPE_DATETIME;
    if (t == MYSQL_TYPE_NEWDECIMAL)
        return DB_COLTYPE_DECIMAL;
    if (t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB || t == MYSQL_TYPE_BLOB ||
        t == MYSQL_TYPE_VAR_STRING || t == MYSQL_TYPE_STRING)
        return DB_COLTYPE_TEXT;
    return DB_COLTYPE_OTHER;
}

} // namespace qvmysql
