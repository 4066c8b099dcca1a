#include "libtessel/Socket/Http/cURLpp.h"

#include <curl/curl.h>
#include <mutex>

namespace {

std::mutex g_mtx;
bool g_initialised = false;
EventLoop* g_loop = nullptr;

} // namespace

void cURLpp::init(EventLoop* loop, int flags)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    // A failed global init (out of memory) leaves libcurl unusable but must
    // not break the fork path that calls this; the next init tries again.
    if (!g_initialised)
        g_initialised = curl_global_init(flags) == CURLE_OK;
    g_loop = loop;
}

void cURLpp::cleanup()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    g_loop = nullptr;
    if (g_initialised) {
        curl_global_cleanup();
        g_initialised = false;
    }
}
