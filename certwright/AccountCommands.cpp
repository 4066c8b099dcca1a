/*
 * Runs the account commands, each of which turns a JSON request into a JSON answer. Each run finds
 * the directory named by the request, sets up a client on it, builds an account from the request,
 * makes one client call and writes the account back into the answer. Nothing is caught here, so an
 * answer with "success" means that the client call returned normally; failures leave as
 * exceptions.
 */
#include "CommandSupport.h"
#include "Commands.h"

#include "Vevi/Account.h"
#include "Vevi/Client.h"
#include "Vevi/Directory.h"

#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <list>
#include <string>

using json = nlohmann::json;

namespace {

Vevi::Directory* accountDirectoryOf(json& request, const char* tag)
{
    // The tag tells the commands apart in the message: "ca" gives the prefix "ca::r: key
    // 'directory' not found: ".
    return CommandSupport::directoryOf(request, std::string(tag) + "::r: key 'directory' not found: ");
}

} // namespace

json CreateAccount::run(json& request)
{
    Vevi::Directory* directory = accountDirectoryOf(request, "ca");
    Vevi::Client client(directory);

    std::list<std::string> contacts;
    // A "contact" that is missing or not an array gives an account without contacts, while an
    // entry that is not a string throws.
    if (auto it = request.find("contact"); it != request.end() && it->is_array())
        for (const auto& entry : *it)
            contacts.push_back(entry.get<std::string>());
    Vevi::Account account(std::move(contacts));
    if (auto it = request.find("termsOfServiceAgreed"); it != request.end())
        account.setTermsOfServiceAgreed(it->get<bool>());
    if (auto it = request.find("eab-hmac"); it != request.end())
        account.setEABHmac(it->get_ref<const std::string&>());
    if (auto it = request.find("eab-kid"); it != request.end())
        account.setEABKid(it->get_ref<const std::string&>());

    // The optional settings above have to be in place before this call, and the answer is built
    // from the account as it stands afterwards.
    client.newAccount(account);

    json result;
    result["success"] = true;
    result["account"] = static_cast<json>(account);
    const json& configuration = request.at("configuration");
    if (auto it = configuration.find("products"); it != configuration.end())
        result["products"] = *it;
    // Creation date and id go into the answer only when they are known, so the caller must expect
    // either key to be missing.
    if (Date created = account.getCreatedAt(); !created.empty())
        result["createdAt"] = created.format(Date::FMT_RFC3339);
    if (std::string id = account.getId(); !id.empty())
        result["id"] = id;
    return result;
}

json LoadAccount::run(json& request)
{
    Vevi::Directory* directory = accountDirectoryOf(request, "la");
    Vevi::Client client(directory);
    Vevi::Account account(request.at("account"));
    client.loadAccount(account);
    return json{{"success", true}, {"account", static_cast<json>(account)}};
}

json EditAccount::run(json& request)
{
    Vevi::Directory* directory = accountDirectoryOf(request, "ea");
    Vevi::Client client(directory);
    Vevi::Account account(request.at("account"));
    // Only keys present in the request replace what the account document brought along. A given
    // contact list replaces the old one as a whole; unlike in CreateAccount, a value that is not
    // an array throws.
    if (auto it = request.find("contact"); it != request.end())
        account.setContact(it->get<std::list<std::string>>());
    if (auto it = request.find("eab-hmac"); it != request.end())
        account.setEABHmac(it->get<std::string>());
    if (auto it = request.find("eab-kid"); it != request.end())
        account.setEABKid(it->get<std::string>());
    client.editAccount(account);
    return json{{"success", true}, {"account", static_cast<json>(account)}};
}

json DeactivateAccount::run(json& request)
{
    Vevi::Directory* directory = accountDirectoryOf(request, "da");
    Vevi::Client client(directory);
    Vevi::Account account(request.at("account"));
    client.deactivateAccount(account);
    return json{{"success", true}, {"account", static_cast<json>(account)}};
}
