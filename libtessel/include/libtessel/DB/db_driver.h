#pragma once
// The contract between the database core and its drivers: the records the
// core shares with a driver, the driver's function table, the syntax tree of
// the portable SQL dialect that a driver's translation hook sees, and the
// module descriptor through which a driver file is loaded.
//
// Records are shared only between the core and drivers of the same build;
// a module carries DB_DRV_ABI_VERSION so that a stale file is refused.

#include "libtessel/DB/db.h"

#include <stdbool.h>
#include <stddef.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DB_DRV_ABI_VERSION 6
#define DB_ERROR_TEXT_SIZE 256
#define DB_CONN_END_HOOKS 4

// --- syntax tree ---------------------------------------------------------

enum DB_NODE_KIND {
    DB_N_SELECT = 0,        // f0.i quantifier, f1 select list, f2 table expression
    DB_N_INSERT = 1,        // f0 table, f1 source (DB_N_INSERT_COLUMNS or a query)
    DB_N_UPDATE = 2,        // f0 table, f1 assignments, f2 condition or null
    DB_N_DELETE = 3,        // f0 table, f1 condition or null
    DB_N_ALTER_TABLE = 4,   // f0 table, f1 action (DB_N_ADD_COLUMN, DB_N_RENAME_TO)
    DB_N_DROP = 5,          // f0.i DB_DROP_*, f1 name, f2.i if-exists, f3 table (indexes)
    DB_N_CREATE_TABLE = 6,  // f0 table, f1 elements, f2.i if-not-exists
    DB_N_TABLE_EXP = 7,     // f0 from list, f1 where, f2 group by, f3 having (each may be null)
    DB_N_UNION = 8,         // f0 left, f1 right
    DB_N_BEGIN = 9,
    DB_N_COMMIT = 10,
    DB_N_ROLLBACK = 11,
    DB_N_LIST = 14,         // f0 list so far or first element, f1 next element or null
    DB_N_IDENTIFIER = 15,   // f0.text ("*" for select-all and COUNT(*))
    DB_N_NUMBER = 16,       // f0.text as written
    DB_N_PARAMETER = 17,    // f0.i parameter number
    DB_N_STRING = 18,       // f0.text after escape processing
    DB_N_PARENS = 19,       // f0 inner
    DB_N_VALUES = 20,       // f0 rows (each DB_N_PARENS around a list)
    DB_N_INSERT_COLUMNS = 21, // f0 columns, f1 query
    DB_N_ALIAS = 22,        // f0 expression or table, f1 alias identifier
    DB_N_QUALIFIED = 23,    // f0 qualifier identifier, f1 name (identifier, "*" or qualified)
    DB_N_OR = 24,           // f0 left, f1 right
    DB_N_AND = 25,          // f0 left, f1 right
    DB_N_NOT = 26,          // f0 operand
    DB_N_IS = 27,           // f0 operand, f1 DB_N_NULL or null, f2.i DB_TRUTH_* when f1 is null
    DB_N_IS_NOT = 28,       // as DB_N_IS
    DB_N_COMPARISON = 30,   // f0.i DB_CMP_*, f1 left, f2 right
    DB_N_ARITHMETIC = 31,   // f0.i operator character, f1 left, f2 right
    DB_N_CONCAT = 32,       // f0 left, f1 right
    DB_N_SORT_KEY = 33,     // f0 column, f1.i DB_SORT_*
    DB_N_ORDER_BY = 34,     // f0 statement, f1 sort keys
    DB_N_NULL = 35,
    DB_N_ASSIGNMENT = 36,   // f0 column, f1 value
    DB_N_JOIN = 40,         // f0 left, f1.i DB_JOIN_* bits, f2 right, f3 condition or null
    DB_N_COALESCE = 42,     // f0 arguments
    DB_N_IF = 43,           // f0 condition, f1 then, f2 else
    DB_N_CHAR_LENGTH = 44,  // f0 argument
    DB_N_AGGREGATE = 45,    // f0.i DB_AGG_*, f1.i quantifier, f2 argument, f3.i 1 for OVER ()
    DB_N_LIMIT = 46,        // f0 row count, f1 offset or null
    DB_N_LIMIT_WRAP = 47,   // f0 statement, f1 limit
    DB_N_LIKE = 48,         // f0 value, f1 pattern
    DB_N_NOT_LIKE = 49,     // f0 value, f1 pattern
    DB_N_COLUMN_DEF = 50,   // f0 name, f1 data type, f2 default or null, f3.i DB_COLDEF_* bits
    DB_N_DATA_TYPE = 51,    // f0.i DB_TYPE_*, f1 length (VARCHAR) or null, f2.i unsigned
    DB_N_ADD_COLUMN = 52,   // f0 column definition
    DB_N_RENAME_TO = 54,    // f0 new table name
    DB_N_PRIMARY_KEY = 55,  // f0 columns
    DB_N_CREATE_INDEX = 56, // f0.i unique, f1 name, f2 table, f3 columns, f4.i if-not-exists
    DB_N_FOREIGN_KEY = 57,  // f0 columns, f1 table, f2 referenced columns, f3.i DB_FK_*
    DB_N_IN = 58,           // f0.i negated, f1 value, f2 list or subquery (DB_N_PARENS)
    DB_N_NOCASE = 59,       // f0 index column ordered and compared without case
    DB_N_WITH = 60,         // f0 name, f1 query (DB_N_PARENS), f2 statement
    DB_N_FOR_UPDATE = 61,   // f0 query whose rows the transaction locks for writing
};

