/*
 * Proposes the next free customer number and contract name from a customer's RESELLERS row, and
 * moves the stored starting points on once a value is used. getCid and getNextAccountName probe
 * candidates until the database shows no user of one; updateCid and updateAccount are the
 * counterparts for a value that has been taken. The row may be missing: _exists then keeps the
 * updates from running, while the defaults still allow a search.
 */
#include "server/Objects/Plans/ResellerSettings.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <openssl/rand.h>

using Stmt = std::unique_ptr<DB::Statement>;

namespace Objects {

ResellerSettings::ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string& language)
    : _customerId(customerId), _language(language)
{
    Stmt s(conn.prepare("SELECT * FROM CUSTOMERS LEFT JOIN RESELLERS ON (CUST_ID=RES_CUSTOMERID) WHERE CUST_ID=:1"));
    s->bindUInt64(&_customerId);
    s->execute();
    if (DB::Row* row = s->fetchRow()) {
        // The join returns the customer even without a reseller row; a NULL key column is how that
        // case shows.
        _exists = !row->isNull("RES_CUSTOMERID");
        // An increment of NULL or 0 is left at 1, since the random steps divide by it and a fixed
        // step of 0 would probe the same number again and again.
        if (!row->isNull("RES_CUSTIDINCREMENT") && row->uint64("RES_CUSTIDINCREMENT") > 0)
            _increment = row->uint64("RES_CUSTIDINCREMENT");
        _random = row->uint32("RES_CUSTIDRANDOM") != 0;
        _custStart = row->uint64("RES_CUSTIDSTART");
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
        // The random step lies in 1 to _increment: with number 1000, _increment 10 and r 37 this
        // gives 1000 + 1 + 7 = 1008.
        next = number + 1 + r % _increment;
    }
    try {
        Stmt s(conn.prepare("UPDATE RESELLERS SET RES_CUSTIDSTART=:1 WHERE RES_CUSTOMERID=:2"));
        s->bindUInt64(&next);
        s->bindUInt64(&_customerId);
        s->execute();
    } catch (const DB::DBException& e) {
        // A start left behind only costs extra probes, since getCid steps over numbers already in
        // use, so the error is logged and not passed on.
        Log::logf(Log::WARNING, 0, nullptr, 0, "Next customer number not moved: %s", e.what());
    }
}

void ResellerSettings::updateAccount(DB::Connection& conn, const std::string& name)
{
    // A prefix with a placeholder makes names that this check cannot
    // recognise.
    if (!_exists || !_hasContStart || _contPrefix.find_first_of("#+") != std::string::npos)
        return;
    // With prefix "web" and start 12 only "web12" moves the counter; a name chosen by hand such as
    // "web40" leaves it where it is.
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
    // Set after the update, so a statement that throws leaves the object as it was.
    _contStart = next;
}

void ResellerSettings::createSettingsEntry(DB::Connection& conn, uint64_t customerId)
{
    {
        // The block ends the lookup's statement before the insert is prepared on the same
        // connection.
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

namespace {

// The value after current: the fixed increment, or a random step spread
// evenly over 1 ... increment.
uint64_t stepFrom(uint64_t current, uint64_t increment, bool random)
{
    if (!random)
        return current + increment;
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
    // The increment must not be 0 here, which the constructor sees to. For current 20, increment 5
    // and r 13 the result is 20 + 1 + 3 = 24.
    return current + 1 + r % increment;
}

bool nameTaken(DB::Connection& conn, const std::string& name)
{
    // Every contract row counts, whatever its state: a name once used stays
    // taken on the agents' side until its removal has gone through.
    Stmt s(conn.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME LIKE :1"));
    s->bindString(name.c_str());
    s->execute();
    return s->fetchRow() != nullptr;
}

} // namespace

std::string ResellerSettings::getCid(DB::Connection& conn) const
{
    // Customer numbers live in 32 bits: the customer save hands the used
    // number back that wide.
    uint32_t n = static_cast<uint32_t>(_custStart);
    // With start 100, increment 1 and both 100 and 101 taken, the third probe returns "102". The
    // limit keeps a densely used range from holding the caller forever.
    for (unsigned tries = 0; tries < 99999; ++tries) {
        const std::string text = std::to_string(n);
        Stmt s(conn.prepare("SELECT CUST_ID FROM CUSTOMERS WHERE CUST_CID=:1"));
        s->bindString(text.c_str());
        s->execute();
        if (!s->fetchRow())
            return text;
        n = static_cast<uint32_t>(stepFrom(n, _increment, _random));
    }
    throw std::runtime_error(I18n::gettext(_language, "unable to find next free cid"));
}

std::string ResellerSettings::getNextAccountName(DB::Connection& conn, const std::string& language)
{
    // The prefix decides the form, and "#" is looked for before "+": a prefix with both keeps its
    // "+" as a plain character.
    const size_t hashes = static_cast<size_t>(std::count(_contPrefix.begin(), _contPrefix.end(), '#'));
    if (hashes > 0) {
        // One generator for the process, seeded once; the workers share it.
        static std::mutex generatorMutex;
        static std::mt19937 generator{std::random_device{}()};
        uint64_t candidates = 1;
        // Ten to the number of places, capped at a million: two "#" give 100, hence 99 attempts.
        // Draws may repeat, so running out does not prove that every name is taken.
        for (size_t i = 0; i < hashes && candidates < 1000000; ++i)
            candidates *= 10;
        for (uint64_t i = 1; i < candidates; ++i) {
            std::string name = _contPrefix;
            {
                // Held only while the digits are drawn, since the generator must not be used by
                // two threads at once; the query below runs without the lock.
                std::lock_guard<std::mutex> lock(generatorMutex);
                std::uniform_int_distribution<int> digit(0, 9);
                for (char& c : name)
                    if (c == '#')
                        c = static_cast<char>('0' + digit(generator));
            }
            if (!nameTaken(conn, name))
                return name;
        }
        throw std::runtime_error(I18n::gettext(language, "unable to find new unique random account name"));
    }
    const size_t plus = _contPrefix.find('+');
    if (plus != std::string::npos) {
        // Text from the "+" on is dropped: "kd+" tries "kd1", "kd2" and so on. The count starts at
        // 1 on each call, so a number that has become free is offered again.
        const std::string base = _contPrefix.substr(0, plus);
        for (uint64_t i = 1; i <= 999999; ++i)
            if (!nameTaken(conn, base + std::to_string(i)))
                return base + std::to_string(i);
        throw std::runtime_error(I18n::gettext(language, "unable to find next free account name"));
    }
    uint64_t n = _contStart;
    for (unsigned tries = 0; tries < 99999; ++tries) {
        const std::string name = _contPrefix + std::to_string(n);
        if (!nameTaken(conn, name)) {
            // Stored at once, though only proposed: the next proposal then
            // starts here, and a save of this name moves it on.
            if (_exists) {
                Stmt s(conn.prepare("UPDATE RESELLERS SET RES_CONTIDSTART=:1 WHERE RES_CUSTOMERID=:2"));
                s->bindUInt64(&n);
                s->bindUInt64(&_customerId);
                s->execute();
            }
            // Keeps the object in step with the row; updateAccount compares a saved name with this
            // value and needs the flag set.
            _contStart = n;
            _hasContStart = true;
            return name;
        }
        n = stepFrom(n, _contIncrement, _contRandom);
    }
    throw std::runtime_error(I18n::gettext(language, "unable to find next calculated account name"));
}

} // namespace Objects
