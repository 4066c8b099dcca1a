// The interface's route table, kept as data beside the resources' code
// (routes.tsv, answers.tsv), against what the panel installs: every route
// by its installer, method and path with its variables' names, and every
// agents' answer command with the thread it runs on. A missing, extra or
// misspelt route fails by name.

#include "server/Rest/RestApi1.h"

#include "TestSupport.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace routetable_test {

const char* const kPrefix = "/quintovale";

// "{name:pattern}" segments as "{name}": the table names variables, the
// resources own their patterns.
std::string namedPath(const std::string& routed)
{
    std::string out;
    std::istringstream in(routed);
    std::string segment;
    while (std::getline(in, segment, '/')) {
        if (segment.empty())
            continue;
        if (segment.front() == '{') {
            const auto colon = segment.find(':');
            segment = colon == std::string::npos ? segment : segment.substr(0, colon) + "}";
        }
        out += "/" + segment;
    }
    return out;
}

const char* methodName(Http::Method m)
{
    return Http::methodNames.at(m).c_str();
}

// The table's rows, tab-separated, "#" lines and blank lines skipped.
std::vector<std::vector<std::string>> readTable(const std::string& name)
{
    std::ifstream in(std::string(QV_REST_SOURCE_DIR) + "/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t'))
            fields.push_back(cell);
        rows.push_back(fields);
    }
    return rows;
}

class RouteTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string file = dir.file("panel.conf");
        std::ofstream(file) << "http_url_prefix = " << kPrefix << "\n";
        ASSERT_TRUE(Configuration::load(file, {{"http_url_prefix", "/panel", 1, false}}, false));
        // Each installer's routes are those the router holds after it that
        // it did not hold before.
        std::set<std::string> seen;
        RestApi1::addRoutes(router, qvcpRouter, nullptr, nullptr, [&](const char* installer) {
            order.push_back(installer);
            for (const auto& [method, path] : router.routeList()) {
                ASSERT_EQ(path.rfind(kPrefix, 0), 0u) << path;
                const std::string row = std::string(installer) + "\t" + methodName(method) + "\t" +
                                        namedPath(path.substr(std::string(kPrefix).size()));
                const std::string key = row.substr(row.find('\t'));
                if (seen.insert(key).second)
                    installed.insert(row);
            }
            for (const auto& [cmd, onQueue] : qvcpRouter.commandList()) {
                if (seenCommands.insert(cmd).second)
                    answers.insert(std::string(installer) + "\t" + cmd + "\t" + (onQueue ? "queue" : "loop"));
            }
        });
    }

    testsupport::TempDir dir;
    HttpRouter router{nullptr};
    QvcpRouter qvcpRouter{nullptr, nullptr};
    std::vector<std::string> order;
    std::set<std::string> installed, answers, seenCommands;
};

// Rows of `want` that `have` lacks, one per line, for the failure message.
std::string missingFrom(const std::set<std::string>& have, const std::set<std::string>& want)
{
    std::string out;
    for (const std::string& row : want)
        if (!have.count(row))
            out += "  " + row + "\n";
    return out;
}

TEST_F(RouteTable, TheRouterHoldsExactlyTheTablesRoutesByInstaller)
{
    std::set<std::string> table;
    std::vector<std::string> tableOrder;
    for (const auto& row : readTable("routes.tsv")) {
        ASSERT_EQ(row.size(), 3u) << "a route row is installer, method, path";
        EXPECT_TRUE(table.insert(row[0] + "\t" + row[1] + "\t" + row[2]).second) << "listed twice: " << row[2];
        if (tableOrder.empty() || tableOrder.back() != row[0])
            tableOrder.push_back(row[0]);
    }
    EXPECT_EQ(missingFrom(installed, table), "") << "in the table, not installed (or by another installer)";
    EXPECT_EQ(missingFrom(table, installed), "") << "installed, not in the table";
    // The installers run in the table's order, each once.
    EXPECT_EQ(order, tableOrder);
    EXPECT_EQ(table.size(), 266u);
    EXPECT_EQ(RestApi1::routeCount(), installed.size()) << "an installer miscounts what it registered";

    std::map<std::string, unsigned> methods;
    for (const std::string& row : installed)
        methods[row.substr(row.find('\t') + 1, row.rfind('\t') - row.find('\t') - 1)]++;
    EXPECT_EQ(methods, (std::map<std::string, unsigned>{{"DELETE", 36}, {"GET", 131}, {"PATCH", 53}, {"POST", 46}}));
}

TEST_F(RouteTable, TheAgentsAnswerCommandsAreTheTablesOnTheirThreads)
{
    std::set<std::string> table;
    for (const auto& row : readTable("answers.tsv")) {
        ASSERT_EQ(row.size(), 3u) << "an answer row is installer, command, loop or queue";
        table.insert(row[0] + "\t" + row[1] + "\t" + row[2]);
    }
    EXPECT_EQ(missingFrom(answers, table), "") << "in the table, not registered";
    EXPECT_EQ(missingFrom(table, answers), "") << "registered, not in the table";
    EXPECT_EQ(table.size(), 22u);
}

} // namespace routetable_test
