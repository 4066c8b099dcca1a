// The generic writer of the portable SQL dialect. Before a node is written it
// is offered to the driver's translation hook; children are written through
// translateNode again, so a hook sees every node below the ones it leaves
// alone.

#include "DB/db_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const DB_CORE_FUNCS qvdb::coreFuncs = {qvdb::translateNode, qvdb::bufferAppend};

int qvdb::bufferAppend(DB_BUFFER* buf, const char* text)
{
    if (!text)
        return 0;
    int64_t len = static_cast<int64_t>(strlen(text));
    if (buf->capacity - buf->used < len + 1) {
        int64_t want = ((buf->used + len + 1) & ~static_cast<int64_t>(255)) + 256;
        char* grown = static_cast<char*>(realloc(buf->data, static_cast<size_t>(want)));
        if (!grown)
            return -1;
        buf->data = grown;
        buf->capacity = want;
    }
    int64_t at = buf->used > 0 ? buf->used - 1 : 0;
    memcpy(buf->data + at, text, static_cast<size_t>(len) + 1);
    buf->used = at + len + 1;
    return 0;
}

namespace {

// Collects the first failure, so that the table below can be written as a
// plain sequence. A failed append fails the whole translation: a cut-off
// text could still be valid SQL with another meaning (a DELETE without its
// WHERE).
class Writer {
public:
    Writer(DB_DRV* drv, DB_CONN* conn, DB_BUFFER* buf, unsigned* map) : _drv(drv), _conn(conn), _buf(buf), _map(map)
    {
    }

