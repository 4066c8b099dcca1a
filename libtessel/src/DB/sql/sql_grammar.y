/* Grammar of the portable SQL dialect. The token names are part of the
   error texts that callers see ("syntax error, unexpected TKSTRING,
   expecting TKFROM"), so they stay as they are. */

%code requires {
#include "DB/sql/sql_state.h"
}

%code {
#include <cstdio>

int qvsql_lex(QVSQL_STYPE* lval, void* scanner);

static void qvsql_error(qvdb::SqlParser* p, void* scanner, const char* msg)
{
    (void)scanner;
    qvdb::sqlSetError(p, msg, true);
}

// Each action that builds a node leaves the parse when the arena runs dry.
#define MK(out, kind)                                                                                                  \
    do {                                                                                                               \
        if (!((out) = qvdb::sqlNode(p, (kind))))                                                                       \
            YYABORT;                                                                                                   \
    } while (0)
#define MK2(out, kind, a, b)                                                                                           \
    do {                                                                                                               \
        MK(out, kind);                                                                                                 \
        (out)->f[0].node = (a);                                                                                        \
        (out)->f[1].node = (b);                                                                                        \
    } while (0)
#define LIST(out, a, b) MK2(out, DB_N_LIST, a, b)
}

%define api.pure full
%define api.prefix {qvsql_}
%define parse.error verbose
%parse-param {qvdb::SqlParser* p} {void* scanner}
%lex-param {void* scanner}

%union {
    DB_NODE* node;
    int64_t ival;
}

%token TKADD TKALL TKALTER TKAND TKAS TKASC TKAVG TKBEGIN TKBIGINT TKBY TKCASCADE TKCOALESCE TKCOLLATE TKCOLUMN TKCOMMIT TKCOUNT TKCREATE TKCROSS TKDATETIME TKDEFAULT TKDELETE TKDESC TKDISTINCT TKDOUBLE TKDROP TKEXISTS TKFALSE TKFLOAT TKFOREIGN TKFROM TKFULL TKGROUP TKHAVING TKIF TKIN TKINDEX TKINNER TKINSERT TKINTEGER TKINTO TKIS TKJOIN TKKEY TKLEFT TKLIKE TKLIMIT TKMAX TKMIN TKNOCASE TKNOT TKNULL TKOFFSET TKON TKOR TKORDER TKOUTER TKOVER TKPRIMARY TKREFERENCES TKRENAME TKRESTRICT TKRIGHT TKROLLBACK TKSELECT TKSET TKSMALLINT TKSUM TKTABLE TKTEXT TKTINYINT TKTRUE TKUNION TKUNIQUE TKUNKNOWN TKUNSIGNED TKUPDATE TKVALUES TKVARCHAR TKWHERE TKWITH
%token TKAUTOINCREMENT TKCHARLENGTH TKNOTIN TKNOTLIKE TKCONCATOP TKFORUPDATE
%token <ival> TKCOMPARISON
%token <node> TKIDENTIFIER TKNUMBER TKPARAMETER TKSTRING

%type <node> statement select_stmt query_exp query_term query_specification selection select_list select_item
%type <node> table_exp opt_where opt_group_by opt_having table_ref_list table_ref table_name join subquery
%type <node> subquery_union order_by sort_list sort_key limit limit_value column_ref column_list
%type <node> value arith term factor primary concat concat_or_primary value_list aggregate
%type <node> condition cond_term cond_factor cond_test cond_primary predicate
%type <node> delete_stmt delete_base update_stmt update_base assignment_list assignment insert_stmt
%type <node> values_rows row_list row alter_stmt drop_stmt create_table element_list element column_def
%type <node> data_type opt_default create_index ident_list index_list index_column
%type <ival> opt_quantifier join_type truth comparison opt_unsigned opt_if_exists opt_if_not_exists
%type <ival> opt_autoinc opt_primary_key opt_not_null fk_action agg_function

%%

input:
      statement                             { p->root = $1; }
    ;

statement:
      select_stmt
    /* A read that a write of the same transaction depends on: its rows stay
       locked until the transaction ends. */
    | select_stmt TKFORUPDATE               { MK($$, DB_N_FOR_UPDATE); $$->f[0].node = $1; }
    /* One named query that the statement reads more than once (a page and
       its total over the same rights), worked out once. */
    | TKWITH TKIDENTIFIER TKAS subquery select_stmt
                                            { MK($$, DB_N_WITH); $$->f[0].node = $2; $$->f[1].node = $4; $$->f[2].node = $5; }
    | delete_stmt
    | insert_stmt
    | update_stmt
    | TKBEGIN                               { MK($$, DB_N_BEGIN); }
    | TKCOMMIT                              { MK($$, DB_N_COMMIT); }
    | TKROLLBACK                            { MK($$, DB_N_ROLLBACK); }
    | alter_stmt
    | drop_stmt
    | create_table
    | create_index
    ;

