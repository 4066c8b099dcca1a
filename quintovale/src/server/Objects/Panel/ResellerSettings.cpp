/*
 * Loads, checks and stores the settings row of one customer in RESELLERS, together with the logo
 * files that the row names, and draws new customer numbers and account names from the numbering
 * kept there. declare() ties each JSON key to a member, a setter and mostly a column; the
 * constructor fills the members from the row, edit() changes them from JSON, and save() writes
 * logo files first, then the row, and only then removes replaced files and sends
 * PanelSettingsChanged. The numbering methods bypass save(): they update the start columns
 * directly, so a proposed or used number is recorded without writing the other settings.
 */
#include "server/Objects/Panel/ResellerSettings.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/rand.h>

namespace Objects {

namespace {

const char* const kSettingsInvalid = "Invalid input";
const char* const kNotPermitted = "Not permitted to change this setting";
// Used both to make logo names in save() and to recognise them in ownLogoName(). A character taken
// out of it would make existing files that contain it count as foreign, and they would then stay
// on disk.
const char* const kLogoAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";

const char* const kBase64 = "(?is)^[a-zA-Z0-9+/]+={0,2}$";
const char* const kColour = "(?s)^#[0-9a-fA-F]{6}$";
// Empty, or a letter followed by up to ten characters and an optional final '+', so twelve at
// most. '#' and '+' are placeholders that getNextAccountName() fills in.
const char* const kContractPrefix = "(?is)^([a-z][a-z0-9#+_-]{0,10}[+]?)?$";
// Empty, or at most nine characters that hold at most one "%c", which counts as two of the nine.
// The prefix starts with a letter or with "%c" itself. The FTP and database patterns below have
// the same shape but allow fewer characters: FTP drops the dot, databases drop the hyphen as well.
const char* const kUserPrefix = "(?is)(?=^.{0,9}$)^((([a-z][a-z0-9_.-]*)?%c|[a-z])[a-z0-9_.-]*)?$";
const char* const kFtpPrefix = "(?is)(?=^.{0,9}$)^((([a-z][a-z0-9_-]*)?%c|[a-z])[a-z0-9_-]*)?$";
const char* const kDbPrefix = "(?is)(?=^.{0,9}$)^((([a-z][a-z0-9_]*)?%c|[a-z])[a-z0-9_]*)?$";
// UTF mode makes the limit 4096 characters, not bytes. Letters, numbers, punctuation, symbols and
// white space pass; a combining mark passes only after one of the first four kinds, and other
// control characters do not.
const char* const kNotificationText =
    "(*UTF8)(?s)^(?=.{1,4096}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs}|\\s)*$";

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A logo name as this class makes them; anything else in the row is not
// ours to touch on disk.
bool ownLogoName(const std::string& name)
{
    // 18 is "logo" (4) plus ten random characters plus an extension of four, the form that save()
    // builds.
    if (name.size() != 18)
        return false;
    if (name.compare(0, 4, "logo") != 0)
        return false;
    // The test for '\0' is needed because strchr() also finds the terminator of the alphabet and
    // would accept a zero byte. The alphabet has neither '/' nor '.', so an accepted name cannot
    // point to another directory.
    for (size_t i = 4; i < 14; ++i)
        if (name[i] == '\0' || !std::strchr(kLogoAlphabet, name[i]))
            return false;
    const std::string ext = name.substr(14);
    return ext == ".png" || ext == ".svg";
}

// The value after current: the fixed increment, or a random step spread
// evenly over 1 ... increment.
uint64_t stepFrom(uint64_t current, uint64_t increment, bool random)
{
    // A zero would divide by zero in the modulo below, and a fixed step of zero would never leave
    // a taken number.
    if (increment == 0)
        increment = 1;
    if (!random)
        return current + increment;
    // Rejection sampling keeps every step of 1 ... increment equally likely.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % increment;
    // limit is a multiple of increment, so each remainder occurs equally often below it. With
    // increment 10, UINT64_MAX ends in 5, limit ends in 0, and only the six highest values are
    // drawn again.
    uint64_t r;
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r)) != 1)
            throw std::runtime_error("No random numbers for the numbering step");
    } while (r >= limit);
    // With current 100, increment 10 and r 37 the remainder is 7 and the result 108; the possible
    // results are 101 to 110, so current itself never comes back.
    return current + 1 + r % increment;
}

