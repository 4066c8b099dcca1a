#pragma once
// Process-wide set-up of libcurl around forks. The child manager calls
// cleanup() right before every fork and init() in both processes right after
// it, so that supervisor and child never share libcurl state.
//
// Only the global set-up lives here for now; the event-driven transfers come
// with the HTTP client.

class EventLoop;

class cURLpp {
public:
    cURLpp() = delete;

    // flags: libcurl's global init flags (every caller passes 3). With a loop
    // the loop is remembered for later transfers; null forgets it.
    static void init(EventLoop* loop, int flags);
    static void cleanup();
};