/* ---- queries ---- */

select_stmt:
      query_exp
    | query_exp order_by                    { MK2($$, DB_N_ORDER_BY, $1, $2); }
    | query_exp limit                       { MK2($$, DB_N_LIMIT_WRAP, $1, $2); }
    | query_exp order_by limit              { DB_NODE* o; MK2(o, DB_N_ORDER_BY, $1, $2); MK2($$, DB_N_LIMIT_WRAP, o, $3); }
    ;

query_exp:
      query_term
    | query_exp TKUNION query_term          { MK2($$, DB_N_UNION, $1, $3); }
    ;

query_term:
      query_specification
    | values_rows
    | '(' query_exp ')'                     { $$ = $2; }
    ;

query_specification:
      TKSELECT opt_quantifier selection table_exp
                                            { MK($$, DB_N_SELECT); $$->f[0].i = $2; $$->f[1].node = $3; $$->f[2].node = $4; }
    ;

opt_quantifier:
      %empty                                { $$ = DB_QUANT_NONE; }
    | TKALL                                 { $$ = DB_QUANT_ALL; }
    | TKDISTINCT                            { $$ = DB_QUANT_DISTINCT; }
    ;

selection:
      '*'                                   { MK($$, DB_N_IDENTIFIER); $$->f[0].text = "*"; }
    | select_list
    ;

select_list:
      select_item                           { LIST($$, $1, nullptr); }
    | select_list ',' select_item           { LIST($$, $1, $3); }
    ;

select_item:
      value
    | value TKIDENTIFIER                    { MK2($$, DB_N_ALIAS, $1, $2); }
    | value TKAS TKIDENTIFIER               { MK2($$, DB_N_ALIAS, $1, $3); }
    | TKIDENTIFIER '.' '*'                  { DB_NODE* star; MK(star, DB_N_IDENTIFIER); star->f[0].text = "*";
                                              MK2($$, DB_N_QUALIFIED, $1, star); }
    ;

table_exp:
      TKFROM table_ref_list opt_where opt_group_by opt_having
                                            { MK($$, DB_N_TABLE_EXP); $$->f[0].node = $2; $$->f[1].node = $3;
                                              $$->f[2].node = $4; $$->f[3].node = $5; }
    ;

opt_where:
      %empty                                { $$ = nullptr; }
    | TKWHERE condition                     { $$ = $2; }
    ;

opt_group_by:
      %empty                                { $$ = nullptr; }
    | TKGROUP TKBY column_list              { $$ = $3; }
    ;

opt_having:
      %empty                                { $$ = nullptr; }
    | TKHAVING condition                    { $$ = $2; }
    ;

column_list:
      column_ref
    | column_list ',' column_ref            { LIST($$, $1, $3); }
    ;

table_ref_list:
      table_ref
    | table_ref_list ',' table_ref          { LIST($$, $1, $3); }
    ;

table_ref:
      table_name
    | table_name TKIDENTIFIER               { MK2($$, DB_N_ALIAS, $1, $2); }
    | table_name TKAS TKIDENTIFIER          { MK2($$, DB_N_ALIAS, $1, $3); }
    | subquery
    | subquery TKIDENTIFIER                 { MK2($$, DB_N_ALIAS, $1, $2); }
    | subquery TKAS TKIDENTIFIER            { MK2($$, DB_N_ALIAS, $1, $3); }
    | '(' table_ref_list ')'                {
                                              // Parentheses around a lone join carry no meaning.
                                              if ($2->kind == DB_N_JOIN)
                                                  $$ = $2;
                                              else
                                                  MK2($$, DB_N_PARENS, $2, nullptr);
                                            }
    | join
    ;

join:
      table_ref join_type TKJOIN table_ref TKON condition
                                            { MK($$, DB_N_JOIN); $$->f[0].node = $1; $$->f[1].i = $2;
                                              $$->f[2].node = $4; $$->f[3].node = $6; }
    ;

