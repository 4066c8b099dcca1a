#pragma once
// Anonymous server statistics, as the panel server's timer calls them. Least
// form until the statistics subsystem lands here: the setting that switches
// submission on does not exist yet, so nothing is ever submitted.

class ServerStats {
public:
    static void send() {}
};
