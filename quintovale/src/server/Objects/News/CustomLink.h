#pragma once
// One entry of a custom menu section (a CUSTOMLINKS row of CL_TYPE 1): an
// outside page the panel opens in a frame. The address handed to the
// browser carries "sid" (an opaque reference to the browser's session,
// never the session id itself), "ts" and "chk", the SHA-1 digest of ts,
// sid and the link's password; the framed page sends the three back to the
// panel's check (IFrameSession.h) under its own API key. The password is
// stored only encrypted and never leaves in JSON.
//
// An object lives for one request on one worker; save and remove open no
// transaction of their own.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB
class UserInfo;

namespace Objects {

class CustomSection;

class CustomLink : public DbObject<CustomLink> {
public:
    // Only the field rules, for the API document.
    explicit CustomLink(DescribeRules);
    // The caller's link with that URI in the section; NotFoundException.
    CustomLink(DB::Connection& conn, const CustomSection& section, const std::string& uri, UserInfo& user);
    // From a row whose columns carry prefix in front.
    CustomLink(DB::Row* row, const std::string& language, const std::string& prefix);
    // A new link of the section from input; InputException.
    CustomLink(const CustomSection& section, const nlohmann::json& input, const std::string& language);
    CustomLink(const CustomLink&) = delete;
    CustomLink& operator=(const CustomLink&) = delete;
    ~CustomLink() override;

    void edit(const nlohmann::json& input);
    void save(DB::Connection& conn, UserInfo& user);
    void remove(DB::Connection& conn, UserInfo& user);

    // The address to open for the session that sessionRef names, signed at
    // now: the parameters go before any "#fragment".
    std::string getLink(const std::string& sessionRef, time_t now = ::time(nullptr)) const;
    // The 40 lower-case hex digits of SHA-1 over the decimal ts, the
    // session reference and the password, joined without separators.
    static std::string checksum(const std::string& ts, const std::string& sessionRef, const std::string& password);

    static std::list<CustomLink> getList(DB::Connection& conn, const CustomSection& section, UserInfo& user);
    // The origins (scheme://host[:port]) of every link's address, of every
    // customer, for the panel's accepted cross-origin requests.
    static std::list<std::string> getCorsList(DB::Connection conn);

    operator nlohmann::json() const override;

    uint64_t getId() const { return _id; }
    const std::string& getTitle() const { return _title; }
    const std::string& getIcon() const { return _icon; }
    const std::string& getUri() const { return _uri; }
    const std::string& getUrl() const { return _url; }
    const std::string& getPassword() const { return _password; }
    uint32_t getModule() const { return _module; }
    uint32_t getPermission() const { return _permission; }

    bool icon(const std::string& v) { return set("icon", {}, _icon, v); }
    bool title(const std::string& v) { return set("title", {}, _title, v); }
    bool uri(const std::string& v) { return set("uri", {}, _uri, v); }
    bool section(const std::string& v) { return set("section", {}, _section, v); }
    bool sortOrder(uint64_t v) { return set("sortOrder", {}, _sortOrder, v); }
    bool url(const std::string& v);
    bool password(const std::string& v) { return set("password", {}, _password, v); }

private:
    void declareRules();
    void load(DB::Row* row, const std::string& prefix);

    uint64_t _id = 0;
    uint64_t _sectionId = 0;
    std::string _icon;
    std::string _title;
    std::string _uri;
    std::string _section;
    uint64_t _sortOrder = 0;
    std::string _url;
    std::string _password;
    uint32_t _module = 0;
    uint32_t _permission = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