join_type:
      %empty                                { $$ = 0; }
    | TKINNER                               { $$ = DB_JOIN_INNER; }
    | TKOUTER                               { $$ = DB_JOIN_OUTER; }
    | TKLEFT                                { $$ = DB_JOIN_LEFT; }
    | TKLEFT TKOUTER                        { $$ = DB_JOIN_LEFT | DB_JOIN_OUTER; }
    | TKRIGHT                               { $$ = DB_JOIN_RIGHT; }
    | TKRIGHT TKOUTER                       { $$ = DB_JOIN_RIGHT | DB_JOIN_OUTER; }
    | TKFULL                                { $$ = DB_JOIN_FULL; }
    | TKFULL TKOUTER                        { $$ = DB_JOIN_FULL | DB_JOIN_OUTER; }
    ;

table_name:
      TKIDENTIFIER
    | TKIDENTIFIER '.' table_name           { MK2($$, DB_N_QUALIFIED, $1, $3); }
    ;

subquery:
      '(' subquery_union ')'                { MK2($$, DB_N_PARENS, $2, nullptr); }
    | '(' subquery_union order_by ')'       { DB_NODE* o; MK2(o, DB_N_ORDER_BY, $2, $3); MK2($$, DB_N_PARENS, o, nullptr); }
    | '(' subquery_union limit ')'          { DB_NODE* l; MK2(l, DB_N_LIMIT_WRAP, $2, $3); MK2($$, DB_N_PARENS, l, nullptr); }
    | '(' subquery_union order_by limit ')' { DB_NODE* o; DB_NODE* l; MK2(o, DB_N_ORDER_BY, $2, $3);
                                              MK2(l, DB_N_LIMIT_WRAP, o, $4); MK2($$, DB_N_PARENS, l, nullptr); }
    ;

subquery_union:
      query_specification
    | subquery_union TKUNION query_specification     { MK2($$, DB_N_UNION, $1, $3); }
    ;

order_by:
      TKORDER TKBY sort_list                { $$ = $3; }
    ;

sort_list:
      sort_key
    | sort_list ',' sort_key                { LIST($$, $1, $3); }
    ;

sort_key:
      column_ref                            { MK($$, DB_N_SORT_KEY); $$->f[0].node = $1; $$->f[1].i = DB_SORT_ASC; }
    | column_ref TKASC                      { MK($$, DB_N_SORT_KEY); $$->f[0].node = $1; $$->f[1].i = DB_SORT_ASC; }
    | column_ref TKDESC                     { MK($$, DB_N_SORT_KEY); $$->f[0].node = $1; $$->f[1].i = DB_SORT_DESC; }
    ;

limit:
      TKLIMIT limit_value                   { MK2($$, DB_N_LIMIT, $2, nullptr); }
    | TKLIMIT limit_value ',' limit_value   { MK2($$, DB_N_LIMIT, $4, $2); }
    | TKLIMIT limit_value TKOFFSET limit_value
                                            { MK2($$, DB_N_LIMIT, $2, $4); }
    ;

limit_value:
      TKNUMBER
    | TKSTRING
    | TKPARAMETER
    ;

column_ref:
      TKIDENTIFIER
    | TKIDENTIFIER '.' TKIDENTIFIER         { MK2($$, DB_N_QUALIFIED, $1, $3); }
    ;

/* ---- values ---- */

value:
      arith
    | concat
    | TKNULL                                { MK($$, DB_N_NULL); }
    ;

arith:
      term
    | arith '+' term                        { MK($$, DB_N_ARITHMETIC); $$->f[0].i = '+'; $$->f[1].node = $1; $$->f[2].node = $3; }
    | arith '-' term                        { MK($$, DB_N_ARITHMETIC); $$->f[0].i = '-'; $$->f[1].node = $1; $$->f[2].node = $3; }
    ;

term:
      factor
    | term '*' factor                       { MK($$, DB_N_ARITHMETIC); $$->f[0].i = '*'; $$->f[1].node = $1; $$->f[2].node = $3; }
    | term '/' factor                       { MK($$, DB_N_ARITHMETIC); $$->f[0].i = '/'; $$->f[1].node = $1; $$->f[2].node = $3; }
    ;

factor:
      primary
    | TKCHARLENGTH '(' concat_or_primary ')'
                                            { MK2($$, DB_N_CHAR_LENGTH, $3, nullptr); }
    ;

concat_or_primary:
      primary
    | concat
    ;

