#pragma once
// Databases of a MySQL or MariaDB server, dumped before a backup and imported
// after a restore. Not part of this build: a "mysql" target is refused.

#include "Resources/Resource.h"

#include <nlohmann/json_fwd.hpp>

namespace Resources {

class MySQLDump : public Resource {
public:
    MySQLDump(const nlohmann::json& target, unsigned long id, std::string name, directions direction);

    const std::string& prepare() override;
    void startProcess(std::function<void(bool, const std::list<std::string>&)> callback) override;
    void cleanup() override {}
    const std::list<std::string>& getRestoreElements() override { return _elements; }

private:
    std::string _dir;
    std::list<std::string> _elements;
};

} // namespace Resources
