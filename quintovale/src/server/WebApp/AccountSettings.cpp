/*
 * Registers the account endpoints of the browser application with the router and provides the
 * transaction helper their handlers can use.
 */
#include "server/WebApp/AccountSettings.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"

#include <list>
#include <string>

namespace App {

// fn must work on the same db connection, or its changes fall outside the transaction.
void inTransaction(DB::Connection& db, const std::function<void()>& fn)
{
    DB::Transaction tx(db);
    fn();
    tx.commit();
}

// Reads the prefix and the allowed origins from cfg, which must therefore be loaded before this is
// called.
void addAccountSettingsRoutes(HttpRouter& router)
{
    const std::string prefix = (*cfg)["http_url_prefix"];
    // Shared by get, patch and del. An id is one or more letters, digits, underscores or hyphens,
    // so "a.b" does not match.
    const std::string keyPath = prefix + "/app/apikeys/{id:^[a-zA-Z0-9_-]+$}";
    router.get(prefix + "/app/apikeys", true, HttpRouter::Handler(&ApiKeys::list));
    router.post(prefix + "/app/apikeys", true, HttpRouter::JsonHandler(&ApiKeys::add));
    router.get(keyPath, true, HttpRouter::Handler(&ApiKeys::get));
    router.patch(keyPath, true, HttpRouter::JsonHandler(&ApiKeys::edit));
    router.del(keyPath, true, HttpRouter::Handler(&ApiKeys::del));
    router.post(prefix + "/app/db-sso", true, HttpRouter::Handler(&DbSso::post));
    router.get(prefix + "/app/preferences", true, HttpRouter::Handler(&Preferences::get));
    router.patch(prefix + "/app/preferences", true, HttpRouter::JsonHandler(&Preferences::edit));
    // The lookahead limits the key to 1 to 50 characters, and the rest demands printable ones.
    router.patch(prefix + "/app/preferences-v3/{key:(?s)^(?=.{1,50}$)[[:print:]]*$}", true,
                 HttpRouter::JsonHandler(&Preferences::editPreferencesV3));
    router.get(prefix + "/app/search", true, HttpRouter::Handler(&Search::get));
    router.get(prefix + "/app/settings", true, HttpRouter::Handler(&Settings::get));
    router.patch(prefix + "/app/settings", true, HttpRouter::JsonHandler(&Settings::edit));
    router.get(prefix + "/app/template-features", true, HttpRouter::Handler(&TemplateFeatures::get));

    // The database-admin tool reads the sign-on's answers from its own
    // origin; no other route of the application is open across origins.
    std::list<std::string> origins;
    // Empty entries are dropped; when none remain, corsAllowed() is not called.
    for (const std::string& origin : cfg->getStringList("http_cors_origin"))
        if (!origin.empty())
            origins.push_back(origin);
    if (!origins.empty())
        router.corsAllowed(prefix + "/app/db-sso", origins);
}

} // namespace App