concat:
      primary TKCONCATOP primary            { MK2($$, DB_N_CONCAT, $1, $3); }
    | concat TKCONCATOP primary             { MK2($$, DB_N_CONCAT, $1, $3); }
    ;

primary:
      TKNUMBER
    | TKSTRING
    | TKPARAMETER
    | column_ref
    | aggregate
    | subquery
    | TKCOALESCE '(' value_list ')'         { MK2($$, DB_N_COALESCE, $3, nullptr); }
    | TKIF '(' condition ',' value ',' value ')'
                                            { MK($$, DB_N_IF); $$->f[0].node = $3; $$->f[1].node = $5; $$->f[2].node = $7; }
    | '(' value ')'                         { MK2($$, DB_N_PARENS, $2, nullptr); }
    ;

value_list:
      value
    | value_list ',' value                  { LIST($$, $1, $3); }
    ;

aggregate:
      agg_function '(' opt_quantifier value ')'
                                            { MK($$, DB_N_AGGREGATE); $$->f[0].i = $1; $$->f[1].i = $3; $$->f[2].node = $4; }
    | TKCOUNT '(' opt_quantifier value ')'  { MK($$, DB_N_AGGREGATE); $$->f[0].i = DB_AGG_COUNT; $$->f[1].i = $3; $$->f[2].node = $4; }
    | TKCOUNT '(' '*' ')'                   { DB_NODE* star; MK(star, DB_N_IDENTIFIER); star->f[0].text = "*";
                                              MK($$, DB_N_AGGREGATE); $$->f[0].i = DB_AGG_COUNT; $$->f[1].i = DB_QUANT_NONE;
                                              $$->f[2].node = star; }
    /* The number of rows of the whole result on each row: a page's total
       without a second statement over the same joins. */
    | TKCOUNT '(' '*' ')' TKOVER '(' ')'    { DB_NODE* star; MK(star, DB_N_IDENTIFIER); star->f[0].text = "*";
                                              MK($$, DB_N_AGGREGATE); $$->f[0].i = DB_AGG_COUNT; $$->f[1].i = DB_QUANT_NONE;
                                              $$->f[2].node = star; $$->f[3].i = 1; }
    ;

agg_function:
      TKAVG                                 { $$ = DB_AGG_AVG; }
    | TKMAX                                 { $$ = DB_AGG_MAX; }
    | TKMIN                                 { $$ = DB_AGG_MIN; }
    | TKSUM                                 { $$ = DB_AGG_SUM; }
    ;

/* ---- conditions ---- */

condition:
      cond_term
    | condition TKOR cond_term              { MK2($$, DB_N_OR, $1, $3); }
    ;

cond_term:
      cond_factor
    | cond_term TKAND cond_factor           { MK2($$, DB_N_AND, $1, $3); }
    ;

cond_factor:
      cond_test
    | TKNOT cond_test                       { MK2($$, DB_N_NOT, $2, nullptr); }
    ;

cond_test:
      cond_primary
    | cond_primary TKIS truth               { MK($$, DB_N_IS); $$->f[0].node = $1; $$->f[2].i = $3; }
    | cond_primary TKIS TKNOT truth         { MK($$, DB_N_IS_NOT); $$->f[0].node = $1; $$->f[2].i = $4; }
    ;

truth:
      TKTRUE                                { $$ = DB_TRUTH_TRUE; }
    | TKFALSE                               { $$ = DB_TRUTH_FALSE; }
    | TKUNKNOWN                             { $$ = DB_TRUTH_UNKNOWN; }
    ;

cond_primary:
      predicate
    | '(' condition ')'                     { MK2($$, DB_N_PARENS, $2, nullptr); }
    ;

predicate:
      value comparison value                { MK($$, DB_N_COMPARISON); $$->f[0].i = $2; $$->f[1].node = $1; $$->f[2].node = $3; }
    | value TKIN '(' value_list ')'         { DB_NODE* l; MK2(l, DB_N_PARENS, $4, nullptr);
                                              MK($$, DB_N_IN); $$->f[0].i = 0; $$->f[1].node = $1; $$->f[2].node = l; }
    | value TKNOTIN '(' value_list ')'      { DB_NODE* l; MK2(l, DB_N_PARENS, $4, nullptr);
                                              MK($$, DB_N_IN); $$->f[0].i = 1; $$->f[1].node = $1; $$->f[2].node = l; }
    | value TKIN subquery                   { MK($$, DB_N_IN); $$->f[0].i = 0; $$->f[1].node = $1; $$->f[2].node = $3; }
    | value TKNOTIN subquery                { MK($$, DB_N_IN); $$->f[0].i = 1; $$->f[1].node = $1; $$->f[2].node = $3; }
    | concat_or_primary TKLIKE concat_or_primary
                                            { MK2($$, DB_N_LIKE, $1, $3); }
    | concat_or_primary TKNOTLIKE concat_or_primary
                                            { MK2($$, DB_N_NOT_LIKE, $1, $3); }
    | value TKIS TKNULL                     { DB_NODE* n; MK(n, DB_N_NULL); MK2($$, DB_N_IS, $1, n); }
    | value TKIS TKNOT TKNULL               { DB_NODE* n; MK(n, DB_N_NULL); MK2($$, DB_N_IS_NOT, $1, n); }
    ;

