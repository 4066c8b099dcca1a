#pragma once
// <regex> for the tests. With the sanitizers on, GCC 12 reports a moved
// std::function inside libstdc++'s own regex automaton as "may be used
// uninitialized", a false alarm that comes and goes with inlining in any test
// that compiles a pattern. The warning is turned off for that header's code
// only; it must be the first inclusion of <regex> in the file to take effect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
