// Saving a certificate: how the parts a customer supplied fit together, the
// checks of uploaded keys and chains, the generated key and request, and
// the host-name rows.

#include "server/Objects/Tls/TlsCert.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Tls/TlsLog.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Objects/Core/HostNames.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/Idn.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsCertReq.h"
#include "libtessel/Util/TlsKey.h"

#include <idn2.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace Objects {

namespace {

// Turns the changes set on a certificate into columns of its SSLCERTS row and host-name rows in
// SSLCERTDOMAINS. The save taking a user first resolves customer and product with that user's
// rights, then hands its columns to the save that checks key, chain, request and certificate
// against each other and writes. Problems with single fields are collected by setError and thrown
// together by throwOnError, while parts that contradict each other throw at once. Host names are
// written last, since their rows need the _id a new certificate gets from its insert.
// makeNewKeyAhead may run before saving, so that the save finds its key ready.
const std::vector<const char*> kNoPath;

} // namespace

// With no certificate or no chain there is nothing to compare, so either part may be stored before
// the other. The validation itself belongs to the library's ::TlsCert, a different class from this
// one.
bool TlsCert::chainInOrder() const
{
    if (!_certObj || _chainCerts.empty())
        return true;
    return ::TlsCert::validateChain(_certObj.get(), _chainCerts);
}

// Works from the whole days between _validFrom and _validTo, so both must be set; save checks that
// before calling. The three columns drive the expiry pass: SSL_RENEWALDATE makes a renewal due,
// the two warning dates make reminders due.
TlsCert::ExtraValues TlsCert::renewalDates() const
{
    ExtraValues out;
    const long length = (_validTo - _validFrom).toDays();
    Date renewal = _validTo, warn1 = _validTo, warn2 = _validTo;
    // A 90-day certificate is renewed 30 days before its end, with warnings 14 and 7 days before
    // it. Fixed warnings of that size would not fit a lifetime of ten days or less, which takes
    // the other branch.
    if (length > 10) {
        renewal.subtractYMD(0, 0, static_cast<unsigned long>(length / 3));
        warn1.subtractYMD(0, 0, 14);
        warn2.subtractYMD(0, 0, 7);
    } else {
        // Ten days of validity give a renewal 5 days before the end, a first warning 3 days before
        // it and a second 1 day before it (3 / 2 rounds down).
        renewal.subtractYMD(0, 0, static_cast<unsigned long>(std::max(0L, length / 2)));
        warn1 = renewal;
        warn1.addYMD(0, 0, 2);
        const long d = (_validTo - warn1).toDays();
        // With a lifetime under two days the first warning falls after _validTo and d is negative.
        // The clamp to 0 keeps that from becoming a huge unsigned day count; the second warning is
        // then _validTo itself.
        warn2.subtractYMD(0, 0, static_cast<unsigned long>(std::max(0L, d / 2)));
    }
    out["SSL_RENEWALDATE"] = renewal;
    out["SSL_WARNDATE1"] = warn1;
    out["SSL_WARNDATE2"] = warn2;
    return out;
}

// Replaces the whole set instead of merging, so the caller must pass every name that is to remain.
// An empty list leaves the certificate without rows. _id must already be that of a stored row.
void TlsCert::writeSanRows(DB::Connection& db, const std::vector<std::string>& names)
{
    uint64_t id = _id;
    auto del = db.prepare("DELETE FROM SSLCERTDOMAINS WHERE SCD_SSLID=:1");
    del->bindUInt64(&id);
    del->execute();
    std::vector<std::string> written;
    for (const std::string& name : names) {
        // A name occurs at most once per certificate: a subject name that is
        // also a subject alternative name is one row.
        if (name.empty() || std::find(written.begin(), written.end(), name) != written.end())
            continue;
        written.push_back(name);
        auto ins = db.prepare("INSERT INTO SSLCERTDOMAINS (SCD_SSLID, SCD_NAME) VALUES (:1, :2)");
        ins->bindUInt64(&id);
        ins->bindString(name.c_str());
        ins->execute();
    }
}

