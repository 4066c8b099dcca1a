#pragma once
// The settings the panel pushes to every agent ("QV.panel.settings", no
// answer). Of them the host acts on one: whether crash reports are sent,
// kept as a marker file that QV.panel.settings of the Lua scripts creates
// or removes under the scripts' root. The command runs on a worker, where
// the Lua states live; the panel sends it at every login and every save of
// its settings, so a failure is logged and settled by the next one.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class SettingsHandler {
public:
    static void addRoutes(QvcpRouter& router);
    // Data without "crashReportEnabled" changes nothing; a value that is no
    // boolean throws the JSON library's type error (302) before anything
    // is touched.
    static void settingsChange(QvcpRequest& request, nlohmann::json& data);
};