enum { DB_QUANT_NONE = 0, DB_QUANT_ALL = 1, DB_QUANT_DISTINCT = 2 };
enum { DB_DROP_TABLE = 1, DB_DROP_INDEX = 2 };
enum { DB_TRUTH_TRUE = 1, DB_TRUTH_FALSE = 2, DB_TRUTH_UNKNOWN = 3 };
enum { DB_CMP_EQ = 1, DB_CMP_LT, DB_CMP_GT, DB_CMP_NE, DB_CMP_GE, DB_CMP_LE };
enum { DB_SORT_ASC = 0, DB_SORT_DESC = 1 };
enum { DB_JOIN_LEFT = 1, DB_JOIN_RIGHT = 2, DB_JOIN_FULL = 4, DB_JOIN_OUTER = 8, DB_JOIN_INNER = 16 };
enum { DB_AGG_AVG = 1, DB_AGG_COUNT, DB_AGG_MAX, DB_AGG_MIN, DB_AGG_SUM };
enum { DB_COLDEF_PRIMARY_KEY = 1, DB_COLDEF_NOT_NULL = 2, DB_COLDEF_AUTO_INCREMENT = 4 };
enum {
    DB_TYPE_BIGINT = 1,
    DB_TYPE_DATETIME,
    DB_TYPE_DOUBLE,
    DB_TYPE_FLOAT,
    DB_TYPE_INTEGER,
    DB_TYPE_SMALLINT,
    DB_TYPE_TEXT,
    DB_TYPE_TINYINT,
    DB_TYPE_VARCHAR,
};
enum { DB_FK_CASCADE = 1, DB_FK_RESTRICT = 2, DB_FK_SET_NULL = 3 };

typedef struct DB_NODE DB_NODE;
typedef union DB_FIELD {
    DB_NODE* node;
    const char* text;
    int64_t i;
} DB_FIELD;

struct DB_NODE {
    int32_t kind;
    DB_FIELD f[5];
};

// --- translation services ------------------------------------------------

// Growing output text; used counts the terminator and is 0 while empty.
typedef struct DB_BUFFER {
    char* data;
    int64_t used;
    int64_t capacity;
} DB_BUFFER;