bool nameTaken(DB::Connection& conn, const std::string& name)
{
    // Every contract row counts, whatever its state: a name once used stays
    // taken on the agents' side until its removal has gone through.
    auto s = conn.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME LIKE :1");
    s->bindString(name.c_str());
    s->execute();
    return s->fetchRow() != nullptr;
}

// Writes bytes to a new file below the document directory. The directory is
// the panel's own (root's configuration), never a tenant's; O_EXCL with a
// fresh random name makes sure no file already there, nor a link, is
// written through.
bool writeLogo(const std::string& path, const std::vector<unsigned char>& bytes, int& err)
{
    // The umask can take bits away from the mode given here; the fchmod() after it sets 0640
    // whatever the umask is.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        err = errno;
        return false;
    }
    ::fchmod(fd, 0640);
    // write() may take fewer bytes than offered, so done marks where the next call goes on; a call
    // interrupted by a signal is simply repeated.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Kept before close() and unlink(), which may change errno; the caller builds its log
            // line from err.
            err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close, so the file counts as written only
    // after this succeeds. On failure it is removed here, and the caller has nothing to clean up.
    if (::close(fd) != 0) {
        err = errno;
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace

// Must run before values are loaded or taken from JSON. The rules hold addresses of this object's
// members, so they fit this object only. Entries with nullptr in place of a column (customLogo,
// the logo data, tlsCertificate) are not stored by the rule itself: save() turns them into
// RES_LOGO, RES_LOGO_SVG and RES_TLSID.
void ResellerSettings::declare()
{
    // Upper bound for starts and increments given as input. A start may be 0, an increment must be
    // at least 1.
    const uint64_t u32max = 4294967295ULL;
    _rules = {
        {"customLogo", TYPE_BOOL, nullptr, 0, kSettingsInvalid, &_customLogo, &ResellerSettings::customLogo, FormCheck::none(), {}},
        {"loginLogo", TYPE_BOOL, "RES_LOGINLOGO", 0, kSettingsInvalid, &_loginLogo, &ResellerSettings::loginLogo,
         FormCheck::none(), {}},
        {"logoData", TYPE_STRING, nullptr, 0, kSettingsInvalid, &_logoData, &ResellerSettings::logoData,
         FormCheck::regex(kBase64), {}},
        {"logoDataSvg", TYPE_STRING, nullptr, 0, kSettingsInvalid, &_logoDataSvg, &ResellerSettings::logoDataSvg,
         FormCheck::regex(kBase64), {}},
        {"colors", TYPE_GROUP, nullptr, 0, kSettingsInvalid, nullptr, {}, FormCheck::none(),
         {
             {"primaryLight", TYPE_STRING, "RES_COLOR_PRIMARY_LIGHT", 0, kSettingsInvalid, &_colors_primaryLight,
              &ResellerSettings::colors_primaryLight, FormCheck::regex(kColour), {}},
             {"secondaryLight", TYPE_STRING, "RES_COLOR_SECONDARY_LIGHT", 0, kSettingsInvalid, &_colors_secondaryLight,
              &ResellerSettings::colors_secondaryLight, FormCheck::regex(kColour), {}},
             {"primaryDark", TYPE_STRING, "RES_COLOR_PRIMARY_DARK", 0, kSettingsInvalid, &_colors_primaryDark,
              &ResellerSettings::colors_primaryDark, FormCheck::regex(kColour), {}},
             {"secondaryDark", TYPE_STRING, "RES_COLOR_SECONDARY_DARK", 0, kSettingsInvalid, &_colors_secondaryDark,
              &ResellerSettings::colors_secondaryDark, FormCheck::regex(kColour), {}},
         }},
        {"customerId", TYPE_GROUP, nullptr, 0, kSettingsInvalid, nullptr, {}, FormCheck::none(),
         {
             {"start", TYPE_UINT, "RES_CUSTIDSTART", 0, kSettingsInvalid, &_customerId_start,
              &ResellerSettings::customerId_start, FormCheck::urange(0, u32max), {}},
             {"increment", TYPE_UINT, "RES_CUSTIDINCREMENT", 0, kSettingsInvalid, &_customerId_increment,
              &ResellerSettings::customerId_increment, FormCheck::urange(1, u32max), {}},
             {"random", TYPE_BOOL, "RES_CUSTIDRANDOM", 0, kSettingsInvalid, &_customerId_random,
              &ResellerSettings::customerId_random, FormCheck::none(), {}},
         }},
        {"account", TYPE_GROUP, nullptr, 0, kSettingsInvalid, nullptr, {}, FormCheck::none(),
         {
             {"prefix", TYPE_STRING, "RES_CONTIDPREFIX", 0, kSettingsInvalid, &_account_prefix,
              &ResellerSettings::account_prefix, FormCheck::regex(kContractPrefix), {}},
             {"start", TYPE_UINT, "RES_CONTIDSTART", 0, kSettingsInvalid, &_account_start, &ResellerSettings::account_start,
              FormCheck::urange(0, u32max), {}},
             {"increment", TYPE_UINT, "RES_CONTIDINCREMENT", 0, kSettingsInvalid, &_account_increment,
              &ResellerSettings::account_increment, FormCheck::urange(1, u32max), {}},
             {"random", TYPE_BOOL, "RES_CONTIDRANDOM", 0, kSettingsInvalid, &_account_random,
              &ResellerSettings::account_random, FormCheck::none(), {}},
         }},
        {"userPrefix", TYPE_STRING, "RES_USERPREFIX", 0, kSettingsInvalid, &_userPrefix, &ResellerSettings::userPrefix,
         FormCheck::regex(kUserPrefix), {}},
        {"ftpAccountPrefix", TYPE_STRING, "RES_FTPPREFIX", 0, kSettingsInvalid, &_ftpAccountPrefix,
         &ResellerSettings::ftpAccountPrefix, FormCheck::regex(kFtpPrefix), {}},
        {"databasePrefix", TYPE_STRING, "RES_DBPREFIX", 0, kSettingsInvalid, &_databasePrefix,
         &ResellerSettings::databasePrefix, FormCheck::regex(kDbPrefix), {}},
        {"notification", TYPE_GROUP, nullptr, 0, kSettingsInvalid, nullptr, {}, FormCheck::none(),
         {
             {"enabled", TYPE_BOOL, "RES_NOTIFICATION_ENABLED", 0, kSettingsInvalid, &_notification_enabled,
              &ResellerSettings::notification_enabled, FormCheck::none(), {}},
             {"text", TYPE_STRING, "RES_NOTIFICATION_TEXT", 0, kSettingsInvalid, &_notification_text,
              &ResellerSettings::notification_text, FormCheck::regex(kNotificationText), {}},
         }},
        {"tlsCertificate", TYPE_UINT, nullptr, FLAG_NULLABLE, kSettingsInvalid, &_tlsCertificate,
         &ResellerSettings::tlsCertificate, FormCheck::urange(1, UINT64_MAX), {}},
    };
}

ResellerSettings::ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string& lang)
    : DbObject(_rules, lang)
{
    // Comes first because it connects the columns with the members that setValues() fills from the
    // row.
    declare();
    DB::Row* row = nullptr;
    // The LEFT JOIN also returns a customer that has no settings; its RES_CUSTOMERID is then NULL.
    auto s = conn.prepare("SELECT * FROM CUSTOMERS LEFT JOIN RESELLERS ON (CUST_ID=RES_CUSTOMERID) WHERE CUST_ID=:1");
    s->bindUInt64(&customerId);
    s->execute();
    row = s->fetchRow();
    // An unknown customer and one without settings both end here with the members at their
    // defaults. _hasEntry is set only below, so save() adds a row for them instead of updating
    // one. The certificate and the inherited logo are not looked up either.
    if (!row || row->isNull("RES_CUSTOMERID"))
        return;
    _hasEntry = true;
    setValues(row, "");
    // A stored 0 is raised to 1, so the JSON output shows the step that the numbering really
    // takes.
    if (_customerId_increment == 0)
        _customerId_increment = 1;
    if (_account_increment == 0)
        _account_increment = 1;
    _settingsCustomerId = customerId;
    // Customer 1 is the administrator, which opens the settings that loginLogo() and save() refuse
    // to others. The login logo counts as on only while a logo is stored, whatever the column
    // says.
    if (customerId == 1) {
        _isAdmin = true;
        _loginLogo = row->uint32("RES_LOGINLOGO") != 0 && (!row->isNull("RES_LOGO") || !row->isNull("RES_LOGO_SVG"));
    }
    if (!row->isNull("RES_LOGO")) {
        // _storedLogo keeps the name found in the row while _logo may change; save() compares the
        // two to find the file to delete. _customLogo has no column and follows from either logo
        // being there.
        _storedLogo = _logo = row->string("RES_LOGO");
        _customLogo = true;
    }
    if (!row->isNull("RES_LOGO_SVG")) {
        _storedLogoSvg = _logoSvg = row->string("RES_LOGO_SVG");
        _customLogo = true;
    }
    const bool hasCertificate = !row->isNull("RES_TLSID");
    if (hasCertificate)
        _tlsCertificate = row->uint64("RES_TLSID");
    // The row belongs to the statement, so everything needed from it is copied before this line.
    // The statement is released before conn goes to TlsCert.
    s.reset();
    if (hasCertificate)
        _certificate = std::make_unique<TlsCert>(conn, _tlsCertificate, lang);

    // Customers form a nested set: an ancestor's left value is smaller and its right value larger.
    // For a customer at 6..7 below 5..10 below 1..20 both ancestors match, and the descending
    // order puts 5..10, the nearest, first. Ancestors without a PNG logo are passed over.
    auto d = conn.prepare(
        "SELECT RES_LOGO, RES_LOGO_SVG FROM CUSTOMERS C1, CUSTOMERS C2, RESELLERS WHERE C1.CUST_ID=:1 AND "
        "C2.CUST_IDLEFT < C1.CUST_IDLEFT AND C2.CUST_IDRIGHT > C1.CUST_IDRIGHT AND C2.CUST_ID=RES_CUSTOMERID AND "
        "RES_LOGO IS NOT NULL AND RES_LOGO <> '' ORDER BY C2.CUST_IDLEFT DESC LIMIT 0,1");
    d->bindUInt64(&customerId);
    d->execute();
    if (DB::Row* parent = d->fetchRow())
        _defaultLogo = parent->isNull("RES_LOGO_SVG") ? parent->string("RES_LOGO") : parent->string("RES_LOGO_SVG");
}

