#pragma once
// Where every watcher stopped reading, kept across restarts: a JSON object
// with one member per watcher name. Members of watchers no longer configured
// are kept as they were read.
#include <nlohmann/json.hpp>

#include <string>

class StatusFile {
public:
    // Loads the file. A missing file, an empty path or a file of white space
    // leaves no saved positions; a file that is not a JSON object is
    // reported and ignored, so that every source starts at its end.
    explicit StatusFile(std::string path);

    nlohmann::json get(const std::string& name) const;
    void set(const std::string& name, nlohmann::json entry);
    void dump() const;

    const nlohmann::json& getData() const { return data; }

private:
    std::string path;
    nlohmann::json data;
};
