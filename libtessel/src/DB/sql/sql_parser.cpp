// Parser state: the node arena and the error text of one parse.

#include "DB/sql/sql_parser.h"
#include "DB/sql/sql_state.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kAlign = alignof(DB_NODE);

size_t alignUp(size_t n)
{
    return (n + kAlign - 1) & ~(kAlign - 1);
}

char* chunkData(qvdb::SqlChunk* c)
{
    return reinterpret_cast<char*>(c) + alignUp(sizeof(qvdb::SqlChunk));
}

} // namespace

void qvdb::sqlSetError(SqlParser* p, const char* text, bool copy)
{
    if (p->error)
        return;
    if (copy) {
        char* owned = strdup(text);
        if (owned) {
            p->error = owned;
            p->errorOwned = true;
            return;
        }
        text = "Out of memory";
    }
    p->error = text;
    p->errorOwned = false;
}

void* qvdb::sqlAlloc(SqlParser* p, size_t size)
{
    size = alignUp(size);
    SqlChunk* c = p->arena;
    if (!c || c->size - c->used < size) {
        // A text longer than a chunk gets a chunk of its own size.
        size_t dataSize = size > kSqlChunkSize ? size : kSqlChunkSize;
        c = static_cast<SqlChunk*>(malloc(alignUp(sizeof(SqlChunk)) + dataSize));
        if (!c) {
            sqlSetError(p, "Out of memory (can't add chunk buffer for new node)", false);
            return nullptr;
        }
        c->size = dataSize;
        c->used = 0;
        c->next = p->arena;
        p->arena = c;
    }
    void* out = chunkData(c) + c->used;
    c->used += size;
    return out;
}

DB_NODE* qvdb::sqlNode(SqlParser* p, int kind)
{
    auto* n = static_cast<DB_NODE*>(sqlAlloc(p, sizeof(DB_NODE)));
    if (!n)
        return nullptr;
    memset(n, 0, sizeof(*n));
    n->kind = kind;
    return n;
}

const char* qvdb::sqlText(SqlParser* p, const char* text, size_t len)
{
    auto* out = static_cast<char*>(sqlAlloc(p, len + 1));
    if (!out)
        return nullptr;
    memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

qvdb::SqlParser* qvdb::sqlParserCreate()
{
    return new (std::nothrow) SqlParser();
}

void qvdb::sqlParserFree(SqlParser* p)
{
    if (!p)
        return;
    for (SqlChunk* c = p->arena; c;) {
        SqlChunk* next = c->next;
        free(c);
        c = next;
    }
    if (p->errorOwned)
        free(const_cast<char*>(p->error));
    delete p;
}

const char* qvdb::sqlParserError(const SqlParser* p)
{
    return p->error ? p->error : "";
}

const DB_NODE* qvdb::sqlParserRoot(const SqlParser* p)
{
    return p->root;
}

int qvdb::sqlParserParamCount(const SqlParser* p)
{
    return p->maxParam;
}

int qvdb::sqlParserPlaceholderCount(const SqlParser* p)
{
    return p->placeholders;
}
