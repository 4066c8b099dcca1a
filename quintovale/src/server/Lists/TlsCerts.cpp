/*
 * Builds the SQL that counts and lists a customer's certificates and strips from each result what
 * the request did not ask for. The constructor reads the show flags once; conditions() then shapes
 * the WHERE text of both count() and query(), which have to stay alike or the total would not
 * match the rows. query() picks its order from a fixed table, adds the limit last and converts row
 * by row.
 */
#include "server/Lists/TlsCerts.h"

#include "server/Objects/Tls/TlsCert.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"

#include <nlohmann/json.hpp>

namespace Lists {

namespace {

// The key's columns first, then the tie-breaks that make the order total.
const std::map<std::string, std::pair<const char*, const char*>>& sortTexts()
{
    // DESC applies to one column only, so the descending texts repeat it for each; that makes them
    // the exact reverse of the ascending ones. SSL_ID comes last, so rows with equal names and
    // dates keep their place from page to page.
    static const std::map<std::string, std::pair<const char*, const char*>> texts = {
        {"name", {"SSL_NAME, SSL_VALIDFROM, SSL_ID", "SSL_NAME DESC, SSL_VALIDFROM DESC, SSL_ID DESC"}},
        {"issuer",
         {"SSL_ISSUER, SSL_NAME, SSL_VALIDFROM, SSL_ID", "SSL_ISSUER DESC, SSL_NAME DESC, SSL_VALIDFROM DESC, SSL_ID DESC"}},
        {"validFrom", {"SSL_VALIDFROM, SSL_NAME, SSL_ID", "SSL_VALIDFROM DESC, SSL_NAME DESC, SSL_ID DESC"}},
        {"validTo", {"SSL_VALIDTO, SSL_NAME, SSL_ID", "SSL_VALIDTO DESC, SSL_NAME DESC, SSL_ID DESC"}},
    };
    return texts;
}

const char* const kDefaultOrder = "SSL_NAME, SSL_VALIDFROM, SSL_ID";

} // namespace

const std::vector<std::string> TlsCerts::showOptions = {"automated", "cert", "key"};
const std::vector<std::string> TlsCerts::sortOptions = {"name", "validFrom", "validTo", "issuer"};
const std::map<std::string, const char*> TlsCerts::filterOptions;

TlsCerts::TlsCerts(DB::Connection& connection, const AuthSession* s, const TableQuery& q) : List(connection, s, q)
{
    showAutomated = q.show("automated");
    showCert = q.show("cert");
    showKey = q.show("key");
}

std::string TlsCerts::conditions() const
{
    std::string sql = " AND SSL_SYSTEM IS NULL AND SSL_STATUS <> 4";
    // The brackets are needed: AND binds tighter than OR, and without them the last two
    // alternatives would let in other customers' rows.
    if (!showAutomated)
        sql += " AND (SSL_PRODUCTID IS NULL OR SSL_AUTORENEW = 0 OR SSL_ORDERSTATUS = 2)";
    return sql;
}

uint32_t TlsCerts::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    binds.add(customerId);
    std::string sql;
    if (searchPattern.empty()) {
        sql = "SELECT COUNT(SSL_ID) as ROWCOUNT FROM SSLCERTS WHERE (SSL_CUSTOMERID=:1 OR SSL_OWNERID=:1)";
        sql += conditions();
    } else {
        // A certificate is found by its name or any name it covers, and
        // counts once.
        sql = "SELECT COUNT(DISTINCT SSL_ID) as ROWCOUNT FROM SSLCERTS LEFT JOIN SSLCERTDOMAINS ON SSL_ID = SCD_SSLID "
              "WHERE (SSL_CUSTOMERID=:1 OR SSL_OWNERID=:1)";
        // conditions() has no placeholders, so its text may stand before or after that of
        // searchSql() without disturbing the binds.
        sql += conditions();
        sql += searchSql(binds, {"SCD_NAME", "SSL_NAME"});
    }
    return runCount(connection, sql, binds, "Got no tlscert result");
}

nlohmann::json TlsCerts::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(customerId);
    std::string sql;
    if (searchPattern.empty()) {
        sql = "SELECT DISTINCT SSLCERTS.* FROM SSLCERTS WHERE (SSL_CUSTOMERID=:1 OR SSL_OWNERID=:1)";
    } else {
        // The join gives one row per covered name, so a certificate with three matching names
        // would appear three times without DISTINCT. LEFT JOIN keeps those that have no row in
        // SSLCERTDOMAINS.
        sql = "SELECT DISTINCT SSLCERTS.* FROM SSLCERTS LEFT JOIN SSLCERTDOMAINS ON SSL_ID = SCD_SSLID WHERE "
              "(SSL_CUSTOMERID=:1 OR SSL_OWNERID=:1)";
        sql += searchSql(binds, {"SCD_NAME", "SSL_NAME"});
    }
    sql += conditions();
    sql += " ORDER BY ";
    const auto& texts = sortTexts();
    const auto it = texts.find(sort);
    // Request text never reaches the statement; a sort key missing from the table gets the default
    // order, whatever sortDesc says.
    sql += it == texts.end() ? kDefaultOrder : (sortDesc ? it->second.second : it->second.first);
    sql += limitSql(binds);

    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        const Objects::TlsCert cert(connection, row, session->getLanguage());
        nlohmann::json j = static_cast<nlohmann::json>(cert);
        // The object's JSON may hold the PEM texts, so they are taken out before the entry joins
        // the result.
        if (!showCert) {
            j.erase("chain");
            j.erase("cert");
        }
        if (!showKey)
            j.erase("key");
        j["id"] = session->encryptId(static_cast<uint32_t>(cert.getId()));
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace Lists