    Writer& put(const char* text)
    {
        if (_rc == 0 && qvdb::bufferAppend(_buf, text) != 0)
            _rc = -1;
        return *this;
    }
    Writer& put(const std::string& text) { return put(text.c_str()); }
    Writer& node(const DB_NODE* n)
    {
        if (_rc == 0 && qvdb::translateNode(_drv, _conn, _buf, n, _map) != 0)
            _rc = -1;
        return *this;
    }
    int fail()
    {
        _rc = -1;
        return -1;
    }
    int rc() const { return _rc; }

private:
    DB_DRV* _drv;
    DB_CONN* _conn;
    DB_BUFFER* _buf;
    unsigned* _map;
    int _rc = 0;
};

const char* quantifier(int64_t q)
{
    switch (q) {
    case DB_QUANT_ALL:
        return "ALL";
    case DB_QUANT_DISTINCT:
        return "DISTINCT";
    default:
        return nullptr;
    }
}

const char* comparison(int64_t op)
{
    switch (op) {
    case DB_CMP_EQ:
        return " =";
    case DB_CMP_LT:
        return " <";
    case DB_CMP_GT:
        return " >";
    case DB_CMP_NE:
        return " <>";
    case DB_CMP_GE:
        return " >=";
    case DB_CMP_LE:
        return " <=";
    default:
        return nullptr;
    }
}

const char* truth(int64_t t)
{
    switch (t) {
    case DB_TRUTH_TRUE:
        return " TRUE";
    case DB_TRUTH_FALSE:
        return " FALSE";
    case DB_TRUTH_UNKNOWN:
        return " UNKNOWN";
    default:
        return nullptr;
    }
}

const char* dataType(int64_t t)
{
    switch (t) {
    case DB_TYPE_BIGINT:
        return " BIGINT";
    case DB_TYPE_DATETIME:
        return " DATETIME";
    case DB_TYPE_DOUBLE:
        return " DOUBLE";
    case DB_TYPE_FLOAT:
        return " FLOAT";
    case DB_TYPE_INTEGER:
        return " INTEGER";
    case DB_TYPE_SMALLINT:
        return " SMALLINT";
    case DB_TYPE_TEXT:
        return " TEXT";
    case DB_TYPE_TINYINT:
        return " TINYINT";
    default:
        return nullptr;
    }
}

const char* aggregate(int64_t f)
{
    switch (f) {
    case DB_AGG_AVG:
        return " AVG(";
    case DB_AGG_COUNT:
        return " COUNT(";
    case DB_AGG_MAX:
        return " MAX(";
    case DB_AGG_MIN:
        return " MIN(";
    case DB_AGG_SUM:
        return " SUM(";
    default:
        return nullptr;
    }
}

// "a.b.c" of a qualified name, whose name part may itself be qualified.
std::string dotted(const DB_NODE* n)
{
    if (!n)
        return std::string();
    if (n->kind == DB_N_QUALIFIED)
        return dotted(n->f[0].node) + "." + dotted(n->f[1].node);
    return n->f[0].text ? n->f[0].text : "";
}

int writeGeneric(Writer& w, const DB_NODE* n, unsigned* map)
{
    const DB_FIELD* f = n->f;
    switch (n->kind) {
    case DB_N_SELECT:
        w.put("SELECT");
        if (const char* q = quantifier(f[0].i))
            w.put(" ").put(q);
        w.node(f[1].node).node(f[2].node);
        break;
    case DB_N_INSERT:
        w.put("INSERT INTO").node(f[0].node).put(" ").node(f[1].node);
        break;
    case DB_N_UPDATE:
        w.put("UPDATE").node(f[0].node).put(" SET").node(f[1].node);
        if (f[2].node)
            w.put(" WHERE").node(f[2].node);
        break;
    case DB_N_DELETE:
        w.put("DELETE FROM").node(f[0].node);
        if (f[1].node)
            w.put(" WHERE").node(f[1].node);
        break;
    case DB_N_ALTER_TABLE:
        w.put("ALTER TABLE").node(f[0].node).put(" ").node(f[1].node);
        break;
    case DB_N_DROP:
        w.put("DROP ").put(f[0].i == DB_DROP_INDEX ? "INDEX" : "TABLE");
        if (f[2].i)
            w.put(" IF EXISTS");
        w.node(f[1].node);
        if (f[0].i == DB_DROP_INDEX && f[3].node)
            w.put(" ON").node(f[3].node);
        break;
    case DB_N_CREATE_TABLE:
        w.put("CREATE TABLE");
        if (f[2].i)
            w.put(" IF NOT EXISTS");
        w.node(f[0].node).put(" (").node(f[1].node).put(")");
        break;
    case DB_N_TABLE_EXP:
        w.put(" FROM").node(f[0].node);
        if (f[1].node)
            w.put(" WHERE").node(f[1].node);
        if (f[2].node)
            w.put(" GROUP BY").node(f[2].node);
        if (f[3].node)
            w.put(" HAVING").node(f[3].node);
        break;
    case DB_N_UNION:
        w.node(f[0].node).put(" UNION ").node(f[1].node);
        break;
    case DB_N_BEGIN:
        w.put("BEGIN");
        break;
    case DB_N_COMMIT:
        w.put("COMMIT");
        break;
    case DB_N_ROLLBACK:
        w.put("ROLLBACK");
        break;
    case DB_N_LIST:
        w.node(f[0].node);
        if (f[1].node)
            w.put(",").node(f[1].node);
        break;
    case DB_N_IDENTIFIER:
    case DB_N_NUMBER:
        w.put(" ").put(f[0].text);
        break;
    case DB_N_PARAMETER:
        w.put(" ?");
        if (map) {
            map[0]++;
            map[map[0]] = static_cast<unsigned>(f[0].i);
        }
        break;
    case DB_N_STRING: {
        std::string out = " \"";
        for (const char* c = f[0].text; *c; c++) {
            if (*c == '"')
                out += '"';
            out += *c;
        }
        out += '"';
        w.put(out);
        break;
    }
    case DB_N_PARENS:
        w.put(" (").node(f[0].node).put(")");
        break;
    case DB_N_FOR_UPDATE:
        w.node(f[0].node).put(" FOR UPDATE");
        break;
    case DB_N_WITH:
        w.put("WITH").node(f[0].node).put(" AS").node(f[1].node).put(" ").node(f[2].node);
        break;
    case DB_N_VALUES:
        w.put(" VALUES").node(f[0].node);
        break;
    case DB_N_INSERT_COLUMNS:
        w.put(" (").node(f[0].node).put(")").node(f[1].node);
        break;
    case DB_N_ALIAS:
        w.node(f[0].node).put(" AS").node(f[1].node);
        break;
    case DB_N_QUALIFIED:
        w.put(" ").put(dotted(n));
        break;
    case DB_N_OR:
        w.node(f[0].node).put(" OR").node(f[1].node);
        break;
    case DB_N_AND:
        w.node(f[0].node).put(" AND").node(f[1].node);
        break;
    case DB_N_NOT:
        w.put(" NOT").node(f[0].node);
        break;
    case DB_N_IS:
    case DB_N_IS_NOT:
        w.node(f[0].node).put(n->kind == DB_N_IS ? " IS" : " IS NOT");
        if (f[1].node) {
            w.node(f[1].node);
        } else {
            const char* t = truth(f[2].i);
            if (!t)
                return w.fail();
            w.put(t);
        }
        break;
    case DB_N_COMPARISON: {
        const char* op = comparison(f[0].i);
        if (!op)
            return w.fail();
        w.node(f[1].node).put(op).node(f[2].node);
        break;
    }
    case DB_N_ARITHMETIC: {
        char op[3] = {' ', static_cast<char>(f[0].i), '\0'};
        w.node(f[1].node).put(op).node(f[2].node);
        break;
    }
    case DB_N_CONCAT:
        w.node(f[0].node).put(" || ").node(f[1].node);
        break;
    case DB_N_SORT_KEY:
        w.node(f[0].node).put(f[1].i == DB_SORT_DESC ? " DESC" : " ASC");
        break;
    case DB_N_ORDER_BY:
        w.node(f[0].node).put(" ORDER BY").node(f[1].node);
        break;
    case DB_N_NULL:
        w.put(" NULL");
        break;
    case DB_N_ASSIGNMENT:
        w.node(f[0].node).put("=").node(f[1].node);
        break;
    case DB_N_JOIN: {
        int64_t t = f[1].i;
        w.node(f[0].node);
        if (t & DB_JOIN_LEFT)
            w.put(" LEFT");
        if (t & DB_JOIN_RIGHT)
            w.put(" RIGHT");
        if (t & DB_JOIN_FULL)
            w.put(" FULL");
        if (t & DB_JOIN_OUTER)
            w.put(" OUTER");
        if (t & DB_JOIN_INNER)
            w.put(" INNER");
        w.put(" JOIN").node(f[2].node);
        if (f[3].node)
            w.put(" ON").node(f[3].node);
        break;
    }
    case DB_N_COALESCE:
        w.put(" COALESCE(").node(f[0].node).put(")");
        break;
    case DB_N_IF:
        w.put(" IF(").node(f[0].node).put(", ").node(f[1].node).put(", ").node(f[2].node).put(")");
        break;
    case DB_N_CHAR_LENGTH:
        w.put(" CHAR_LENGTH(").node(f[0].node).put(")");
        break;
    case DB_N_AGGREGATE: {
        const char* fn = aggregate(f[0].i);
        if (!fn)
            return w.fail();
        w.put(fn);
        if (const char* q = quantifier(f[1].i))
            w.put(q).put(" ");
        w.node(f[2].node).put(")");
        if (f[3].i)
            w.put(" OVER ()");
        break;
    }
    case DB_N_LIMIT:
        w.put(" LIMIT").node(f[0].node);
        if (f[1].node)
            w.put(" OFFSET").node(f[1].node);
        break;
    case DB_N_LIMIT_WRAP:
        w.node(f[0].node).node(f[1].node);
        break;
    case DB_N_LIKE:
        w.node(f[0].node).put(" LIKE").node(f[1].node);
        break;
    case DB_N_NOT_LIKE:
        w.node(f[0].node).put(" NOT LIKE").node(f[1].node);
        break;
    case DB_N_COLUMN_DEF:
        w.node(f[0].node).node(f[1].node);
        if (f[2].node)
            w.put(" DEFAULT").node(f[2].node);
        if (f[3].i & DB_COLDEF_AUTO_INCREMENT)
            w.put(" AUTO_INCREMENT");
        if (f[3].i & DB_COLDEF_PRIMARY_KEY)
            w.put(" PRIMARY KEY");
        if (f[3].i & DB_COLDEF_NOT_NULL)
            w.put(" NOT NULL");
        break;
    case DB_N_DATA_TYPE:
        if (f[0].i == DB_TYPE_VARCHAR) {
            w.put(" VARCHAR(").node(f[1].node).put(")");
        } else {
            const char* t = dataType(f[0].i);
            if (!t)
                return w.fail();
            w.put(t);
        }
        if (f[2].i)
            w.put(" UNSIGNED");
        break;
    case DB_N_ADD_COLUMN:
        w.put("ADD COLUMN").node(f[0].node);
        break;
    case DB_N_RENAME_TO:
        w.put("RENAME TO").node(f[0].node);
        break;
    case DB_N_PRIMARY_KEY:
        w.put(" PRIMARY KEY (").node(f[0].node).put(")");
        break;
    case DB_N_CREATE_INDEX:
        w.put("CREATE");
        if (f[0].i)
            w.put(" UNIQUE");
        w.put(" INDEX");
        if (f[4].i)
            w.put(" IF NOT EXISTS");
        w.node(f[1].node).put(" ON").node(f[2].node).put(" (").node(f[3].node).put(")");
        break;
    case DB_N_NOCASE:
        w.node(f[0].node).put(" COLLATE NOCASE");
        break;
    case DB_N_FOREIGN_KEY: {
        const char* action = nullptr;
        switch (f[3].i) {
        case DB_FK_CASCADE:
            action = " CASCADE";
            break;
        case DB_FK_RESTRICT:
            action = " RESTRICT";
            break;
        case DB_FK_SET_NULL:
            action = " SET NULL";
            break;
        default:
            fprintf(stderr, "Unknown action: %i\n", static_cast<int>(f[3].i));
            return w.fail();
        }
        w.put(" FOREIGN KEY (").node(f[0].node).put(") REFERENCES ").node(f[1].node).put(" (").node(f[2].node);
        w.put(" ) ON DELETE").put(action);
        break;
    }
    case DB_N_IN:
        w.node(f[1].node);
        if (f[0].i)
            w.put(" NOT");
        w.put(" IN").node(f[2].node);
        break;
    default:
        fprintf(stderr, "Unknown op: %i\n", static_cast<int>(n->kind));
        return w.fail();
    }
    (void)map;
    return w.rc();
}

} // namespace

int qvdb::translateNode(DB_DRV* drv, DB_CONN* conn, DB_BUFFER* buf, const DB_NODE* node, unsigned* map)
{
    if (!node)
        return 0;
    if (drv && drv->funcs.drv_translate) {
        int handled = 0;
        int rc = drv->funcs.drv_translate(drv, conn, buf, node, &handled, map);
        if (rc != 0)
            return rc;
        if (handled)
            return 0;
    }
    Writer w(drv, conn, buf, map);
    return writeGeneric(w, node, map);
}
