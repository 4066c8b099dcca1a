#pragma once
// Small utilities of the backup daemon: the check that a request carries the
// members a job needs, private temporary directories, and the scope guard
// that runs a function when it goes.

#include <functional>
#include <list>
#include <string>

#include <nlohmann/json.hpp>

namespace qvbackup {

class Util {
public:
    Util() = delete;

    // Throws std::runtime_error "Invalid JSON missing: " and every missing
    // pointer in single quotes, joined by ", ", in the order given.
    static void validateJson(const nlohmann::json& data, const std::list<nlohmann::json_pointer<std::string>>& required);
    // A new directory of mode 0700 under /tmp.
    static std::string getTmpDir();
    // The text in single quotes with everything outside printable ASCII
    // escaped: names that come from requests go into log lines this way.
    static std::string quoteForLog(const std::string& text, size_t max = 200);
    // The elements of a backup that stand below dir (a link counts as it
    // is), in the order given. One that is missing is skipped and logged at
    // the info level only: a web space's backup names parts that many web
    // spaces never have, and a warning at every run would cry wolf. None
    // at all is the job's error to report.
    static std::list<std::string> presentElements(const std::string& dir, const std::list<std::string>& elements,
                                                  unsigned long jobId);
};

} // namespace qvbackup

class DeferCall {
public:
    explicit DeferCall(std::function<void()> fn) : _fn(std::move(fn)) {}
    ~DeferCall()
    {
        if (_fn)
            _fn();
    }
    DeferCall(const DeferCall&) = delete;
    DeferCall& operator=(const DeferCall&) = delete;

private:
    std::function<void()> _fn;
};
