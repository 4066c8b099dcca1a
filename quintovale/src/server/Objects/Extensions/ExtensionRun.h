#pragma once
// One run of an extension program, and the only way the panel starts one.
//
// The program is executed directly (never through a shell) with its path
// as argv[0] and the command word as its only argument, an empty
// environment, every descriptor from 3 up closed, and the request as
// compact JSON on standard input. It leads a process group of its own, so
// that the time limit and every kill end what it started as well.
// Standard output and error are read up to their bounds; a program that
// writes more is ended and its run fails with a detail that says so.
//
// The outcome goes to the Result handler as one job on the server job
// queue (never on the loop thread): exactly once for every started run,
// the time-out included; the later end of a killed program is only logged.
//
// Threads: run() on any thread. The exit, time-out and output callbacks
// run on the loop thread; they take the lists' mutex only to move a run.
// Finished runs are destroyed at the next run(), outside the mutex:
// deleting a watcher waits for its callback, which may be waiting for the
// mutex.

#include "server/Objects/Extensions/Extension.h"

#include "common/qvbackup/Process.h"

#include <cstddef>
#include <list>
#include <mutex>
#include <string>

namespace Objects {

class ExtensionProcess : public qvbackup::Process {
public:
    static constexpr double kTimeLimitSeconds = 15.0;
    // An answer is one document describing a configuration: 16 MiB is far
    // beyond any honest one. Standard error is only ever logged, cut.
    static constexpr size_t kMaxStdout = 16u << 20;
    static constexpr size_t kMaxStderr = 64u << 10;

    ExtensionProcess(EventLoop& loop, QvServerJobQueue& queue);
    ~ExtensionProcess() override;

    // Starts the program; throws what the process layer throws when the
    // pipes or the child cannot be made (the handler is then never called).
    static void run(QvServerJobQueue& queue, EventLoop& loop, const std::string& program,
                    const std::string& command, const nlohmann::json& request, Extension::Result handler);

    // A program's text (its output, a reader's error quoting it) for a log
    // line: cut and made printable.
    static std::string logText(const std::string& text);

    // Runs started and not yet reaped (for tests and the bench).
    static size_t running();
    // Ends every program still running (its group killed) and destroys all
    // runs, reporting nothing more: for the owner of the loop, before the
    // loop goes (after the job queue has stopped, so that no handler runs).
    static void endAll();

private:
    void exec(const std::string& program, const std::string& command, const nlohmann::json& request,
              Extension::Result handler);
    void onExit(int exitStatus, int signal);
    void onTimeout();
    void collect(bool stdoutPipe);
    void report(bool success, nlohmann::json answer);
    void cleanup();

    QvServerJobQueue& _queue;
    Extension::Result _handler;
    std::string _out;
    std::string _err;
    // Which pipe went past its bound first; empty while none did.
    std::string _overflow;
    bool _reported = false;
    std::list<ExtensionProcess>::iterator _self;

    static std::mutex _listsMtx;
    static std::list<ExtensionProcess> _running;
    static std::list<ExtensionProcess> _finished;
};

} // namespace Objects
