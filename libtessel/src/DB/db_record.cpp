// The statement recorder of a connection (db_conn_record_statements): each
// statement that ran, in the database's own text with its bound values
// written in, for the database's own client to run the same work again.

#include "DB/db_record.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct DB_RECORDER {
    void (*fn)(void* context, const char* sql, size_t length);
    void* context;
    // Statements handed to fn, so that a transaction's start or end can tell
    // whether its driver sent one of its own.
    uint64_t count = 0;
};

namespace {

struct Param {
    qvdb::ParamType type;
    const void* value;
};

// The values bound since the last execution; a bind after an execution
// starts the list again, as the drivers number parameters from 1 again.
struct Params {
    std::vector<Param> values;
    bool spent = false;
};

Params* paramsOf(DB_STMT* stmt)
{
    return static_cast<Params*>(stmt->recordedParams);
}

bool mysqlText(const DB_CONN* conn)
{
    return conn->drv->key && strcmp(conn->drv->key, "mysql") == 0;
}

// A string literal as the database reads it back: MySQL and MariaDB read
// backslash escapes inside quotes, SQLite does not. A line break is never
// written raw: both clients read a script's CR LF as a plain LF, so MySQL
// gets its escapes and SQLite the characters by number, joined to the
// text's pieces in parentheses that keep it one operand wherever it stands.
void quote(std::string& out, const char* text, bool backslashes)
{
    const bool breaks = strpbrk(text, "\r\n") != nullptr;
    const bool joined = breaks && !backslashes;
    if (joined)
        out += '(';
    out += '\'';
    for (const char* c = text; *c; ++c) {
        if (*c == '\r' || *c == '\n') {
            if (backslashes)
                out += *c == '\r' ? "\\r" : "\\n";
            else
                out += *c == '\r' ? "'||char(13)||'" : "'||char(10)||'";
            continue;
        }
        if (*c == '\'')
            out += '\'';
        else if (backslashes && *c == '\\')
            out += '\\';
        out += *c;
    }
    out += '\'';
    if (joined)
        out += ')';
}

// A floating value as the database reads back what it stored of the bound
// one: neither client reads "nan" or "inf". Both store NULL for NaN; SQLite
// keeps an infinity (9e999 reads as one), MySQL and MariaDB store the
// largest value of its sign that the bound type holds in its place. A FLOAT
// column refuses the largest double as out of range, so a float's infinity
// is the largest float.
enum class Width { Single, Double };

void floating(std::string& out, double v, Width width, bool mysql)
{
    char text[64];
    if (std::isnan(v)) {
        out += "NULL";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-" : "";
        if (!mysql)
            out += "9e999";
        else
            out += width == Width::Single ? "3.4028234663852886e+38" : "1.7976931348623157e+308";
        return;
    }
    snprintf(text, sizeof text, "%.17g", v);
    out += text;
}

// `backslashes` stands for MySQL and MariaDB, whose literals read them.
void literal(std::string& out, const Param& p, bool backslashes)
{
    if (!p.value) {
        out += "NULL";
        return;
    }
    char text[64];
    switch (p.type) {
    case qvdb::ParamType::String:
        quote(out, static_cast<const char*>(p.value), backslashes);
        return;
    case qvdb::ParamType::Int32:
        snprintf(text, sizeof text, "%" PRId32, *static_cast<const int32_t*>(p.value));
        break;
    case qvdb::ParamType::UInt32:
        snprintf(text, sizeof text, "%" PRIu32, *static_cast<const uint32_t*>(p.value));
        break;
    case qvdb::ParamType::Int64:
        snprintf(text, sizeof text, "%" PRId64, *static_cast<const int64_t*>(p.value));
        break;
    case qvdb::ParamType::UInt64:
        // SQLite keeps 64 bits signed: the driver binds the same bits, and
        // a literal past INT64_MAX would be read as a float.
        if (backslashes)
            snprintf(text, sizeof text, "%" PRIu64, *static_cast<const uint64_t*>(p.value));
        else
            snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(*static_cast<const uint64_t*>(p.value)));
        break;
    case qvdb::ParamType::Float:
        floating(out, static_cast<double>(*static_cast<const float*>(p.value)), Width::Single, backslashes);
        return;
    case qvdb::ParamType::Double:
        floating(out, *static_cast<const double*>(p.value), Width::Double, backslashes);
        return;
    case qvdb::ParamType::DateTime: {
        const auto* t = static_cast<const DB_TIME*>(p.value);
        snprintf(text, sizeof text, "'%04u-%02u-%02u %02u:%02u:%02u'", t->year, t->month, t->day, t->hour, t->minute,
                 t->second);
        break;
    }
    case qvdb::ParamType::Decimal: {
        const auto* d = static_cast<const DB_DECIMAL*>(p.value);
        std::string digits = std::to_string(d->value < 0 ? -static_cast<uint64_t>(d->value)
                                                         : static_cast<uint64_t>(d->value));
        if (d->value < 0)
            out += '-';
        if (d->scale > 0) {
            const size_t scale = static_cast<size_t>(d->scale);
            if (digits.size() <= scale)
                digits = std::string(scale - digits.size() + 1, '0') + digits;
            const size_t point = digits.size() - scale;
            out.append(digits, 0, point).append(".").append(digits, point, std::string::npos);
            return;
        }
        out += digits;
        if (d->scale < 0 && d->value != 0)
            out.append(static_cast<size_t>(-d->scale), '0');
        return;
    }
    }
    out += text;
}

