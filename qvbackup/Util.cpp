#include "Util.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qvbackup {

void Util::validateJson(const nlohmann::json& data, const std::list<nlohmann::json_pointer<std::string>>& required)
{
    std::list<std::string> missing;
    for (const auto& ptr : required) {
        if (!data.contains(ptr))
            missing.push_back("'" + ptr.to_string() + "'");
    }
    if (missing.empty())
        return;
    throw std::runtime_error("Invalid JSON missing: " + StringUtil::join(missing.begin(), missing.end(), ", "));
}

std::string Util::getTmpDir()
{
    std::string path = "/tmp/qvbackup.XXXXXX";
    errno = 0;
    if (!::mkdtemp(path.data()))
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create temporary backup dir '%s': %s", path.c_str(), strerror(errno)));
    return path;
}

std::string Util::quoteForLog(const std::string& text, size_t max)
{
    std::string out = "'";
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '\'')
            out += StringUtil::hexEscape(static_cast<char>(c), "\\x");
        else
            out += static_cast<char>(c);
    }
    if (text.size() > max)
        out += "...";
    return out + "'";
}

std::list<std::string> Util::presentElements(const std::string& dir, const std::list<std::string>& elements,
                                             unsigned long jobId)
{
    std::list<std::string> present;
    for (const auto& e : elements) {
        const std::string full = dir + "/" + e;
        std::error_code ec;
        if (std::filesystem::symlink_status(full, ec).type() != std::filesystem::file_type::not_found && !ec)
            present.push_back(e);
        else
            Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Backup target dir not found: %s", jobId, full.c_str());
    }
    return present;
}

} // namespace qvbackup
