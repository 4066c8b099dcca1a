#include "Resources/MySQLDump.h"

#include <stdexcept>

namespace Resources {

MySQLDump::MySQLDump(const nlohmann::json&, unsigned long id, std::string name, directions direction)
    : Resource(id, std::move(name), direction)
{
    throw std::runtime_error("MySQL database backups are not part of this build");
}

const std::string& MySQLDump::prepare()
{
    throw std::runtime_error("MySQL database backups are not part of this build");
}

void MySQLDump::startProcess(std::function<void(bool, const std::list<std::string>&)>)
{
    throw std::runtime_error("MySQL database backups are not part of this build");
}

} // namespace Resources