ResellerSettings::~ResellerSettings() = default;

// Shared setter for the switches. A value equal to the present one does not count as modified
// unless markAllModified is set, so the comparison has to come before the assignment.
bool ResellerSettings::flag(const char* name, bool& member, bool value)
{
    if (member != value || markAllModified)
        setModified(name);
    member = value;
    return true;
}

bool ResellerSettings::customLogo(bool v)
{
    return flag("customLogo", _customLogo, v);
}

bool ResellerSettings::loginLogo(bool v)
{
    // Refused at once, even if v equals the present value. The other settings kept for the
    // administrator are refused later, in save(), and only when modified.
    if (!_isAdmin) {
        setError("loginLogo", std::vector<const char*>{}, tr(kNotPermitted));
        throw InputException(errors);
    }
    return flag("loginLogo", _loginLogo, v);
}

ResellerSettings::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    if (_isAdmin)
        out["admin"] = true;
    if (!_defaultLogo.empty())
        out["defaultLogo"] = _defaultLogo;
    // Puts the file name under the key that the rules use for the switch, so readers get a name
    // when there is a logo. The SVG goes before the PNG if both exist.
    if (!_logo.empty())
        out["customLogo"] = _logoSvg.empty() ? _logo : _logoSvg;
    if (_certificate)
        out["tlsCertificate"] = _certificate->compactJson();
    return out;
}

