#pragma once
// The core's side of the statement recorder (db_conn_record_statements):
// called only while the statement's connection has one.

#include "libtessel/DB/db_driver.h"

#include <cstdint>

namespace qvdb {

enum class ParamType { String, Int32, UInt32, Int64, UInt64, Float, Double, DateTime, Decimal };

// A value bound to the statement, read when it runs (the caller keeps it
// alive until then, as for the driver).
void recordParam(DB_STMT* stmt, ParamType type, const void* value);
// The statement ran without error: its text goes to the recorder.
void recordExecuted(DB_STMT* stmt);
// Statements handed to the connection's recorder so far (0 without one).
uint64_t recordedCount(DB_CONN* conn);
// A transaction's start or end whose driver sent no statement of its own
// since countBefore (a client library call): recorded as that word.
void recordTransactionWord(DB_CONN* conn, uint64_t countBefore, const char* word);
// Frees what the core keeps of a statement or connection for the recorder.
void forgetParams(DB_STMT* stmt);
void dropRecorder(DB_CONN* conn);

} // namespace qvdb