// Brings the requested names into the ASCII form in which they are stored, compared and put into
// the request. The common name also becomes the display name. Must run before save reads _name or
// _sanNames for a new request.
void TlsCert::requestNames()
{
    _ncCommonName = Idn::utf8DomainToPunycode(_ncCommonName, IDN2_NONTRANSITIONAL | IDN2_ALLOW_UNASSIGNED);
    _name = _ncCommonName;
    // Without submitted alternative names the ones already held stay as they are.
    if (!isModified("newCsr_san"))
        return;
    std::vector<std::string> names = _ncSan;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    _sanNames.clear();
    for (const std::string& n : names)
        _sanNames.push_back(Idn::utf8DomainToPunycode(n, IDN2_NONTRANSITIONAL | IDN2_ALLOW_UNASSIGNED));
}

// Optional step before save, which generates the key itself if this was not called. Calling it
// again does nothing once a key or an error is held.
void TlsCert::makeNewKeyAhead()
{
    // Only a new certificate may ask for a key; the save says so for the
    // others, and a key made for them would be thrown away.
    if (!isModified("newKey") || _id != 0 || _newKeyAhead || !_newKeyAheadError.empty())
        return;
    try {
        _newKeyAhead = HashedAhead::onHashThread([&] { return TlsKey::generate(_newKey); });
    } catch (const std::exception& e) {
        // Kept instead of thrown: save reports it as an error of the newKey field, beside the
        // other input errors.
        _newKeyAheadError = e.what();
    }
}

// Customer and product failures are recorded here, not thrown; the inner save throws them before
// it writes the row, so neither log entry below is made for a refused save.
void TlsCert::save(DB::Connection& db, const UserInfo& user)
{
    ExtraValues columns;
    if (isModified("customerId")) {
        if (user.getCustomerId() != _ownerId) {
            setError("customerId", kNoPath, tr("Not permitted to change this setting"));
        } else if (isNull("customerId")) {
            columns["SSL_CUSTOMERID"] = static_cast<const char*>(nullptr);
            _customerDbId = 0;
            _contact.reset();
        } else {
            try {
                const Customer customer(db, user, _customerId);
                _customerDbId = customer.getId();
                _contact = customer.getContact();
                columns["SSL_CUSTOMERID"] = static_cast<unsigned long>(_customerDbId);
            } catch (const std::exception& e) {
                setError("customerId", kNoPath, e.what());
            }
        }
    }
    // Taken before the inner save, which gives a new certificate its _id; afterwards the log calls
    // could no longer tell an insert from an edit.
    const bool isNew = _id == 0;
    if (isNew) {
        if (_customerDbId != 0)
            columns["SSL_CUSTOMERID"] = static_cast<unsigned long>(_customerDbId);
        if (_ownerId == 0)
            _ownerId = user.getCustomerId();
        columns["SSL_OWNERID"] = static_cast<unsigned long>(_ownerId);
    }
    // Automatic certificates name a product of one of the user's TLS
    // accounts; the account is needed only when two accounts offer the code.
    if (isModified("product")) {
        try {
            const TlsProduct product(db, _product, static_cast<unsigned long>(_account), user, user.getLanguage());
            // From here on a nonzero _productId marks the certificate as automatic: the inner save
            // uses it to allow skipDnsCheck, to order without a key, to assign a customer and to
            // look for duplicates.
            _productId = product.productId;
        } catch (const NotFoundException&) {
            setError("product", kNoPath, tr("Unknown TLS product or not permitted"));
        } catch (const std::exception& e) {
            setError("product", kNoPath, e.what());
        }
    }

    save(db, std::move(columns));
    TlsCertLog::write(db, static_cast<unsigned long>(_id), isNew ? "Cert created (API)" : "Cert edited (API)");

    DbLog::log(db, user, isNew ? LogEvents::TLS_CERT_ADDED : LogEvents::TLS_CERT_EDITED, DbLog::LEVEL_INFO,
               isNew ? "TLS certificate added" : "TLS certificate edited", _name);
}

