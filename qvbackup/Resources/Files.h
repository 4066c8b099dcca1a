#pragma once
// Plain directories and files below a base path. The paths of a request are
// checked before anything runs: each must stay below the base path (no
// absolute path, no "..") and, for a restore, no symbolic link may stand on
// its way in the target, so that a restore running as root cannot be led to
// write outside the account's directory.

#include "Resources/Resource.h"

#include <nlohmann/json_fwd.hpp>

namespace Resources {

class Files : public Resource {
public:
    Files(const nlohmann::json& target, unsigned long id, std::string name, directions direction);

    const std::string& prepare() override;
    void startProcess(std::function<void(bool, const std::list<std::string>&)> callback) override;
    void cleanup() override {}
    const std::list<std::string>& getRestoreElements() override { return paths; }
    unsigned restoreStrip() const override { return strip; }

    // Throws std::runtime_error naming the path when it leaves the base.
    static void checkPath(const std::string& basepath, const std::string& path, bool restore);

private:
    std::string basepath;
    std::list<std::string> paths;
    unsigned strip = 0;
};

} // namespace Resources
