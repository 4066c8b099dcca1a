// The API document as the panel's page fetches it: "<prefix>/app/apidoc"
// of a logged-in session over HTTP answers the document the build packed,
// which names every route the REST API installs; a caller without a
// right sees none of that right's paths, and a request without a session
// gets no document at all.

#include "AppFixture.h"
#include "ApiDocumentOperations.h"

#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/WebApp/ApiDocument.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Cdb.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <list>
#include <set>

namespace apidocumenthttp_test {

namespace {

using namespace apptest;

class ApiDocumentHttp : public AppRoutes {
protected:
    void SetUp() override
    {
        AppRoutes::SetUp();
        // The archive the build packed, where the panel finds its resources.
        std::filesystem::create_directories(dir.file("res"));
        std::filesystem::copy_file(std::string(PANEL_TEST_RESOURCES) + "/qv.res", dir.file("res/qv.res"));
        std::ofstream(dir.file("qv.conf")) << "http_url_prefix = /quintovale\nbase_path = " << dir.path()
                                           << "\nresource_path = res\n";
        ASSERT_TRUE(Configuration::load(dir.file("qv.conf"),
            {{"http_url_prefix", "/panel", 1, false}, {"http_proxy_url", "", 1, false}, {"base_path", "", 1, false},
                {"resource_path", "/usr/share/quintovale", 1, false}},
            false));
    }

    Reply document(const std::string& login)
    {
        websessiontest::Browser browser;
        const std::string id = appLogin(login, "secret", browser);
        EXPECT_FALSE(id.empty()) << login;
        return call("GET", "/app/apidoc?id=" + id, "", browser.headers());
    }

    static json packed()
    {
        Cdb archive(std::string(PANEL_TEST_RESOURCES) + "/qv.res");
        auto [length, data] = archive.find("res/_ApiDocumentation.json");
        return data ? json::parse(std::string(data, length)) : json();
    }

    // "METHOD /path" of every route the REST API installs below its root.
    static std::set<std::string> routed()
    {
        HttpRouter router(nullptr);
        QvcpRouter qvcpRouter(nullptr, nullptr);
        RestApi1::addRoutes(router, qvcpRouter, nullptr, nullptr);
        return apidoctest::routedOperations(router);
    }
    static std::set<std::string> documented(const json& document)
    {
        return apidoctest::documentedOperations(document);
    }
};

// The administrator's answer is the packed document, whose routes are
// exactly the installed ones: he holds the panel's rights, and those of a
// contract he gets by acting for its customer, so every route is one he
// may call; every operation is the packed one unchanged.
TEST_P(ApiDocumentHttp, TheAdministratorGetsThePackedDocumentOfTheRoutes)
{
    const json whole = packed();
    ASSERT_TRUE(whole.is_object());
    EXPECT_EQ(documented(whole), routed());
    const Reply r = document("admin");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.doc.contains("success")) << "the document itself, not wrapped";
    for (const char* member : {"openapi", "info", "servers", "security", "components"})
        EXPECT_EQ(r.doc.at(member), whole.at(member)) << member;
    for (const auto& [path, item] : r.doc.at("paths").items())
        EXPECT_EQ(item, whole.at("paths").at(path)) << path;
    EXPECT_EQ(documented(r.doc), routed());
    for (const char* kept : {"/accounts", "/customers", "/servers/{id}", "/users/{login}", "/countries", "/mailboxes",
                             "/databases", "/domains", "/webspace/{account}/ftp", "/apps"})
        EXPECT_TRUE(r.doc.at("paths").contains(kept)) << kept;
}

// Each operation a caller gets names a right he holds, or none, and he
// holds each right it needs besides; the others are left out, one by one, not by path: a customer
// without the customers' right still reads the usage totals, which need
// no right, and never the list of customers.
TEST_P(ApiDocumentHttp, EachCallerGetsTheOperationsHisRightsAllow)
{
    const Reply r = document("c200");
    ASSERT_EQ(r.status, 200) << r.body;
    const json whole = packed();
    // C200's main user (customer 3, user 4), as the panel reads his rights.
    std::set<std::string> rights;
    std::list<UserInfo::PermissionPair> held;
    AuthSession::effectivePermissions(*conn, 3, 4, held);
    for (const auto& p : held)
        rights.insert(std::to_string(p.first) + "," + std::to_string(p.second));
    ASSERT_FALSE(rights.empty());
    for (const auto& [path, item] : whole.at("paths").items())
        for (const auto& [method, op] : item.items()) {
            const bool holds = apidoctest::rightsAllow(op, rights);
            const bool served = r.doc.at("paths").contains(path) && r.doc["paths"][path].contains(method);
            EXPECT_EQ(served, holds) << method << " " << path;
        }
    EXPECT_TRUE(r.doc.at("paths").contains("/stats"));
    EXPECT_FALSE(r.doc.at("paths").contains("/customers"));
}

// A customer's user without the customers right sees no path of it, and
// of the paths left each operation is the packed document's own.
TEST_P(ApiDocumentHttp, PathsOfRightsTheCallerLacksAreLeftOut)
{
    const Reply r = document("c200");
    ASSERT_EQ(r.status, 200) << r.body;
    const json whole = packed();
    EXPECT_FALSE(r.doc.at("paths").contains("/customers"));
    EXPECT_FALSE(r.doc.at("paths").contains("/customers/{cid}"));
    for (const auto& [path, item] : r.doc.at("paths").items())
        for (const auto& [method, op] : item.items())
            EXPECT_EQ(op, whole.at("paths").at(path).at(method)) << method << " " << path;
}

TEST_P(ApiDocumentHttp, NoDocumentWithoutALoggedInSession)
{
    const Reply r = call("GET", "/app/apidoc?id=0123456789abcdef", "", websessiontest::Browser{}.headers());
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_FALSE(r.doc.is_object() && r.doc.contains("paths")) << r.body;
}

QV_SESSION_BACKENDS(ApiDocumentHttp);

} // namespace

} // namespace apidocumenthttp_test