void ResellerSettings::edit(const nlohmann::json& input)
{
    // Looks at the raw input before fromJson(), so this refusal comes with its own text and before
    // any member has changed. Input of another shape is left to fromJson() to judge.
    if (input.is_object()) {
        auto account = input.find("account");
        if (account != input.end() && account->is_object()) {
            auto prefix = account->find("prefix");
            if (prefix != account->end() && prefix->is_string()) {
                const std::string& text = prefix->get_ref<const std::string&>();
                // "abcde" passes and "abcdef" is refused, while "abc###" passes because of its
                // placeholders. A '+' gives no such exemption: it counts as one of the five
                // characters.
                if (text.find('#') == std::string::npos && text.size() > 5) {
                    setError("prefix", std::vector<const char*>{"account", "prefix"},
                             tr("Account prefix too long (up to 5 characters allowed when not using '#' placeholders)"));
                    throw InputException(errors);
                }
            }
        }
    }
    fromJson(input);
    // The column holds ten characters; the pattern would let twelve through,
    // which the database would cut or refuse depending on its mode.
    if (isModified("account_prefix") && _account_prefix.size() > 10) {
        setError("prefix", std::vector<const char*>{"account", "prefix"}, tr(kSettingsInvalid));
        throw InputException(errors);
    }
}

