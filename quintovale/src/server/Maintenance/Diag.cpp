#include "server/Maintenance/Diag.h"

#include "main/Version.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Versions.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace {

// The package family and processor this build was made for.
constexpr const char* kDistFamily = "deb";
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

} // namespace

std::unique_ptr<DB::Connection> Maintenance::connectConfigured(std::unique_ptr<DB::Driver>& driver)
{
    driver = std::make_unique<DB::Driver>((*cfg)["db_driver"].c_str(), (*cfg)["library_path"].c_str());
    return std::unique_ptr<DB::Connection>(driver->connect((*cfg)["db_host"].c_str(), (*cfg)["db_name"].c_str(),
        (*cfg)["db_user"].c_str(), (*cfg)["db_password"].c_str(), (*cfg)["db_options"].c_str()));
}

std::string Maintenance::columnText(const DB::Row& row, const char* column, const char* null)
{
    const char* v = row.string(column);
    return v ? v : null;
}

bool Diag::run(const std::map<std::string, std::string>& extraVersions)
{
    std::cout << "Versions:\n";
    std::cout << "  Quintovale " << Version::kRelease << " (build " << Version::kBuild << ", commit "
              << Version::kCommit << ")\n";
    std::cout << "  libtessel " << libtessel::Versions::getVersion() << " (" << libtessel::Versions::getCommitHash()
              << ")\n";
    for (const auto& [name, text] : libtessel::Versions::getLibVersions())
        std::cout << "  " << name << " " << text << "\n";
    for (const auto& [name, text] : extraVersions)
        std::cout << "  " << name << " " << text << "\n";
    std::cout << "\nDone." << std::endl;
    return true;
}

nlohmann::json Diag::libVersions(const std::string& role)
{
    nlohmann::json doc = {
        {"name", "Quintovale"},
        {"app", role},
        {"version", Version::kRelease},
        {"buildId", Version::kBuild},
        {"libtessel",
            {{"version", libtessel::Versions::getVersion()}, {"commit", libtessel::Versions::getCommitHash()}}},
        {"libs", nlohmann::json::array()},
        {"distFamily", kDistFamily},
        {"arch", kArch},
    };
    for (const auto& [name, text] : libtessel::Versions::getLibVersions())
        doc["libs"].push_back({{"name", name}, {"version", text}});
    return doc;
}
