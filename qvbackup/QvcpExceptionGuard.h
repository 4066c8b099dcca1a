#pragma once
// The wrapper of every callback a job hands to the event loop, a child
// process or a transfer: an exception that leaves the callback is logged and
// reported to the panel as the failure of the job's command (command plus
// suffix, with the job's task id), and never reaches the loop.

#include <functional>
#include <string>

namespace qvbackup {
class Process;
}

void invoke(unsigned taskId, const std::string& command, const std::string& suffix, const std::function<void()>& fn);
size_t invokeSize(unsigned taskId, const std::string& command, const std::string& suffix,
                  const std::function<size_t()>& fn);

class QvcpExceptionGuard {
public:
    QvcpExceptionGuard(unsigned taskId, std::string command, std::function<void(int, int)> fn, std::string suffix);
    QvcpExceptionGuard(unsigned taskId, std::string command, std::function<void(int)> fn, std::string suffix);
    QvcpExceptionGuard(unsigned taskId, std::string command, std::function<void()> fn, std::string suffix);
    QvcpExceptionGuard(unsigned taskId, std::string command, std::function<void(qvbackup::Process*)> fn,
                       std::string suffix);

    void operator()(int a, int b) const;
    void operator()(int a) const;
    void operator()() const;
    void operator()(qvbackup::Process* p) const;

private:
    unsigned _taskId;
    std::string _command;
    std::string _suffix;
    std::function<void(int, int)> _exit;
    std::function<void(int)> _io;
    std::function<void()> _plain;
    std::function<void(qvbackup::Process*)> _process;
};