// Handed to drv_init: a translation hook writes its own text with
// buffer_strappend and has child nodes written by translate, which offers
// each child to the driver again.
typedef struct DB_CORE_FUNCS {
    int (*translate)(DB_DRV* drv, DB_CONN* conn, DB_BUFFER* buf, const DB_NODE* node, unsigned* map);
    int (*buffer_strappend)(DB_BUFFER* buf, const char* text);
} DB_CORE_FUNCS;

// --- records -------------------------------------------------------------

typedef struct DB_CACHE_ENTRY DB_CACHE_ENTRY;

struct DB_ROW {
    DB_STMT* stmt;
    void* data; // the driver's current row (null for SQLite)
};

struct DB_STMT {
    DB_CONN* conn;
    int16_t colCount; // -1 until the first execution
    char** colNames;
    DB_ROW* row;
    int16_t paramCount;
    int16_t placeholderCount; // negative: not cacheable
    bool inUse;
    unsigned char digest[16];
    char* sql;
    void* drvData;
    int32_t execCount;
    uint64_t lastTime;  // microseconds
    uint64_t totalTime;
    uint64_t maxTime;
    struct timeval startTime;
    // Element 0 holds the number n of placeholders written, elements 1..n the
    // parameter number each stands for, in the order of the translated text.
    unsigned* map;

    // core bookkeeping
    DB_CACHE_ENTRY* cacheEntry;
    DB_STMT* openPrev;
    DB_STMT* openNext;
    // Column name to index, open addressing (mask + 1 slots, -1 empty), made
    // by the core on the first look-up by name for the names array it was
    // made from; the driver never touches it.
    int16_t* colLookup;
    char** colLookupNames;
    int16_t colLookupCount;
    uint16_t colLookupMask;
    // The watcher of the table the statement writes (db_watch_tables), or
    // null.
    void (*changeHook)(void);
    // The values bound for the next execution, kept by the core only while
    // its connection records statements (db_conn_record_statements).
    void* recordedParams;
};

struct DB_CONN {
    DB_DRV* drv;
    char* host;
    char* database;
    char* user;
    char* password;
    char* options;
    void* handle;
    char* error;
    DB_CACHE_ENTRY* cacheFirst; // least recently handed out first
    DB_CACHE_ENTRY* cacheLast;
    int32_t cachedCount;
    bool inTransaction;
    int32_t openCount;
    DB_STMT* openFirst; // oldest first
    DB_STMT* openLast;
    int32_t handleCount;
    int32_t poolLease;

    size_t errorSize;

    // Opened for reading only (a pool's reader): every write fails.
    bool readOnly;
    // Called once each when the running transaction ends (see
    // db_conn_on_transaction_end); cleared before the calls.
    void (*transactionEndHooks[DB_CONN_END_HOOKS])(void);
    // The clock of db_stamp_transactions at the running transaction's BEGIN.
    uint64_t transactionStamp;

    // core bookkeeping: the cache's hash index, cacheBucketCount (a power of
    // two, 0 while the cache is empty) chains of entries
    DB_CACHE_ENTRY** cacheBuckets;
    uint32_t cacheBucketCount;

    // The C++ guard (DB::Transaction) that began the running transaction,
    // so that a guard joining it hands its after-commit work to that one;
    // null outside one. The core only clears it when the transaction ends,
    // and a driver never touches it.
    void* owningGuard;
    // The statement recorder (db_conn_record_statements), or null: the
    // core's only cost while none is set is the test of this pointer.
    struct DB_RECORDER* recorder;
    // db_conn_cancel_when's check, asked before each statement; null while
    // none is set.
    int (*cancelCheck)(void* context);
    void* cancelContext;
    // The last error is the database's answer to a conflict with another
    // transaction (see db_error_mark_conflict); cleared with the next text.
    bool errorConflict;
    // The running transaction met such a conflict: the core runs no further
    // statement in it and turns its COMMIT into a ROLLBACK.
    bool doomed;
    // The running transaction was begun for reads (db_begin_read): its
    // COMMIT stores nothing and is not counted by db_thread_commits.
    bool readTransaction;
    // What the last error was when not a plain failure (a DB_FAIL_ value:
    // storage full, server away, work abandoned; see db_error_mark_outage);
    // cleared with the next text.
    int failKind;
    // The running transaction met an outage (a DB_FAIL_ value): it is doomed
    // as by a conflict, and its refused COMMIT says so.
    int doomKind;
    // Set by the core while a pool opens its first connections at start:
    // the driver may wait long for a server that is still starting. Every
    // other connect, and every reconnect, gives up within seconds.
    bool patientConnect;
    // Unique within the process for the connection's whole life (the core
    // numbers each one it opens): what a caller keeps for one connection is
    // never taken for a later one that reuses its memory.
    uint64_t serial;
    // The driver's, for a server whose session has a lock time-out: the
    // seconds it set at connect and the seconds the session has now (-1:
    // the server's own), so that a statement's lock wait is shortened to
    // what is left of db_thread_wait_left_ms only when that changes it.
    int32_t lockWaitBase;
    int32_t lockWaitNow;
};