std::string ResellerSettings::htdocs()
{
    return FileUtil::absName((*cfg)["http_htdocs_path"], (*cfg)["base_path"]);
}

std::vector<unsigned char> ResellerSettings::decodeLogo(const std::string& data, bool svg) const
{
    std::vector<unsigned char> bytes;
    // Each refusal in this method is an InputException, thrown before save() has written any file.
    if (!Base64::decode(data, bytes, false))
        throw InputException(svg ? "Base64-decode of SVG failed..." : "Base64-decode failed...");
    const char* field = svg ? "logoDataSvg" : "logoData";
    nlohmann::json refusal = nlohmann::json::object();
    // Measured after decoding, so the limit is on the image and not on the longer Base64 text: 384
    // KiB, the figure in the message, arrive as 524288 characters.
    if (bytes.size() > kMaxLogoBytes) {
        refusal[field] = I18n::gettext(language, "Logo too large (up to 384 KiB)");
        throw InputException(refusal);
    }
    // Only a PNG is shown as PNG: whatever else comes under its name (HTML,
    // a script) would be served from the panel's own origin.
    if (!svg && (bytes.size() < sizeof kPngSignature ||
                 std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0)) {
        refusal[field] = I18n::gettext(language, "Logo is not a PNG image");
        throw InputException(refusal);
    }
    if (svg) {
        const std::string text(bytes.begin(), bytes.end());
        // Searched for in the whole text, since an XML declaration or comments may stand before
        // the root element.
        if (text.find("<svg") == std::string::npos) {
            refusal[field] = I18n::gettext(language, "Logo is not an SVG image");
            throw InputException(refusal);
        }
    }
    return bytes;
}