// The order matters: contradictions between the parts first, then key, request and certificate,
// each relying on the objects of the step before, then the owner search by the resulting name, and
// the database row at the end.
void TlsCert::save(DB::Connection& db, ExtraValues columns)
{
    // A new certificate gets this column even when the setting was not submitted; an edit leaves
    // it alone unless it was.
    if (_id == 0 || isModified("autoEnable"))
        columns["SSL_AUTOCONFIG"] = static_cast<unsigned int>(_autoEnable ? 2 : 0);
    if (isModified("skipDnsCheck")) {
        if (_productId == 0)
            setError("skipDnsCheck", kNoPath, tr("This property is only available with automated TLS certificates"));
        else
            columns["SSL_SKIPCHECKS"] = static_cast<unsigned int>(_skipDnsCheck ? 1 : 0);
    }
    // One submitted field of the new request is enough to count as asking for one, even if the
    // common name it needs is missing; that is reported further down.
    const bool newRequest = isModified("newCsr_commonName") || isModified("newCsr_email") ||
                            isModified("newCsr_organization") || isModified("newCsr_organizationalUnit") ||
                            isModified("newCsr_locality") || isModified("newCsr_state") ||
                            isModified("newCsr_country") || isModified("newCsr_san");
    if (isModified("csr") && newRequest)
        throw InputException(tr("It's not possible to both submit 'csr' and request new CSR"));
    if (isModified("cert") && (newRequest || isModified("csr")))
        throw InputException(tr("It's not possible to submit both 'csr' and 'cert'"));
    // Bad PEM text was recorded by its setter; say so before the checks
    // below look at objects that are not there.
    throwOnError();
    // Checked when either part changes, so a new chain must also fit the certificate already held,
    // and a new certificate the chain already held.
    if ((isModified("cert") || isModified("chain")) && !chainInOrder())
        throw InputException("Certificate and chain do not validate");
    if (_certObj && _keyObj && (isModified("cert") || isModified("key")) && !_certObj->isKey(*_keyObj))
        throw InputException("Certificate and key do not match");
    // An expired certificate would be deployed to services that then refuse
    // every client; the customer is told at once instead.
    if (isModified("cert") && _certObj && _certObj->notAfter() < Date())
        throw InputException("Certificate has expired");

    if (isModified("newKey")) {
        // The first reason that applies is the one reported.
        const char* refusal = nullptr;
        if (_id != 0)
            refusal = "New key may only be generated for new certificate requests";
        else if (isModified("cert"))
            refusal = "New key can't be generated when using imported certificate";
        else if (isModified("csr"))
            refusal = "New key can't be generated when using imported CSR";
        else if (isModified("key"))
            refusal = "It's not possible to submit both 'newKey' and 'key'";
        else if (!newRequest)
            refusal = "New key requires new CSR data";
        if (refusal)
            setError("newKey", kNoPath, tr(refusal));
        // A refusal, or any error recorded earlier, skips the costly key generation, as the save
        // will fail anyway.
        if (!hasErrors() && !_newKeyAheadError.empty()) {
            setError("newKey", kNoPath, _newKeyAheadError);
        } else if (!hasErrors()) {
            try {
                // The prepared key is moved out, so it serves one save. The request below is built
                // on _keyObj, which is why this comes before it.
                _keyObj = _newKeyAhead ? std::move(_newKeyAhead) : TlsKey::generate(_newKey);
                _key = _keyObj->pem();
                columns["SSL_KEY"] = Crypt::encrypt(_key);
            } catch (const std::exception& e) {
                setError("newKey", kNoPath, e.what());
            }
        }
    }
    if (isModified("key") && _keyObj)
        columns["SSL_KEY"] = Crypt::encrypt(_keyObj->pem());

    if (isModified("csr") && _keyObj) {
        try {
            const TlsCertReq request(*_keyObj, _csr);
            _sanNames.assign(request.getSAN().begin(), request.getSAN().end());
            // The common name wins as display name; the first alternative name steps in when there
            // is none. With neither, the previous name stays.
            if (request.getCommonName().empty() && !_sanNames.empty()) {
                _name = _sanNames.front();
                columns["SSL_NAME"] = _name;
            } else if (!request.getCommonName().empty()) {
                _name = request.getCommonName();
                columns["SSL_NAME"] = _name;
            }
            columns["SSL_CSR"] = _csr;
        } catch (const std::exception& e) {
            setError("csr", kNoPath, e.what());
        }
    }

    // An ordered certificate is given its key and request by the pending
    // pass, from the name and host names stored here; without them it would
    // be ordered for no host at all.
    const bool ordered = _productId != 0 && !_keyObj;
    // With a key the request is built right here; an ordered certificate without one just gets its
    // names stored.
    if (newRequest && (_keyObj || ordered)) {
        if (!isModified("newCsr_commonName")) {
            setError("commonName", std::vector<const char*>{"newCsr", "commonName"}, tr("Missing input"));
        } else {
            requestNames();
            columns["SSL_NAME"] = _name;
        }
        if (isModified("newCsr_commonName") && _keyObj) {
            TlsCertReq request(*_keyObj, "");
            request.setCommonName(_ncCommonName);
            if (isModified("newCsr_email"))
                request.setEmail(_ncEmail);
            if (isModified("newCsr_organization"))
                request.setOrganization(_ncOrganization);
            if (isModified("newCsr_organizationalUnit"))
                request.setOrganizationalUnit(_ncOrganizationalUnit);
            if (isModified("newCsr_locality"))
                request.setLocality(_ncLocality);
            if (isModified("newCsr_state"))
                request.setState(_ncState);
            if (isModified("newCsr_country"))
                request.setCountry(_ncCountry);
            // These are the converted names from requestNames, not the submitted spelling in
            // _ncSan.
            if (isModified("newCsr_san"))
                for (const std::string& n : _sanNames)
                    request.addSAN(n);
            _csr = request.pem();
            columns["SSL_CSR"] = _csr;
        }
    }

    if (isModified("cert") && _certObj) {
        columns["SSL_CRT"] = _certObj->pem();
        columns["SSL_SERIAL"] = _certObj->getSerial();
        // Issuer and validity come from the members, not from _certObj, so they must have been
        // filled when the certificate was set.
        columns["SSL_ISSUER"] = _issuer;
        columns["SSL_VALIDFROM"] = _validFrom;
        columns["SSL_VALIDTO"] = _validTo;
        const std::string subject = _certObj->getSubjectName();
        const std::list<std::string> san = _certObj->getSan();
        if (!subject.empty() || !san.empty()) {
            _name = !subject.empty() ? subject : san.front();
            columns["SSL_NAME"] = _name;
        }
        if (!_fileName.empty())
            columns["SSL_FILENAME"] = _fileName;
        // Counts as a renewal information check made now: checkAri passes over the certificate
        // until its interval, 12 hours by default, has gone by.
        columns["SSL_LASTARI"] = Date();
        if (!_validFrom.empty() && !_validTo.empty())
            for (auto& [column, value] : renewalDates())
                columns[column] = value;
    }

    if (isModified("chain")) {
        if (isNull("chain")) {
            columns["SSL_CHAINVALIDTO"] = static_cast<const char*>(nullptr);
            columns["SSL_CACHAIN"] = static_cast<const char*>(nullptr);
        } else if (!_chainCerts.empty()) {
            // A chain is valid only as long as its shortest-lived member: with 900 and 300 days
            // left, the date 300 days away is stored. The texts are joined in the order held.
            Date earliest = _chainCerts.front().notAfter();
            std::string text;
            for (const ::TlsCert& c : _chainCerts) {
                earliest = std::min(earliest, c.notAfter());
                text += c.pem();
            }
            _chainValidTo = earliest;
            columns["SSL_CHAINVALIDTO"] = earliest;
            columns["SSL_CACHAIN"] = text;
        }
    }

    if (_keyObj && _certObj)
        _status = STATUS_ISSUED;

    // Two flags in one number: 1 for permitted users, 2 for the extra address, 3 for both. At 0
    // the reminder query, which asks for SSL_REMINDER > 0, leaves the certificate out.
    if (isModified("reminderPermitted") || isModified("reminderEmail"))
        columns["SSL_REMINDER"] =
            static_cast<unsigned int>((_reminderPermitted ? 1 : 0) + (_reminderEmail.empty() ? 0 : 2));

    // An automatic certificate belongs to the customer whose web space
    // serves its host, searched within the owner's own customers only.
    if (_productId != 0 && _autoAssign && _id == 0) {
        std::string owned = _name.empty() && !_sanNames.empty() ? _sanNames.front() : _name;
        // A wildcard belongs to whoever holds its zone's base name.
        if (owned.rfind("*.", 0) == 0)
            owned.erase(0, 2);
        const uint64_t customer = HostNames::getCustomerByName(db, _ownerId, owned);
        if (customer == 0) {
            setError("autoAssign", kNoPath, tr("No customer found owning this subdomain"));
        } else {
            // Replaces a customer that was chosen explicitly, in the member as well as in the
            // column.
            _customerDbId = customer;
            columns["SSL_CUSTOMERID"] = static_cast<unsigned long>(customer);
        }
    }

    // Last stop before the row is written: everything recorded since the first check is thrown
    // here together.
    throwOnError();

    const std::string logName = !_name.empty() || _sanNames.empty() ? _name : _sanNames.front();
    if (_id != 0) {
        updateRecord(db, "SSLCERTS", "SSL_ID", _id, columns, false);
        DB::logfCommitted(db, Log::INFO, "TLS certificate '%s' (%lu) successfully edited.", logName.c_str(), _id);
    } else {
        unsigned long existing = 0;
        // Asked before the insert, and just for automatic certificates; the same uploaded
        // certificate may be stored more than once.
        if (_productId != 0 && identicalCertExists(db, &existing)) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Identical certificate already exists (ID=%lu, name=%s)", existing,
                      logName.c_str());
            throw ObjectExistsException(tr("Identical certificate already exists"));
        }
        columns["SSL_STATUS"] = static_cast<unsigned int>(_status);
        if (_productId == 0)
            _autoRenew = false;
        else
            columns["SSL_PRODUCTID"] = static_cast<unsigned long>(_productId);
        if (_name.empty() && !_sanNames.empty())
            columns["SSL_NAME"] = _sanNames.front();
        _id = addRecord(db, "SSLCERTS", columns, true, false);
        DB::logfCommitted(db, Log::INFO, "TLS certificate '%s' (%lu) successfully added.", logName.c_str(), _id);
    }

    // An uploaded certificate decides its host names itself: every common name and alternative
    // name it carries replaces the rows of an earlier request. Names found in both places are
    // reduced to one row by writeSanRows.
    if (isModified("cert") && !isNull("cert") && _certObj) {
        std::vector<std::string> names;
        for (const std::string& cn : ::TlsCert::getName(X509_get_subject_name(_certObj->x509()), NID_commonName))
            names.push_back(cn);
        for (const std::string& n : _certObj->getSan())
            names.push_back(n);
        writeSanRows(db, names);
    } else if (!_certObj && (isModified("csr") || isModified("san") || isModified("newCsr_commonName") ||
                             isModified("newCsr_san"))) {
        // No certificate yet, so the requested names stand in. They are also what
        // identicalCertExists compares a later order with.
        std::vector<std::string> names = _sanNames;
        if (!_name.empty() && std::find(names.begin(), names.end(), _name) == names.end())
            names.push_back(_name);
        writeSanRows(db, names);
    }
}

