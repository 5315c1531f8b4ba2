/*
 * Turns the command line into an Options record in one pass over argv, then checks the conditions
 * that span several options. ParseOptions stops at the first error, with a message in `error` and
 * whatever was read before it still in `options`. Folder, move and screenshot paths go through
 * HostPath as they are read, so later code gets them with backslashes.
 */
#include "options.h"

#include <windows.h>

bool ParseOptions(int argc, char **argv, Options &options, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the value of the current one. It advances the loop's own `i`,
        // so the loop does not read the value again as an option or folder. The value is taken
        // whatever it looks like: "--pick --start" picks the text "--start".
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--pick") {
            if (!value(options.pick))
                return false;
            if (options.pick.empty()) {
                error = "--pick needs a non-empty item text";
                return false;
            }
        } else if (arg == "--start") {
            options.start = true;
        } else if (arg == "--yes" || arg == "--no") {
            if (!value(text))
                return false;
            if (text.empty()) {
                error = arg + " needs a non-empty text";
                return false;
            }
            options.rules.push_back({ text, arg == "--yes" });
        } else if (arg == "--resolve") {
            if (!value(text))
                return false;
            size_t equals = text.find('=');
            // The first '=' splits the text, so "a=b=c" moves "a" to "b=c". Both sides must be
            // non-empty: "a", "=b" and "a=" are refused.
            if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
                error = "--resolve wants FROM=TO, got \"" + text + "\"";
                return false;
            }
            options.moves.push_back({ HostPath(text.substr(0, equals)),
                                      HostPath(text.substr(equals + 1)) });
        } else if (arg == "--screenshot") {
            if (!value(text))
                return false;
            options.screenshotDir = HostPath(text);
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else {
            // A lone "-" lands here too, since an option needs at least two characters.
            options.folders.push_back(HostPath(arg));
        }
    }
    if (options.folders.empty()) {
        error = "no folder given";
        return false;
    }
    // Checked after the loop because the options may come in any order.
    if (!options.screenshotDir.empty() && (!options.automatic() || !options.start)) {
        error = "--screenshot needs --pick and --start (the host drives the menu and the walk)";
        return false;
    }
    return true;
}

const char *Usage()
{
    return "usage: shellhost.exe [options] FOLDER...\n"
           "  --pick TEXT          invoke the menu item whose text (without '&') is TEXT;\n"
           "                       without it the menu is shown for a person\n"
           "  --start              press Start in the scan dialog once it opens;\n"
           "                       without it a person presses it\n"
           "  --yes SUBSTR         answer a box whose text contains SUBSTR with Yes\n"
           "  --no SUBSTR          ... with No (rules are tried in order; a box that\n"
           "                       matches none is answered No and reported)\n"
           "  --resolve FROM=TO    the shortcut object's Resolve finds a target moved\n"
           "                       from FROM to TO (a file or a folder prefix)\n"
           "  --screenshot DIR     save menu.bmp, scan.bmp, warning.bmp, about.bmp in DIR\n"
           "                       (with --pick and --start; About is pressed first)\n";
}

// Traced for "/tmp/x/": the drive gives "Z:/tmp/x/", the slashes turn to "Z:\tmp\x\", and the
// trailing one is dropped to leave "Z:\tmp\x".
std::string HostPath(const std::string &path)
{
    std::string windows = path;
    if (!windows.empty() && windows[0] == '/')
        windows = "Z:" + windows;
    for (char &c : windows)
        if (c == '/')
            c = '\\';
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(windows.c_str(), MAX_PATH, full, NULL);
    // The call returns 0 on failure and the needed size when the buffer is too small. `full` holds
    // no usable path then, so the caller gets the path with its slashes turned but not made full.
    if (length == 0 || length >= MAX_PATH)
        return windows;
    std::string result = full;
    // "Z:\a\" and "Z:\a" name the same folder; a drive root keeps its slash.
    while (result.size() > 3 && result.back() == '\\')
        result.pop_back();
    return result;
}