comparison:
      '='                                   { $$ = DB_CMP_EQ; }
    | '<'                                   { $$ = DB_CMP_LT; }
    | '>'                                   { $$ = DB_CMP_GT; }
    | TKCOMPARISON
    ;

/* ---- changing data ---- */

delete_stmt:
      delete_base
    | delete_base limit                     { MK2($$, DB_N_LIMIT_WRAP, $1, $2); }
    | delete_base order_by limit            { DB_NODE* o; MK2(o, DB_N_ORDER_BY, $1, $2); MK2($$, DB_N_LIMIT_WRAP, o, $3); }
    ;

delete_base:
      TKDELETE TKFROM table_name opt_where  { MK2($$, DB_N_DELETE, $3, $4); }
    ;

insert_stmt:
      TKINSERT TKINTO table_name query_exp  { MK2($$, DB_N_INSERT, $3, $4); }
    | TKINSERT TKINTO table_name '(' ident_list ')' query_exp
                                            { DB_NODE* c; MK2(c, DB_N_INSERT_COLUMNS, $5, $7); MK2($$, DB_N_INSERT, $3, c); }
    ;

values_rows:
      TKVALUES row_list                     { MK2($$, DB_N_VALUES, $2, nullptr); }
    ;

row_list:
      row
    | row_list ',' row                      { LIST($$, $1, $3); }
    ;

row:
      '(' value_list ')'                    { MK2($$, DB_N_PARENS, $2, nullptr); }
    ;

update_stmt:
      update_base
    | update_base limit                     { MK2($$, DB_N_LIMIT_WRAP, $1, $2); }
    ;

update_base:
      TKUPDATE table_name TKSET assignment_list opt_where
                                            { MK($$, DB_N_UPDATE); $$->f[0].node = $2; $$->f[1].node = $4; $$->f[2].node = $5; }
    ;

assignment_list:
      assignment
    | assignment_list ',' assignment        { LIST($$, $1, $3); }
    ;

assignment:
      TKIDENTIFIER '=' value                { MK2($$, DB_N_ASSIGNMENT, $1, $3); }
    ;

/* ---- schema ---- */

alter_stmt:
      TKALTER TKTABLE table_name TKADD opt_column column_def
                                            { DB_NODE* a; MK2(a, DB_N_ADD_COLUMN, $6, nullptr); MK2($$, DB_N_ALTER_TABLE, $3, a); }
    | TKALTER TKTABLE table_name TKRENAME table_name
                                            { DB_NODE* r; MK2(r, DB_N_RENAME_TO, $5, nullptr); MK2($$, DB_N_ALTER_TABLE, $3, r); }
    ;

opt_column:
      %empty
    | TKCOLUMN
    ;

drop_stmt:
      TKDROP TKTABLE opt_if_exists table_name
                                            { MK($$, DB_N_DROP); $$->f[0].i = DB_DROP_TABLE; $$->f[1].node = $4; $$->f[2].i = $3; }
    | TKDROP TKINDEX opt_if_exists TKIDENTIFIER TKON table_name
                                            { MK($$, DB_N_DROP); $$->f[0].i = DB_DROP_INDEX; $$->f[1].node = $4; $$->f[2].i = $3;
                                              $$->f[3].node = $6; }
    ;

opt_if_exists:
      %empty                                { $$ = 0; }
    | TKIF TKEXISTS                         { $$ = 1; }
    ;

opt_if_not_exists:
      %empty                                { $$ = 0; }
    | TKIF TKNOT TKEXISTS                   { $$ = 1; }
    ;

