#include "server/Certwright.h"

#include "libtessel/Util/Log.h"

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <vector>

int Certwright::loadProviders(DB::Connection&, EventLoop&, const std::string& directory)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir)
        return 0; // no directory, no provider file
    std::vector<std::string> files;
    while (dirent* e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name.size() > 9 && name.compare(0, 4, "tls-") == 0 && name.compare(name.size() - 5, 5, ".json") == 0)
            files.push_back(name);
    }
    if (files.empty())
        return 0;
    std::sort(files.begin(), files.end());
    for (const std::string& name : files)
        Log::logf(Log::EMERG, 0, nullptr, 0,
            "TLS provider file '%s/%s' not loaded: certificate providers are not part of this build",
            directory.c_str(), name.c_str());
    return 64;
}
