// The host's command line.
#ifndef SHELLHOST_OPTIONS_H
#define SHELLHOST_OPTIONS_H

#include <string>
#include <vector>

struct BoxRule {
    std::string substring;  // matched against the box's text
    bool yes;
};

struct MovedTarget {
    std::string from;       // where shortcuts still point
    std::string to;         // where the target lives now
};

struct Options {
    std::string pick;               // item text without '&'; empty: a person picks
    bool start = false;
    std::vector<BoxRule> rules;
    std::vector<MovedTarget> moves;
    std::string screenshotDir;      // empty: no screenshots
    std::vector<std::string> folders;

    bool automatic() const { return !pick.empty(); }
    // Boxes are answered by the host once it picks or has rules; otherwise
    // the person at the display answers them.
    bool answersBoxes() const { return automatic() || !rules.empty(); }
};

// Fills `options` from argv; on a bad command line returns false with a
// message in `error`.
bool ParseOptions(int argc, char **argv, Options &options, std::string &error);

const char *Usage();

// A Windows path for a command-line path: Unix paths ("/tmp/x") name the
// same place through drive Z:, relative paths are made full.
std::string HostPath(const std::string &path);

#endif