void ResellerSettings::save(DB::Connection& conn, const UserInfo& user)
{
    // Resolved only when a logo file is written or removed: the other
    // settings do not depend on the document directory.
    std::string dir;
    auto directory = [&dir]() -> const std::string& {
        if (dir.empty())
            dir = htdocs();
        return dir;
    };
    // Columns that have no rule, or whose value is decided here; they go to addRecord() or
    // updateRecord() along with the settings.
    ExtraValues extra;
    std::vector<std::string> written; // removed again when the save fails
    // Relies on dir being filled, which holds because directory() is called before the first name
    // enters written.
    auto discardWritten = [&written, &dir] {
        for (const std::string& name : written)
            ::unlink((dir + "/" + name).c_str());
    };

    try {
        // Logo data counts only while customLogo is on, and an SVG is taken only together with a
        // PNG.
        if (!_logoData.empty() && _customLogo) {
            // Both are checked before either file is written.
            const std::vector<unsigned char> png = decodeLogo(_logoData, false);
            std::vector<unsigned char> svgBytes;
            if (!_logoDataSvg.empty())
                svgBytes = decodeLogo(_logoDataSvg, true);
            directory();
            // Both files share the random part, so a pair differs only in its extension. A fresh
            // name also leaves the old files in place until the row has been written.
            const std::string base = "logo" + StringUtil::createRandomString(10, kLogoAlphabet);
            const std::string pngName = base + ".png";
            int err = 0;
            if (!writeLogo(dir + "/" + pngName, png, err)) {
                Log::log(Log::ERR, 0, nullptr, 0, "Can't create file: " + dir + "/" + pngName + ": " + strerror(err));
                throw InputException("Can't create file");
            }
            // Noted only after success, as writeLogo() removes its own unfinished file. If the SVG
            // then fails, the PNG is in the list and is deleted.
            written.push_back(pngName);
            _logo = pngName;
            extra["RES_LOGO"] = _logo;
            if (!_logoDataSvg.empty()) {
                const std::string svgName = base + ".svg";
                if (!writeLogo(dir + "/" + svgName, svgBytes, err)) {
                    Log::log(Log::ERR, 0, nullptr, 0,
                             "Can't create SVG file: " + dir + "/" + svgName + ": " + strerror(err));
                    throw InputException("Can't create SVG file");
                }
                written.push_back(svgName);
                _logoSvg = svgName;
                extra["RES_LOGO_SVG"] = _logoSvg;
            } else {
                // A new PNG without an SVG drops the old SVG as well. Otherwise the JSON output,
                // which prefers the SVG, would go on showing the old logo.
                _logoSvg.clear();
                extra["RES_LOGO_SVG"] = static_cast<const char*>(nullptr);
            }
        } else if (isModified("customLogo") && !_customLogo) {
            // customLogo was switched off: both names go, and the files follow after the row has
            // been written.
            _logo.clear();
            _logoSvg.clear();
            extra["RES_LOGO"] = static_cast<const char*>(nullptr);
            extra["RES_LOGO_SVG"] = static_cast<const char*>(nullptr);
            // The login logo needs a logo, so it goes off too. The member is set directly because
            // loginLogo() throws for anyone but the administrator.
            _loginLogo = false;
            extra["RES_LOGINLOGO"] = 0;
        }

        // The refusals are collected first so that one answer names all of them. Logo files may
        // already be written by now; the exception from throwOnError() leads to the catch below,
        // which deletes them.
        if (!_isAdmin) {
            if (isModified("notification_enabled"))
                setError("enabled", std::vector<const char*>{"notification", "enabled"}, tr(kNotPermitted));
            if (isModified("notification_text"))
                setError("text", std::vector<const char*>{"notification", "text"}, tr(kNotPermitted));
            if (isModified("tlsCertificate"))
                setError("tlsCertificate", std::vector<const char*>{}, tr(kNotPermitted));
        }
        throwOnError();

        if (isModified("tlsCertificate")) {
            // Null or 0 means the certificate from the configuration. It is accepted only if this
            // process can read the file.
            if (isNull("tlsCertificate") || _tlsCertificate == 0) {
                const std::string path = FileUtil::absName((*cfg)["http_ssl_certificate"], (*cfg)["base_path"]);
                if (::access(path.c_str(), R_OK) != 0) {
                    // Copied first, because building the message may change errno.
                    const int err = errno;
                    throw InputException(nlohmann::json{
                        {"tlsCertificate", StringUtil::sprintf("Can't read '%s': %s", path.c_str(), strerror(err))}});
                }
                extra["RES_TLSID"] = static_cast<const char*>(nullptr);
            } else {
                // Loaded before its id is stored, so an exception from loading leaves the row as
                // it was. The JSON output then shows this certificate.
                _certificate = std::make_unique<TlsCert>(conn, user, _tlsCertificate, false);
                extra["RES_TLSID"] = static_cast<unsigned long>(_tlsCertificate);
            }
        }

        if (!_hasEntry) {
            // A new row belongs to the customer of the acting user; an existing one is updated
            // under the id it was loaded with.
            extra["RES_CUSTOMERID"] = static_cast<unsigned long>(user.getCustomerId());
            // An empty text is no colour, notification or prefix: NULL lets
            // the customers below inherit the branding of the reseller above.
            const std::pair<const char*, const std::string*> texts[] = {
                {"RES_COLOR_PRIMARY_LIGHT", &_colors_primaryLight},
                {"RES_COLOR_SECONDARY_LIGHT", &_colors_secondaryLight},
                {"RES_COLOR_PRIMARY_DARK", &_colors_primaryDark},
                {"RES_COLOR_SECONDARY_DARK", &_colors_secondaryDark},
                {"RES_NOTIFICATION_TEXT", &_notification_text},
                {"RES_CONTIDPREFIX", &_account_prefix},
                {"RES_USERPREFIX", &_userPrefix},
                {"RES_FTPPREFIX", &_ftpAccountPrefix},
                {"RES_DBPREFIX", &_databasePrefix},
            };
            for (const auto& [column, value] : texts)
                if (value->empty())
                    extra.emplace(column, static_cast<const char*>(nullptr));
            addRecord(conn, "RESELLERS", extra, false, false);
            // From here a further save() of this object updates the row instead of adding a second
            // one.
            _hasEntry = true;
            _settingsCustomerId = user.getCustomerId();
        } else {
            updateRecord(conn, "RESELLERS", "RES_CUSTOMERID", _settingsCustomerId, extra, false);
        }
    } catch (...) {
        // Reached on refused input and on database errors alike. Only the new files go; the row
        // still names the old ones, which have not been touched yet.
        discardWritten();
        throw;
    }

    // Runs only after the row has stopped naming the old file. With an unchanged logo both names
    // are equal and nothing is deleted. A failed deletion is ignored, since the settings are
    // already stored.
    if (!_storedLogo.empty() && _storedLogo != _logo && ownLogoName(_storedLogo))
        ::unlink((directory() + "/" + _storedLogo).c_str());
    if (!_storedLogoSvg.empty() && _storedLogoSvg != _logoSvg && ownLogoName(_storedLogoSvg))
        ::unlink((directory() + "/" + _storedLogoSvg).c_str());

    // Sent last and only after success, so a receiver that reads the row finds the new values.
    msgBus.send(MessageBusTypes::PanelSettingsChanged, UUID(), nullptr);
}