create_table:
      TKCREATE TKTABLE opt_if_not_exists table_name '(' element_list ')'
                                            { MK($$, DB_N_CREATE_TABLE); $$->f[0].node = $4; $$->f[1].node = $6; $$->f[2].i = $3; }
    ;

element_list:
      element
    | element_list ',' element              { LIST($$, $1, $3); }
    ;

element:
      column_def
    | TKPRIMARY TKKEY '(' ident_list ')'    { MK2($$, DB_N_PRIMARY_KEY, $4, nullptr); }
    | TKFOREIGN TKKEY '(' ident_list ')' TKREFERENCES table_name '(' ident_list ')' TKON TKDELETE fk_action
                                            { MK($$, DB_N_FOREIGN_KEY); $$->f[0].node = $4; $$->f[1].node = $7;
                                              $$->f[2].node = $9; $$->f[3].i = $13; }
    ;

fk_action:
      TKCASCADE                             { $$ = DB_FK_CASCADE; }
    | TKRESTRICT                            { $$ = DB_FK_RESTRICT; }
    | TKSET TKNULL                          { $$ = DB_FK_SET_NULL; }
    ;

column_def:
      TKIDENTIFIER data_type opt_autoinc opt_default opt_primary_key opt_not_null
                                            { MK($$, DB_N_COLUMN_DEF); $$->f[0].node = $1; $$->f[1].node = $2; $$->f[2].node = $4;
                                              $$->f[3].i = $3 | $5 | $6; }
    ;

opt_autoinc:
      %empty                                { $$ = 0; }
    | TKAUTOINCREMENT                       { $$ = DB_COLDEF_AUTO_INCREMENT; }
    ;

opt_default:
      %empty                                { $$ = nullptr; }
    | TKDEFAULT TKNUMBER                    { $$ = $2; }
    | TKDEFAULT TKSTRING                    { $$ = $2; }
    | TKDEFAULT TKNULL                      { MK($$, DB_N_NULL); }
    ;

opt_primary_key:
      %empty                                { $$ = 0; }
    | TKPRIMARY TKKEY                       { $$ = DB_COLDEF_PRIMARY_KEY; }
    ;

opt_not_null:
      %empty                                { $$ = 0; }
    | TKNOT TKNULL                          { $$ = DB_COLDEF_NOT_NULL; }
    ;

data_type:
      TKINTEGER opt_unsigned                { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_INTEGER; $$->f[2].i = $2; }
    | TKSMALLINT opt_unsigned               { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_SMALLINT; $$->f[2].i = $2; }
    | TKTINYINT opt_unsigned                { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_TINYINT; $$->f[2].i = $2; }
    | TKBIGINT opt_unsigned                 { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_BIGINT; $$->f[2].i = $2; }
    | TKVARCHAR '(' TKNUMBER ')'            { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_VARCHAR; $$->f[1].node = $3; }
    | TKDATETIME                            { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_DATETIME; }
    | TKTEXT                                { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_TEXT; }
    | TKFLOAT                               { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_FLOAT; }
    | TKDOUBLE                              { MK($$, DB_N_DATA_TYPE); $$->f[0].i = DB_TYPE_DOUBLE; }
    ;

opt_unsigned:
      %empty                                { $$ = 0; }
    | TKUNSIGNED                            { $$ = 1; }
    ;

create_index:
      TKCREATE TKUNIQUE TKINDEX opt_if_not_exists TKIDENTIFIER TKON table_name '(' index_list ')'
                                            { MK($$, DB_N_CREATE_INDEX); $$->f[0].i = 1; $$->f[1].node = $5; $$->f[2].node = $7;
                                              $$->f[3].node = $9; $$->f[4].i = $4; }
    | TKCREATE TKINDEX TKIDENTIFIER TKON table_name '(' index_list ')'
                                            { MK($$, DB_N_CREATE_INDEX); $$->f[0].i = 0; $$->f[1].node = $3; $$->f[2].node = $5;
                                              $$->f[3].node = $7; $$->f[4].i = 0; }
    ;

ident_list:
      TKIDENTIFIER
    | ident_list ',' TKIDENTIFIER           { LIST($$, $1, $3); }
    ;

/* COLLATE NOCASE: an index that a case-blind LIKE 'text%' can walk. */
index_list:
      index_column
    | index_list ',' index_column           { LIST($$, $1, $3); }
    ;

index_column:
      TKIDENTIFIER
    | TKIDENTIFIER TKCOLLATE TKNOCASE       { MK($$, DB_N_NOCASE); $$->f[0].node = $1; }
    ;

%%
