#pragma once
// Pieces of the procedural database interface shared between its sources.

#include "libtessel/DB/db_driver.h"

#include <cstddef>

namespace qvdb {

// The services every driver gets from drv_init.
extern const DB_CORE_FUNCS coreFuncs;

void md5(const void* data, size_t len, unsigned char digest[16]);

int translateNode(DB_DRV* drv, DB_CONN* conn, DB_BUFFER* buf, const DB_NODE* node, unsigned* map);
int bufferAppend(DB_BUFFER* buf, const char* text);

// Driver error text from a format, as db_drv_error_printf.
void drvErrorSet(DB_DRV* drv, const char* text);

char* dupOrNull(const char* s);

// db_connect; patient while a pool opens its first connections at start
// (see DB_CONN::patientConnect).
DB_CONN* connect(DB_DRV* drv, const char* host, const char* database, const char* user, const char* password,
                 const char* options, bool patient);
// The kind (DB_FAIL_) of the calling thread's last failed connect or pool
// request, for db_thread_connect_outage.
void setConnectKind(int kind);

// Profiling statistics of a connection, logged through its driver.
void logProfile(DB_CONN* conn);

} // namespace qvdb
