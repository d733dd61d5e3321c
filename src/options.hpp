// The command line: which options were given, the three arguments that stay,
// and the usage, help and version texts.
#pragma once

#include <vector>

enum class Action { build, help, version, usage };

// An --exclude pattern, or with `file` the path of an --exclude-from file.
struct ExcludeArg {
    const char *value;
    bool file;
};

struct Options {
    bool source_map = false;
    bool map_inline = false; // --source-map=inline: the map goes into the bundle's last line
    bool watch = false;
    bool quiet = false;            // no "bundling file" lines; failures and watch's summary stay
    bool recursive = false;        // every directory below the source directory too
    const char *depfile = nullptr; // nullptr: none asked for
    // Each --exclude's pattern and --exclude-from's file, in the order given.
    std::vector<ExcludeArg> exclude;
    std::vector<const char *> first; // each --first's pattern, in order
    std::vector<const char *> last;  // each --last's pattern, in order
    const char *bundle = nullptr;
    const char *source_dir = nullptr;
    const char *extension = nullptr;
};

// Reads the options from the front of argv while an argument is one; "--"
// ends them and is dropped, as does the first argument that is none. Exactly
// three arguments must remain for Action::build. Every message that goes
// with Action::usage (an unknown option, a --depfile without a name, an
// --exclude without a pattern...) is already on standard error; the usage
// line itself is left to the caller.
Action parse_options(int argc, char **argv, Options &out);

// The name the program was invoked by, as the usage line shows it.
const char *program_name(int argc, char **argv);

// On standard output: the usage line; the usage with every option
// explained; "mervolt VERSION".
void print_usage(const char *name);
void print_help(const char *name);
void print_version();
