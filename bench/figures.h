#pragma once

// How a scenario process hands its results to the driver: one line per figure on stdout.

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace bench {

/// "FIG key value": a figure of this run; NaN means it could not be measured.
inline void figure(const std::string &key, double value)
{
    if (std::isnan(value))
        std::printf("FIG %s nan\n", key.c_str());
    else
        std::printf("FIG %s %.6g\n", key.c_str(), value);
    std::fflush(stdout);
}

/// "NOTE text": something the reader of the figures must know (a limit hit, a fallback).
inline void note(const std::string &text)
{
    std::printf("NOTE %s\n", text.c_str());
    std::fflush(stdout);
}

/// key=value arguments of a scenario.
using Args = std::map<std::string, std::string>;
inline double number(const Args &args, const char *key, double fallback)
{
    const auto it = args.find(key);
    return it == args.end() ? fallback : std::atof(it->second.c_str());
}
inline std::string text(const Args &args, const char *key, const std::string &fallback = {})
{
    const auto it = args.find(key);
    return it == args.end() ? fallback : it->second;
}

/// Scenarios; each returns the process exit status (0: figures printed).
int baselineScenario(const Args &args);
int cutecomScenario(const Args &args);
int windowScenario(const std::string &name, const Args &args, int argc, char **argv);

} // namespace bench
