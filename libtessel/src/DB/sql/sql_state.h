#pragma once
// Parser state shared by the scanner and the grammar of the portable SQL
// dialect.

#include "libtessel/DB/db_driver.h"

#include <cstddef>

namespace qvdb {

struct SqlChunk {
    SqlChunk* next;
    size_t size;
    size_t used;
    // data follows
};

struct SqlParser {
    void* scanner = nullptr;
    const char* input = nullptr;
    size_t inputLen = 0;
    const char* error = nullptr;
    bool errorOwned = false;
    SqlChunk* arena = nullptr; // newest chunk first
    DB_NODE* root = nullptr;
    char literal[1024];
    size_t literalPos = 0;
    int maxParam = 0;
    int placeholders = 0;
};

constexpr size_t kSqlChunkSize = 1024;
// Parameter numbers and counts are kept in 16 bits.
constexpr int kSqlMaxParam = 32767;

// Records the first error of a parse; later ones are dropped.
void sqlSetError(SqlParser* p, const char* text, bool copy);

// Arena allocation; null (and the error text set) when memory runs out.
void* sqlAlloc(SqlParser* p, size_t size);
DB_NODE* sqlNode(SqlParser* p, int kind);
const char* sqlText(SqlParser* p, const char* text, size_t len);

} // namespace qvdb
