#include "server/Objects/ResellerSettings.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <openssl/rand.h>

using Stmt = std::unique_ptr<DB::Statement>;

namespace Objects {

ResellerSettings::ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string&)
    : _customerId(customerId)
{
    Stmt s(conn.prepare("SELECT * FROM CUSTOMERS LEFT JOIN RESELLERS ON (CUST_ID=RES_CUSTOMERID) WHERE CUST_ID=:1"));
    s->bindUInt64(&_customerId);
    s->execute();
    if (DB::Row* row = s->fetchRow()) {
        _exists = !row->isNull("RES_CUSTOMERID");
        if (!row->isNull("RES_CUSTIDINCREMENT") && row->uint64("RES_CUSTIDINCREMENT") > 0)
            _increment = row->uint64("RES_CUSTIDINCREMENT");
        _random = row->uint32("RES_CUSTIDRANDOM") != 0;
        if (const char* prefix = row->string("RES_CONTIDPREFIX"))
            _contPrefix = prefix;
        _hasContStart = !row->isNull("RES_CONTIDSTART");
        _contStart = row->uint64("RES_CONTIDSTART");
        if (!row->isNull("RES_CONTIDINCREMENT") && row->uint64("RES_CONTIDINCREMENT") > 0)
            _contIncrement = row->uint64("RES_CONTIDINCREMENT");
        _contRandom = row->uint32("RES_CONTIDRANDOM") != 0;
    }
}

void ResellerSettings::updateCid(DB::Connection& conn, uint64_t number)
{
    if (!_exists)
        return;
    uint64_t next = number + _increment;
    if (_random) {
        uint32_t r = 0;
        RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
        next = number + 1 + r % _increment;
    }
    try {
        Stmt s(conn.prepare("UPDATE RESELLERS SET RES_CUSTIDSTART=:1 WHERE RES_CUSTOMERID=:2"));
        s->bindUInt64(&next);
        s->bindUInt64(&_customerId);
        s->execute();
    } catch (const DB::DBException& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Next customer number not moved: %s", e.what());
    }
}

void ResellerSettings::updateAccount(DB::Connection& conn, const std::string& name)
{
    // A prefix with a placeholder makes names that this check cannot
    // recognise.
    if (!_exists || !_hasContStart || _contPrefix.find_first_of("#+") != std::string::npos)
        return;
    if (name != _contPrefix + std::to_string(_contStart))
        return;
    uint64_t next = _contStart + _contIncrement;
    if (_contRandom) {
        uint32_t r = 0;
        RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
        next = _contStart + 1 + r % _contIncrement;
    }
    Stmt s(conn.prepare("UPDATE RESELLERS SET RES_CONTIDSTART=:1 WHERE RES_CUSTOMERID=:2"));
    s->bindUInt64(&next);
    s->bindUInt64(&_customerId);
    s->execute();
    _contStart = next;
}

void ResellerSettings::createSettingsEntry(DB::Connection& conn, uint64_t customerId)
{
    {
        Stmt s(conn.prepare("SELECT RES_CUSTOMERID FROM RESELLERS WHERE RES_CUSTOMERID=:1"));
        s->bindUInt64(&customerId);
        s->execute();
        if (s->fetchRow())
            return;
    }
    Stmt s(conn.prepare("INSERT INTO RESELLERS (RES_CUSTOMERID) VALUES (:1)"));
    s->bindUInt64(&customerId);
    s->execute();
}

void ResellerSettings::remove(DB::Connection& conn, const UserInfo&)
{
    Stmt s(conn.prepare("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=:1"));
    s->bindUInt64(&_customerId);
    s->execute();
}

ResellerSettings::operator nlohmann::json() const
{
    notInBuild("ResellerSettings::operator json");
}

} // namespace Objects
