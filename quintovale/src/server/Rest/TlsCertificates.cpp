#include "server/Rest/TlsCertificates.h"

#include "server/Lists/TlsCerts.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Tls/TlsLog.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/Objects/Changes/CertificateChange.h"
#include "server/Objects/Changes/ContractChange.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {


AuthSession* tlsRight(HttpRequest& request, uint8_t crud)
{
    return AuthSession::checkPerm(request, crud, Rights::HOSTING_TLS);
}

// The certificate of {id}; the panel's own certificates are not the
// customer's to see or change.
uint64_t certId(const AuthSession& session, HttpRequest& request)
{
    return session.decryptId(request.uriVar("id"));
}

} // namespace

unsigned TlsCerts::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/tls/certs";
    const std::string one = base + "/{id:" + Pattern::id + "}";
    router.get(base, true, HttpRouter::Handler(&TlsCerts::getList));
    router.get(one, true, HttpRouter::Handler(&TlsCerts::get));
    router.post(base, true, HttpRouter::JsonHandler(&TlsCerts::post));
    router.patch(one, true, HttpRouter::JsonHandler(&TlsCerts::patch));
    router.del(one, true, HttpRouter::Handler(&TlsCerts::del));
    router.get(one + "/log", true, HttpRouter::Handler(&TlsCerts::getLog));
    return 6;
}

void TlsCerts::getList(HttpRequest& request)
{
    GenericList::get<Lists::TlsCerts>(request, Rights::HOSTING_TLS);
}

void TlsCerts::get(HttpRequest& request)
{
    AuthSession* session = tlsRight(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    const Objects::TlsCert cert(conn, *session, certId(*session, request), false);
    nlohmann::json data = static_cast<nlohmann::json>(cert);
    data["id"] = session->encryptId(static_cast<uint32_t>(cert.getId()));
    // Only an ordered certificate has jobs; an empty list is left out.
    if (cert.getProductId() != 0) {
        nlohmann::json jobs = nlohmann::json::array();
        for (const auto& job : Objects::TlsJob::getList(conn, cert))
            jobs.push_back(static_cast<nlohmann::json>(job));
        if (!jobs.empty())
            data["jobs"] = std::move(jobs);
    }
    answerData(request, data);
}

void TlsCerts::post(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = tlsRight(request, UserInfo::CRUD_CREATE);
    // The account is named by its encrypted id; the object knows numbers.
    if (body.is_object() && body.contains("account") && body["account"].is_string())
        session->decryptId(body, {"account"});
    // A client's new certificate is imported (cert), requested (csr,
    // newCsr) or ordered (product); with none of them it would wait for
    // good for a certificate nobody brings.
    const bool brings = body.is_object() && (body.contains("cert") || body.contains("csr") ||
                                             body.contains("newCsr") || body.contains("product"));
    if (!brings)
        throw basic_Object::InputException(
            I18n::gettext(session->getLanguage(), "A certificate, a certificate request or a product is required"));
    Objects::TlsCert cert(body, session->getLanguage());
    cert.makeNewKeyAhead();
    {
        DB::Connection conn = DbPool::getConnection();
        DB::Transaction tx(conn);
        cert.save(conn, *session);
        tx.commit();
    }
    // A new ordered certificate gets its key, its request and its first
    // job here, its key made with the connection given back; the job
    // driver orders it later.
    Objects::TlsCert::startOrdered(cert.getId());
    DB::Connection conn = DbPool::getConnection();
    Objects::TlsCert::checkPendingOperations(conn, 0, cert.getId());
    answerCreated(request, "tls/certs/" + session->encryptId(static_cast<uint32_t>(cert.getId())));
}

void TlsCerts::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = tlsRight(request, UserInfo::CRUD_UPDATE);
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::TlsCert cert(conn, *session, certId(*session, request), false);
    cert.edit(body);
    cert.save(conn, *session);
    tx.commit();
    Objects::TlsCert::checkPendingOperations(conn, 0, cert.getId());
    answerNoContent(request);
    // After the answer: the roll-out to the services that use it cannot
    // change what the client was told, and a service whose agent is away
    // gets it when the agent is back.
    try {
        Objects::CertificateChange(cert).deploy(conn);
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Certificate %lu not deployed after a change: %.300s",
                  static_cast<unsigned long>(cert.getId()), e.what());
    }
}

void TlsCerts::del(HttpRequest& request)
{
    AuthSession* session = tlsRight(request, UserInfo::CRUD_DELETE);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::TlsCert cert(conn, *session, certId(*session, request), false);
    const auto contracts = cert.remove(conn, *session);
    tx.commit();
    // The web configurations that served it are rebuilt without it before
    // its files are deleted (the agent keeps files a host still names until
    // that host changes).
    for (const auto contract : contracts)
        Objects::ContractChange::checkPendingOperations(conn, 0, contract, 0, 0);
    Objects::TlsCert::checkPendingOperations(conn, 0, cert.getId());
    answerSuccess(request);
}

void TlsCerts::getLog(HttpRequest& request)
{
    AuthSession* session = tlsRight(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    const Objects::TlsCert cert(conn, *session, certId(*session, request), false);
    nlohmann::json data = nlohmann::json::array();
    for (const auto& entry : Objects::TlsCertLog::getList(conn, cert.getId()))
        data.push_back(static_cast<nlohmann::json>(entry));
    answerData(request, data);
}

} // namespace RestApi1