unsigned int ResellerSettings::calcNextCustId(unsigned int current) const
{
    // The sum is made in 64 bits and cut to 32: 4294967290 with a fixed increment of 10 gives
    // 4294967300 and comes out as 4.
    return static_cast<unsigned int>(stepFrom(current, _customerId_increment, _customerId_random));
}

unsigned long ResellerSettings::getNextAccountStart(unsigned long current) const
{
    return stepFrom(current, _account_increment, _account_random);
}

void ResellerSettings::updateCid(DB::Connection& conn, uint64_t number)
{
    // Customer numbers are counted in 32 bits; a larger one moves nothing.
    if (number > UINT32_MAX) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Customer number %llu beyond the numbering; start not moved",
                  static_cast<unsigned long long>(number));
        return;
    }
    // Errors are logged and not passed on, so a caller that has just used the number is not
    // stopped by them. getCid() steps over taken numbers anyway.
    try {
        // The step starts from the number used, not from the stored start: after 1000 with a fixed
        // increment of 10 the start becomes 1010.
        uint32_t next = calcNextCustId(static_cast<unsigned int>(number));
        auto s = conn.prepare("UPDATE RESELLERS SET RES_CUSTIDSTART=:1 WHERE RES_CUSTOMERID=:2");
        s->bindUInt32(&next);
        s->bindUInt64(&_settingsCustomerId);
        s->execute();
        if (_hasEntry)
            _customerId_start = next;
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Next customer number not moved: %s", e.what());
    }
}

void ResellerSettings::updateAccount(DB::Connection& conn, const std::string& name)
{
    // A prefix with a placeholder makes names that this check cannot
    // recognise.
    if (_account_prefix.find_first_of("#+") != std::string::npos)
        return;
    // Only the name proposed from the present start moves the numbering. With prefix "web" and
    // start 7, "web7" moves it on, while "web9" or "shop" leaves it alone.
    if (name != _account_prefix + std::to_string(_account_start))
        return;
    _account_start = getNextAccountStart(_account_start);
    auto s = conn.prepare("UPDATE RESELLERS SET RES_CONTIDSTART=:1 WHERE RES_CUSTOMERID=:2");
    s->bindUInt64(&_account_start);
    s->bindUInt64(&_settingsCustomerId);
    s->execute();
}

void ResellerSettings::createSettingsEntry(DB::Connection& conn, uint64_t customerId)
{
    {
        // An existing row is left as it is. The inner block releases this statement before the
        // insert is prepared.
        auto s = conn.prepare("SELECT RES_CUSTOMERID FROM RESELLERS WHERE RES_CUSTOMERID=:1");
        s->bindUInt64(&customerId);
        s->execute();
        if (s->fetchRow())
            return;
    }
    // Names only the key, so the other columns take the defaults of the table.
    auto s = conn.prepare("INSERT INTO RESELLERS (RES_CUSTOMERID) VALUES (:1)");
    s->bindUInt64(&customerId);
    s->execute();
}

