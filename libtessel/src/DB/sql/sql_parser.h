#pragma once
// The parser of the portable SQL dialect. One parser state per parse; the
// syntax tree lives in the state's arena and goes with it.

#include "libtessel/DB/db_driver.h"

#include <cstddef>

namespace qvdb {

struct SqlParser;

// Null when memory runs out (errno tells why).
SqlParser* sqlParserCreate();
void sqlParserFree(SqlParser* p);

// 0 with the tree and the counts set, or -1 with the error text set.
int sqlParse(SqlParser* p, const char* text, size_t len);

const char* sqlParserError(const SqlParser* p);
const DB_NODE* sqlParserRoot(const SqlParser* p);
int sqlParserParamCount(const SqlParser* p);       // highest :N
int sqlParserPlaceholderCount(const SqlParser* p); // number of :N

} // namespace qvdb
