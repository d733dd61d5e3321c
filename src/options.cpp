#include "options.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#ifndef MERVOLT_VERSION
#error "MERVOLT_VERSION is set by CMakeLists.txt from the project version"
#endif

namespace {

// Sets what an option asks for, from its value (nullptr for an option that
// takes none); false when the value is not one to take.
using Take = bool (*)(Options &out, const char *value);

// One option: how it is spelt, what it takes, what it sets, and its lines in
// --help. The parser, is_option and --help read this table alone.
struct OptionRow {
    std::string_view name;  // as given: "--watch"
    std::string_view value; // for an option with one, its name in --help: "FILE"
    Take take;              // nullptr for --help, --version and "--"
    Action action;          // --help's and --version's, done instead of the build; else build
    std::string_view help;  // its lines in --help, each ending in "\n"
};

constexpr std::string_view end_of_options = "--";

// Whether `pattern` leaves anything to match: a pattern of slashes alone
// names no entry.
bool pattern_given(const char *pattern) {
    return pattern != nullptr &&
           std::string_view(pattern).find_first_not_of('/') != std::string_view::npos;
}

// The Take of an option that sets `field` alone.
template <bool Options::*field> bool set_flag(Options &out, const char * /*value*/) {
    out.*field = true;
    return true;
}

// The Take of an option whose patterns go into `field`, in order.
template <std::vector<const char *> Options::*field>
bool add_pattern(Options &out, const char *pattern) {
    const bool given = pattern_given(pattern);
    if (given) {
        (out.*field).push_back(pattern);
    }
    return given;
}

// In the order --help lists them.
constexpr OptionRow option_rows[] = {
    {"--source-map", "",
     [](Options &out, const char *) {
         out.source_map = true;
         out.map_inline = false;
         return true;
     },
     Action::build,
     "also write bundle.js.map (Source Map revision 3) and end the\n"
     "bundle with its sourceMappingURL line; .js, .mjs, .cjs, .css.\n"
     "A file that ends with a sourceMappingURL comment is mapped\n"
     "through its own map, to the original sources; a map that\n"
     "cannot be used gets a warning, and the file maps to itself\n"},
    {"--source-map=inline", "",
     [](Options &out, const char *) {
         out.source_map = true;
         out.map_inline = true;
         return true;
     },
     Action::build,
     "the same map, as a data: URL in the bundle's last line; no\n"
     "bundle.js.map is written\n"},
    {"--depfile", "FILE",
     [](Options &out, const char *file) {
         const bool given = file != nullptr && file[0] != '\0';
         out.depfile = given ? file : out.depfile;
         return given;
     },
     Action::build,
     "once the bundle is closed, write FILE: a make rule listing\n"
     "every directory read, every bundled file and every map file\n"
     "read, for make and ninja\n"},
    {"--watch", "", set_flag<&Options::watch>, Action::build,
     "bundle, then bundle again whenever a matching file changes,\n"
     "until SIGINT or SIGTERM; one summary line per build. A\n"
     "directory that disappears is waited for until it is back\n"},
    {"--recursive", "", set_flag<&Options::recursive>, Action::build,
     "every directory below source_directory/ too, at any depth:\n"
     "files in the byte order of their paths below it (a\n"
     "directory sorts as its name and \"/\"), each header naming\n"
     "its path; links to directories are not followed\n"},
    {"--exclude", "PATTERN",
     [](Options &out, const char *pattern) {
         const bool given = pattern_given(pattern);
         if (given) {
             out.exclude.push_back({pattern, false});
         }
         return given;
     },
     Action::build,
     "leave out what PATTERN matches, read as a line of a\n"
     ".gitignore in source_directory/: a name at any depth, or\n"
     "with a \"/\" before its end a path below it; \"**\" for any\n"
     "depth, a trailing \"/\" for directories only, \"!\" to bring\n"
     "back; the last pattern that matches decides. May be\n"
     "repeated; one that matches nothing is named\n"},
    {"--exclude-from", "FILE",
     [](Options &out, const char *file) {
         const bool given = file != nullptr && file[0] != '\0';
         if (given) {
             out.exclude.push_back({file, true});
         }
         return given;
     },
     Action::build,
     "the patterns of FILE, one a line, as a .gitignore holds\n"
     "them (blank lines and \"#\" comments skipped), at this\n"
     "place among the --exclude patterns. May be repeated\n"},
    {"--first", "PATTERN", add_pattern<&Options::first>, Action::build,
     "put the files PATTERN matches first (for a directory,\n"
     "every file below it), in the order the patterns are\n"
     "given; the same patterns as --exclude, without \"!\".\n"
     "May be repeated\n"},
    {"--last", "PATTERN", add_pattern<&Options::last>, Action::build,
     "the same, last; a file goes with the first pattern that\n"
     "matches it, --first's before --last's\n"},
    {"--quiet", "", set_flag<&Options::quiet>, Action::build,
     "no \"bundling file\" line per file; failures are still\n"
     "reported, and --watch still prints its summary lines\n"},
    {"--help", "", nullptr, Action::help, "show this help and exit\n"},
    {"--version", "", nullptr, Action::version, "show the version and exit\n"},
    {end_of_options, "", nullptr, Action::build,
     "end the options; what follows is taken as it stands\n"},
};

// The row that argv[i] is, nullptr when it is none, with `used` set to the
// arguments it takes up and `value` to its value (nullptr where that is
// missing). An option with a value is spelt "--NAME VALUE" or "--NAME=VALUE".
const OptionRow *find_option(int argc, char **argv, int i, int &used, const char *&value) {
    const std::string_view arg(argv[i]);
    used = 1;
    value = nullptr;
    for (const OptionRow &row : option_rows) {
        if (arg == row.name) {
            if (!row.value.empty()) {
                used = 2;
                value = i + 1 < argc ? argv[i + 1] : nullptr;
            }
            return &row;
        }
        if (!row.value.empty() && arg.size() > row.name.size() && arg.starts_with(row.name) &&
            arg[row.name.size()] == '=') {
            value = argv[i] + row.name.size() + 1;
            return &row;
        }
    }
    return nullptr;
}

// Whether argv[i] is one of the options, as the parser reads them; "--" is
// none.
bool is_option(int argc, char **argv, int i) {
    int used = 0;
    const char *value = nullptr;
    const OptionRow *row = find_option(argc, argv, i, used, value);
    return row != nullptr && row->name != end_of_options;
}

// Options after the three arguments, as `npm run build -- --watch` puts
// them: the line that names them, so that the usage line is not all the
// user sees.
void name_late_options(int argc, char **argv, int first) {
    std::string line;
    for (int i = first; i < argc; ++i) {
        if (is_option(argc, argv, i)) {
            line += line.empty() ? "[mervolt] options go before the bundle path: " : " ";
            line += argv[i];
        }
    }
    if (!line.empty()) {
        line += '\n';
        (void)std::fputs(line.c_str(), stderr);
    }
}

// Where the options end on the command line, and what they asked for.
struct Reading {
    int next = 1;                   // the first argument that is no option
    Action early = Action::build;   // --help or --version, the first one given
    bool ended = false;             // "--" ended them
    const OptionRow *bad = nullptr; // an option without a value it can take
};

Reading read_options(int argc, char **argv, Options &out) {
    Reading r;
    while (r.next < argc && !r.ended) {
        int used = 0;
        const char *value = nullptr;
        const OptionRow *row = find_option(argc, argv, r.next, used, value);
        if (row == nullptr) {
            break;
        }
        if (row->take != nullptr && !row->take(out, value)) {
            r.bad = row;
            break;
        }
        r.next += used;
        r.ended = row->name == end_of_options;
        if (r.early == Action::build) {
            r.early = row->action;
        }
    }
    return r;
}

// An argument that looks like an option is named where it cannot be the
// bundle path: more than three arguments are left. A lone "-" is none.
bool looks_like_option(const char *arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The lines --help gives `row`: its spellings from the third column, and its
// help lines from the nineteenth, beside the spellings where these all fit
// before that column, below them otherwise.
std::string help_lines(const OptionRow &row) {
    constexpr std::size_t indent = 18;
    std::vector<std::string> spellings{std::string(row.name)};
    if (!row.value.empty()) {
        spellings = {std::string(row.name) + " " + std::string(row.value),
                     std::string(row.name) + "=" + std::string(row.value)};
    }
    std::string text;
    // Two spaces at least between a spelling and its help.
    if (std::any_of(spellings.begin(), spellings.end(),
                    [](const std::string &s) { return 2 + s.size() + 2 > indent; })) {
        for (const std::string &s : spellings) {
            text += "  " + s + "\n";
        }
        spellings.clear();
    }
    std::string_view help = row.help;
    for (std::size_t k = 0; k < spellings.size() || !help.empty(); ++k) {
        std::string line = "  " + (k < spellings.size() ? spellings[k] : std::string());
        const std::size_t end = std::min(help.find('\n'), help.size());
        if (end > 0) {
            line.resize(indent, ' ');
            line += help.substr(0, end);
        }
        text += line + "\n";
        help.remove_prefix(std::min(end + 1, help.size()));
    }
    return text;
}

// The options that --help explains, and the exit status.
void print_options() {
    std::string text = "Options (read from the front; the first other argument ends them):\n";
    for (const OptionRow &row : option_rows) {
        text += help_lines(row);
    }
    text += "\n"
            "Exit status: 0 when every selected file was bundled and every file written,\n"
            "1 otherwise (each failure is reported on standard error).\n";
    (void)std::fputs(text.c_str(), stdout);
}

} // namespace

Action parse_options(int argc, char **argv, Options &out) {
    const Reading r = read_options(argc, argv, out);
    if (r.early != Action::build) {
        return r.early;
    }
    if (r.bad != nullptr) {
        const std::string line = "[mervolt] " + std::string(r.bad->name) + " needs a " +
                                 std::string(r.bad->value) + "\n";
        (void)std::fputs(line.c_str(), stderr);
        return Action::usage;
    }
    const int left = argc - r.next;
    if (left == 3) {
        out.bundle = argv[r.next];
        out.source_dir = argv[r.next + 1];
        out.extension = argv[r.next + 2];
        return Action::build;
    }
    // More than three left after what looks like an option: most likely a
    // misspelt one, so it is named. After "--" nothing is an option.
    if (left > 3 && !r.ended && looks_like_option(argv[r.next])) {
        (void)std::fprintf(stderr, "[mervolt] unknown option %s\n", argv[r.next]);
    }
    if (left > 3) {
        name_late_options(argc, argv, r.next + 3);
    }
    return Action::usage;
}

const char *program_name(int argc, char **argv) {
    // An empty argument vector has no name to show; Linux hands such a
    // process a single empty argument in its place.
    const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    return named ? argv[0] : "mervolt";
}

void print_usage(const char *name) {
    std::printf("usage: %s bundle.js source_directory/ .js\n", name);
}

void print_help(const char *name) {
    print_usage(name);
    std::printf("       %s [OPTION]... [--] bundle.js source_directory/ .js\n"
                "\n"
                "Writes into bundle.js every file of source_directory/ whose name ends in the\n"
                "extension (from the name's last dot), in byte order of the names, each behind\n"
                "a line \"/* path */\". Missing directories on the bundle's path are created.\n"
                "\n",
                name);
    print_options();
}

void print_version() { std::printf("mervolt %s\n", MERVOLT_VERSION); }