void ResellerSettings::remove(DB::Connection& conn, const UserInfo&)
{
    // Files go before the row: if a deletion fails, the row still names them and the removal can
    // be repeated.
    if (!_logo.empty() || !_logoSvg.empty()) {
        const std::string dir = htdocs();
        const std::pair<const std::string*, const char*> files[] = {
            {&_logo, "Failed to remove logo (png): %s"}, {&_logoSvg, "Failed to remove logo (svg): %s"}};
        for (const auto& [name, text] : files) {
            // A name of another making is left on disk: the row is not a
            // licence to delete whatever it names.
            if (name->empty() || !ownLogoName(*name))
                continue;
            const std::string path = dir + "/" + *name;
            // A file that is already gone is no error, which lets a repeated removal get past
            // files deleted the first time.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw std::runtime_error(StringUtil::sprintf(text, strerror(errno)));
        }
    }
    auto s = conn.prepare("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=:1");
    s->bindUInt64(&_settingsCustomerId);
    s->execute();
}

std::string ResellerSettings::getCid(DB::Connection& conn) const
{
    // Customer numbers live in 32 bits: the customer save hands the used
    // number back that wide.
    unsigned int n = static_cast<unsigned int>(_customerId_start);
    // Tries the start and then its successors. The number found is only returned, not stored;
    // updateCid() moves the start once a number has been used.
    for (unsigned tries = 0; tries < 99999; ++tries) {
        const std::string text = std::to_string(n);
        auto s = conn.prepare("SELECT CUST_ID FROM CUSTOMERS WHERE CUST_CID=:1");
        s->bindString(text.c_str());
        s->execute();
        if (!s->fetchRow())
            return text;
        n = calcNextCustId(n);
    }
    throw std::runtime_error(I18n::gettext(language, "unable to find next free cid"));
}

std::string ResellerSettings::getNextAccountName(DB::Connection& conn, const std::string& lang)
{
    // The prefix decides the method: any '#' is replaced by random digits, otherwise a '+' by the
    // lowest free number, and a plain prefix gets the running number. Only the last way uses
    // start, increment and random.
    const size_t hashes = static_cast<size_t>(std::count(_account_prefix.begin(), _account_prefix.end(), '#'));
    if (hashes > 0) {
        // One generator for the process, seeded once; the workers share it.
        static std::mutex generatorMutex;
        static std::mt19937 generator{std::random_device{}()};
        // Ten to the power of the number of '#', capped at 1000000, bounds the tries. "web##"
        // gives 100 and so up to 99 draws; each draw is independent, so a name can come up twice.
        uint64_t candidates = 1;
        for (size_t i = 0; i < hashes && candidates < 1000000; ++i)
            candidates *= 10;
        for (uint64_t i = 1; i < candidates; ++i) {
            std::string name = _account_prefix;
            {
                // Held only while the digits are drawn, so other workers do not wait for the
                // database query below.
                std::lock_guard<std::mutex> lock(generatorMutex);
                std::uniform_int_distribution<int> digit(0, 9);
                for (char& c : name)
                    if (c == '#')
                        c = static_cast<char>('0' + digit(generator));
            }
            if (!nameTaken(conn, name))
                return name;
        }
        throw std::runtime_error(I18n::gettext(lang, "unable to find new unique random account name"));
    }
    const size_t plus = _account_prefix.find('+');
    if (plus != std::string::npos) {
        // Counting starts at 1 on each call, so gaps are filled: with web1 and web3 taken, "web+"
        // gives web2. Anything after the first '+' is dropped.
        const std::string base = _account_prefix.substr(0, plus);
        for (uint64_t i = 1; i <= 999999; ++i)
            if (!nameTaken(conn, base + std::to_string(i)))
                return base + std::to_string(i);
        throw std::runtime_error(I18n::gettext(lang, "unable to find next free account name"));
    }
    uint64_t n = _account_start;
    for (unsigned tries = 0; tries < 99999; ++tries) {
        const std::string name = _account_prefix + std::to_string(n);
        if (!nameTaken(conn, name)) {
            // Stored at once, though only proposed: the next proposal then
            // starts here, and a save of this name moves it on.
            auto s = conn.prepare("UPDATE RESELLERS SET RES_CONTIDSTART=:1 WHERE RES_CUSTOMERID=:2");
            s->bindUInt64(&n);
            s->bindUInt64(&_settingsCustomerId);
            s->execute();
            // Keeps the member equal to the number in the proposed name, which is what
            // updateAccount() compares.
            _account_start = n;
            return name;
        }
        // The name was taken: goes on by the fixed or random step, so numbers in between may be
        // skipped.
        n = getNextAccountStart(n);
    }
    throw std::runtime_error(I18n::gettext(lang, "unable to find next calculated account name"));
}

} // namespace Objects