// A connection's cache holds at most this many statements; the one handed
// out least recently goes first. Statements in use are never dropped, so the
// cache holds more while more than this are open at once.
#define DB_STMT_CACHE_LIMIT 1000

struct DB_CACHE_ENTRY {
    DB_STMT* stmt;
    uint64_t useCount;
    DB_CACHE_ENTRY* prev; // order of use, see DB_CONN
    DB_CACHE_ENTRY* next;
    // core bookkeeping: the text as the caller passed it to the prepare
    // call, and the next entry of its hash chain (older entries first)
    DB_CACHE_ENTRY* chain;
    uint64_t hash;
    size_t keyLength;
    char* key;
};

// See drv_change_mark.
#define DB_CHANGE_MARK_WORDS 12
typedef struct DB_CHANGE_MARK {
    uint32_t word[DB_CHANGE_MARK_WORDS];
} DB_CHANGE_MARK;

// The driver operations. Entries marked optional may be null.
typedef struct DB_DRV_FUNCS {
    int (*drv_init)(DB_DRV* drv, const char* dir, const DB_CORE_FUNCS* core);
    int (*drv_cleanup)(DB_DRV* drv);
    int (*drv_thread_init)(DB_DRV* drv);    // optional
    int (*drv_thread_cleanup)(DB_DRV* drv); // optional
    const char* (*drv_get_name)(DB_DRV* drv);
    const char* (*drv_get_software)(DB_DRV* drv);
    const char* (*drv_get_version)(DB_DRV* drv);
    int (*drv_translate)(DB_DRV* drv, DB_CONN* conn, DB_BUFFER* buf, const DB_NODE* node, int* handled,
                         unsigned* map);
    int (*drv_connect)(DB_CONN* conn);
    int (*drv_disconnect)(DB_CONN* conn);
    const char* (*drv_get_server_info)(DB_CONN* conn);
    unsigned long (*drv_get_server_info_int)(DB_CONN* conn);
    int (*drv_prepare)(DB_STMT* stmt);
    int (*drv_execute)(DB_STMT* stmt);
    uint64_t (*drv_affected_rows)(DB_STMT* stmt);
    int (*drv_fetchrow)(DB_STMT* stmt, DB_ROW** row);
    int (*drv_recycle)(DB_STMT* stmt);
    int (*drv_finish)(DB_STMT* stmt);
    void (*drv_invalidate)(DB_STMT* stmt); // optional
    const char* (*drv_col_get_string)(DB_ROW* row, unsigned index);
    int32_t (*drv_col_get_int32)(DB_ROW* row, unsigned index);
    uint32_t (*drv_col_get_uint32)(DB_ROW* row, unsigned index);
    int64_t (*drv_col_get_int64)(DB_ROW* row, unsigned index);
    uint64_t (*drv_col_get_uint64)(DB_ROW* row, unsigned index);
    float (*drv_col_get_float)(DB_ROW* row, unsigned index);
    double (*drv_col_get_double)(DB_ROW* row, unsigned index);
    int (*drv_col_get_datetime)(DB_ROW* row, unsigned index, DB_TIME* out);
    DB_DECIMAL (*drv_col_get_decimal)(DB_ROW* row, unsigned index, int8_t scale);
    bool (*drv_col_is_null)(DB_ROW* row, unsigned index);
    int (*drv_col_type)(DB_ROW* row, unsigned index);
    int (*drv_param_add_string)(DB_STMT* stmt, const char* value);
    int (*drv_param_add_int32)(DB_STMT* stmt, const int32_t* value);
    int (*drv_param_add_uint32)(DB_STMT* stmt, const uint32_t* value);
    int (*drv_param_add_int64)(DB_STMT* stmt, const int64_t* value);
    int (*drv_param_add_uint64)(DB_STMT* stmt, const uint64_t* value);
    int (*drv_param_add_float)(DB_STMT* stmt, const float* value);
    int (*drv_param_add_double)(DB_STMT* stmt, const double* value);
    int (*drv_param_add_datetime)(DB_STMT* stmt, const DB_TIME* value);
    int (*drv_param_add_decimal)(DB_STMT* stmt, const DB_DECIMAL* value);
    int (*drv_begin)(DB_CONN* conn);    // optional
    int (*drv_commit)(DB_CONN* conn);   // optional
    int (*drv_rollback)(DB_CONN* conn); // optional
    uint64_t (*drv_last_insert_id)(DB_CONN* conn);
    // A transaction that only reads: takes no write lock at its start.
    // Optional; drv_begin serves where it is missing.
    int (*drv_begin_read)(DB_CONN* conn);
    // Optional: see db_conn_cancel_when. 0 when set, -1 when it failed.
    int (*drv_cancel_when)(DB_CONN* conn, int (*check)(void* context), void* context);
    // Optional: a mark of the last commit to the connection's database,
    // read without a lock: two marks equal on one open connection mean that
    // no connection of any process committed between them. 1 when out was
    // written, 0 where the driver cannot tell now.
    int (*drv_change_mark)(DB_CONN* conn, DB_CHANGE_MARK* out);
} DB_DRV_FUNCS;