// Finds candidates of the same product by a single name, then compares complete name sets. An
// order for a and b thus matches a stored a and b, but not a stored a alone.
bool TlsCert::identicalCertExists(DB::Connection& db, unsigned long* existingId)
{
    // The names as save stores them in SSLCERTDOMAINS: the subject
    // alternative names and the display name once, an empty one not at all.
    // (Appending the name always would never match a stored certificate.)
    std::vector<std::string> mine = _sanNames;
    if (!_name.empty() && std::find(mine.begin(), mine.end(), _name) == mine.end())
        mine.push_back(_name);
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    // One name is enough to search by, since an identical certificate must contain each of them.
    // Without any name no row can match, as empty names are not stored.
    const std::string probe = _sanNames.empty() ? _name : _sanNames.front();
    std::vector<uint64_t> candidates;
    {
        auto s = db.prepare("SELECT SSL_ID FROM SSLCERTS, SSLCERTDOMAINS WHERE SSL_ID=SCD_SSLID AND SSL_ID<>:1 AND "
                            "SSL_PRODUCTID=:2 AND SCD_NAME=:3");
        s->bindUInt64(&_id);
        s->bindUInt64(&_productId);
        s->bindString(probe.c_str());
        s->execute();
        while (DB::Row* row = s->fetchRow())
            candidates.push_back(row->uint64("SSL_ID"));
    }
    for (uint64_t candidate : candidates) {
        std::vector<std::string> theirs;
        auto s = db.prepare("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=:1");
        s->bindUInt64(&candidate);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            if (!row->isNull("SCD_NAME"))
                theirs.emplace_back(row->string("SCD_NAME"));
        // Vectors compare element by element, so both sides need the same order.
        std::sort(theirs.begin(), theirs.end());
        theirs.erase(std::unique(theirs.begin(), theirs.end()), theirs.end());
        if (theirs == mine) {
            if (existingId)
                *existingId = candidate;
            return true;
        }
    }
    return false;
}

} // namespace Objects