// The statement's text with each placeholder replaced by its value: "?N"
// (SQLite) stands for parameter N, a bare "?" for the next one of the
// statement's map. Quoted texts and names are copied as they are.
std::string render(const DB_STMT* stmt, const Params* params)
{
    const bool backslashes = mysqlText(stmt->conn);
    const char* sql = stmt->sql;
    std::string out;
    out.reserve(strlen(sql) + 16);
    unsigned placeholder = 0;
    for (const char* c = sql; *c;) {
        if (*c == '\'' || *c == '"' || *c == '`') {
            const char q = *c;
            out += *c++;
            while (*c) {
                if (backslashes && q != '`' && *c == '\\' && c[1]) {
                    out += *c++;
                    out += *c++;
                    continue;
                }
                out += *c;
                if (*c++ == q) {
                    if (*c != q)
                        break;
                    out += *c++;
                }
            }
            continue;
        }
        if (*c != '?') {
            out += *c++;
            continue;
        }
        ++c;
        unsigned number = 0;
        if (*c >= '0' && *c <= '9') {
            while (*c >= '0' && *c <= '9')
                number = number * 10 + static_cast<unsigned>(*c++ - '0');
        } else {
            ++placeholder;
            number = stmt->map && placeholder <= stmt->map[0] ? stmt->map[placeholder] : placeholder;
        }
        if (params && number >= 1 && number <= params->values.size())
            literal(out, params->values[number - 1], backslashes);
        else
            out += "NULL";
    }
    return out;
}

void hand(DB_RECORDER* r, const std::string& text)
{
    r->count++;
    r->fn(r->context, text.data(), text.size());
}

} // namespace

namespace qvdb {

void recordParam(DB_STMT* stmt, ParamType type, const void* value)
{
    Params* p = paramsOf(stmt);
    if (!p) {
        p = new (std::nothrow) Params;
        if (!p)
            return;
        stmt->recordedParams = p;
    }
    if (p->spent) {
        p->values.clear();
        p->spent = false;
    }
    p->values.push_back({type, value});
}

void recordExecuted(DB_STMT* stmt)
{
    Params* p = paramsOf(stmt);
    hand(stmt->conn->recorder, render(stmt, p));
    if (p)
        p->spent = true;
}

uint64_t recordedCount(DB_CONN* conn)
{
    return conn->recorder ? conn->recorder->count : 0;
}

void recordTransactionWord(DB_CONN* conn, uint64_t countBefore, const char* word)
{
    if (conn->recorder && conn->recorder->count == countBefore)
        hand(conn->recorder, word);
}

void forgetParams(DB_STMT* stmt)
{
    delete paramsOf(stmt);
    stmt->recordedParams = nullptr;
}

void dropRecorder(DB_CONN* conn)
{
    delete conn->recorder;
    conn->recorder = nullptr;
}

} // namespace qvdb

extern "C" int db_conn_record_statements(DB_CONN* conn, void (*fn)(void* context, const char* sql, size_t length),
                                         void* context)
{
    if (!conn)
        return -1;
    if (!fn) {
        qvdb::dropRecorder(conn);
        return 0;
    }
    if (!conn->recorder) {
        conn->recorder = new (std::nothrow) DB_RECORDER;
        if (!conn->recorder)
            return -1;
    }
    conn->recorder->fn = fn;
    conn->recorder->context = context;
    return 0;
}
