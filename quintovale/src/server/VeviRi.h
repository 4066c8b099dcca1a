#pragma once
// Renewal-information checks of issued automatic certificates: one run of
// the certificate module ("checkAri") per certificate, in the process
// manager's group "certwright.vevi.ari" (at most 15 at a time). run()
// returns at once; the module's answer is read on the event-loop thread,
// which hands the certificate and the authority's answer to the callback.

#include "common/Process.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

class EventLoop;

namespace Objects {
class TlsCert;
}

class VeviRi {
public:
    static constexpr const char* kGroup = "certwright.vevi.ari";
    static constexpr unsigned kLimit = 15;
    static constexpr double kTimeoutSeconds = 30.0;

    using Callback = std::function<void(std::unique_ptr<Objects::TlsCert> cert, const nlohmann::json& result)>;

    // The module program of a provider's module, where the panel's other
    // runs of it find it (Certwright::modulePath): "ssl-letsencrypt" is run
    // as "vevi", and only a plain module name is accepted.
    static std::string programPath(const std::string& module);

    // Starts the check of cert with the provider's module and configuration.
    // A full group is logged as a warning and the certificate waits for a
    // later pass; a module that cannot be started throws std::runtime_error
    // "Error while starting ARI request: " and the reason.
    static void run(const std::string& module, const nlohmann::json& configuration,
                    std::unique_ptr<Objects::TlsCert> cert, Callback callback);

    class Process : public ::Process {
    public:
        Process(EventLoop& loop, bool blocking, std::string group, std::unique_ptr<Objects::TlsCert> cert,
                Callback callback);
        ~Process() override;

        // Event-loop thread: reads the answer, calls the callback, and hands
        // the process back to the manager, which destroys it.
        void exitHandler(int pid, int status) override;

    private:
        void handleAnswer();

        std::unique_ptr<Objects::TlsCert> _cert;
        Callback _callback;
    };
};