struct DB_DRV {
    const char* key; // "sqlite", "mysql"
    void* plugin;    // the module's handle
    const char* error;
    char* errorBuffer; // DB_ERROR_TEXT_SIZE bytes
    void (*logFn)(const char*);
    DB_DRV_FUNCS funcs;

    // core bookkeeping: loads sharing this record, and its lower-cased name
    int32_t loadCount;
    char* name;
};

// --- driver modules ------------------------------------------------------
//
// A module "db_<name>.so" exports drv_init, drv_cleanup, drv_get_name,
// drv_get_software and drv_get_version, plus the descriptor drv_module with
// its key and the whole function table. drv_init and drv_cleanup are called
// once per db_drv_load and db_drv_unload, so a driver with process-wide state
// counts its users. The core's db_* functions are resolved from the process
// that loads the module.

typedef struct DB_DRV_MODULE {
    int abiVersion; // DB_DRV_ABI_VERSION
    const char* key;
    DB_DRV_FUNCS funcs;
} DB_DRV_MODULE;

#define DB_DRV_MODULE_SYMBOL "drv_module"

// Marks the error just set on the connection as a conflict with another
// transaction (a deadlock, a lock wait given up): the whole transaction must
// run again from its BEGIN. Inside a transaction it also dooms it, since
// what ran before may be rolled back already or only in part.
void db_error_mark_conflict(DB_CONN* conn);

// Marks the error just set on the connection as an outage (DB_FAIL_FULL:
// the storage cannot take the write; DB_FAIL_AWAY: the server or the file
// cannot be reached). Inside a transaction it also dooms it, as a conflict
// does: nothing of it may be committed.
void db_error_mark_outage(DB_CONN* conn, int kind);

// Sets the driver's error text to a copy in its error buffer (cut to 255).
void db_drv_error_printf(DB_DRV* drv, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
