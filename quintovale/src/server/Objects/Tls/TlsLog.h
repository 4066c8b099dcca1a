#pragma once
// The history of a certificate (TLSLOG): short texts with a time stamp,
// append-only. Entries go with their certificate.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <list>
#include <string>

namespace DB {
class Connection;
class Row;
}

namespace Objects {

class TlsCertLog : public DbObject<TlsCertLog> {
public:
    TlsCertLog(unsigned long certId, const std::string& message);
    explicit TlsCertLog(DB::Row* row);
    ~TlsCertLog() override = default;

    void load(DB::Row* row);
    // std::runtime_error "TlsCertLog can't be updated!" for a stored entry.
    void save(DB::Connection& conn);
    operator nlohmann::json() const override;

    static void write(DB::Connection& conn, unsigned long certId, const std::string& message);
    // Oldest first.
    static std::list<TlsCertLog> getList(DB::Connection& conn, unsigned long certId);

    uint64_t getId() const { return _id; }
    uint64_t getCertId() const { return _certId; }
    const Date& getTimestamp() const { return _timestamp; }
    const std::string& getMessage() const { return _message; }

private:
    static std::vector<FormRules> noRules;

    uint64_t _id = 0;
    Date _timestamp;
    uint64_t _certId = 0;
    std::string _message;
};

} // namespace Objects
