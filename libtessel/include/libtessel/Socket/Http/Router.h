#pragma once
// The path pattern language shared by the HTTP routes and the WebSocket
// commands, over a tree whose node type the router chooses. A node type's
// first member is `children`, a std::map<std::string, Node> keyed by the
// segment text exactly as written in the pattern; the rest is the router's
// payload.
//
// Segment kinds follow from the key: "{name:regex}" is a variable, "*" one
// segment, "**" the rest of the path, anything else a literal. The byte order
// of the map puts "*" before "**", and both before letters, digits and "{";
// matching relies on that order.
//
// Threading: patterns are registered on one thread before serving; afterwards
// the tree is only read, so findUriPath may run on many threads at once.

#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

class Router {
public:
    // A pattern that cannot be used (no name or regex in a variable, bad
    // braces): a fault of the program, not of the request.
    class internalException : public std::runtime_error {
    public:
        explicit internalException(const std::string& message);
        ~internalException() override;
    };

    // A path whose variable value fails the variable's regex: the request's
    // fault.
    class invalidInputException : public std::runtime_error {
    public:
        explicit invalidInputException(const std::string& message);
        ~invalidInputException() override;
    };

    // Registers the pattern's segments from pos (the "/" before the first
    // one) below node and returns the node of the last segment; registering
    // a pattern again returns the same node.
    template <typename T>
    static T& getUriPath(const std::string& pattern, std::size_t pos, T& node)
    {
        T* current = &node;
        for (;;) {
            if (pos >= pattern.size() || pattern[pos] != '/')
                throw std::runtime_error(
                    "path '" + (pos < pattern.size() ? pattern.substr(pos) : std::string()) + "' doesn't start with a slash");
            const std::size_t start = pos + 1;
            const std::size_t end = segmentEnd(pattern, start);
            std::string segment = pattern.substr(start, end - start);
            if (!segment.empty() && segment[0] == '{')
                warnOtherVariable(segment, *current, pattern);
            T& child = current->children[segment];
            if (end >= pattern.size())
                return child;
            current = &child;
            pos = end;
        }
    }

    // Matches the path from pos (the "/" before its first segment) below
    // node. At each level an exact literal wins, then the first variable
    // child in key order, then "*", then "**"; a taken child is final, there
    // is no backtracking. Variables (both wildcards under "*") go to vars,
    // which keeps whatever was stored when a match fails half-way.
    template <typename T>
    static const T* findUriPath(
        const std::string& path, std::size_t pos, const T& node, std::map<std::string, std::string>& vars)
    {
        const T* current = &node;
        for (;;) {
            if (pos >= path.size() || path[pos] != '/')
                return nullptr;
            const std::size_t start = pos + 1;
            const std::size_t slash = path.find('/', start);
            const std::size_t end = slash == std::string::npos ? path.size() : slash;
            const std::string segment = path.substr(start, end - start);

            auto literal = current->children.find(segment);
            if (literal != current->children.end()) {
                if (slash == std::string::npos)
                    return &literal->second;
                current = &literal->second;
                pos = slash;
                continue;
            }

            auto variable = firstVariable(*current);
            if (variable != current->children.end()) {
                std::string name;
                std::string value = decodeSegment(segment);
                checkVariable(variable->first, value, name);
                vars[name] = std::move(value);
                if (slash == std::string::npos)
                    return &variable->second;
                current = &variable->second;
                pos = slash;
                continue;
            }

            auto one = current->children.find("*");
            if (one != current->children.end()) {
                vars["*"] = decodeSegment(segment);
                return &one->second;
            }
            auto rest = current->children.find("**");
            if (rest != current->children.end()) {
                vars["*"] = decodeSegment(path.substr(start));
                return &rest->second;
            }
            return nullptr;
        }
    }

    // A path segment's percent escapes decoded; "+" stays. Throws
    // invalidInputException for a NUL.
    static std::string decodeSegment(const std::string& text);

private:
    // End of the pattern segment that starts at start: the next "/", except
    // for a variable, whose regex may hold "/" and braces of its own.
    static std::size_t segmentEnd(const std::string& pattern, std::size_t start);
    // Keys that begin with "{" sit together in byte order, so the first of
    // them is the lower bound of "{" when that key begins with "{" (a
    // literal may begin with "|", "}" or "~").
    template <typename T>
    static auto firstVariable(const T& node)
    {
        auto it = node.children.lower_bound("{");
        if (it != node.children.end() && it->first[0] != '{')
            return node.children.end();
        return it;
    }
    // Only one variable child per level can ever match: a second, differently
    // written one is a registration mistake worth a warning.
    template <typename T>
    static void warnOtherVariable(const std::string& segment, const T& node, const std::string& pattern)
    {
        auto existing = firstVariable(node);
        if (existing != node.children.end() && existing->first != segment)
            warnSegmentDiffers(segment, existing->first, pattern);
    }
    static void warnSegmentDiffers(const std::string& segment, const std::string& existing, const std::string& pattern);
    // Checks the key's form, then the decoded value against its regex; the
    // variable's name goes to name.
    static void checkVariable(const std::string& key, const std::string& value, std::string& name);
};
