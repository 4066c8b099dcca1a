#pragma once
// Installed web applications as the installer's answers reach them. Least
// form until the application objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;

namespace Objects {

class WebAppInstallation {
public:
    static void handleDownloadResponse(QvcpRequest&, nlohmann::json&) { notInBuild("WebAppInstallation::handleDownloadResponse"); }
    static void handleInstallResponse(QvcpRequest&, nlohmann::json&) { notInBuild("WebAppInstallation::handleInstallResponse"); }
    static void handleUninstallResponse(QvcpRequest&, nlohmann::json&) { notInBuild("WebAppInstallation::handleUninstallResponse"); }
};

} // namespace Objects
