// Writes the REST API's OpenAPI document at build time: the routes as the
// panel server installs them, described by the tables beside the resources'
// code. Fails the build on any route without a description or description
// without a route.
//
// qvapidoc <directory of the *.api.json tables> <output file>

#include "server/Rest/RestApi1.h"
#include "server/WebApp/ApiDocument.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <tables directory> <output file>\n", argv[0]);
        return 2;
    }
    try {
        // The routes carry the URL prefix; the document's paths are below
        // the API root whatever the installation's prefix is.
        const std::string conf = std::string(argv[2]) + ".conf";
        std::ofstream(conf) << "http_url_prefix =\n";
        const bool loaded = Configuration::load(conf, {{"http_url_prefix", "", 1, false}}, false);
        std::filesystem::remove(conf);
        if (!loaded)
            throw std::runtime_error(Configuration::getLastError());
        HttpRouter router(nullptr);
        QvcpRouter qvcpRouter(nullptr, nullptr);
        RestApi1::addRoutes(router, qvcpRouter, nullptr, nullptr);
        std::vector<std::string> problems;
        const nlohmann::json document = App::ApiDocument::build(router.routeList(), RestApi1::apiPrefix(),
            App::ApiDocument::loadDescriptions(argv[1]), problems);
        for (const std::string& p : problems)
            std::fprintf(stderr, "qvapidoc: %s\n", p.c_str());
        if (!problems.empty())
            return 1;
        const std::string tmp = std::string(argv[2]) + ".tmp";
        {
            std::ofstream out(tmp);
            out << document.dump(1) << "\n";
            if (!out.flush())
                throw std::runtime_error("cannot write " + tmp);
        }
        std::filesystem::rename(tmp, argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvapidoc: %s\n", e.what());
        return 1;
    }
    return 0;
}
