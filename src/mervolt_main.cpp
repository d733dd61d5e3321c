#include "build.hpp"
#include "depfile.hpp"
#include "message.hpp"
#include "options.hpp"
#include "plan.hpp"
#include "platform.hpp"
#include "source_map.hpp"
#include "watch.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

namespace {

// --recursive joins each path below the directory to the directory string:
// without its final "/", that would give nothing the user means.
bool source_dir_ok(const Options &opt) {
    const std::string_view dir(opt.source_dir);
    if (!opt.recursive || (!dir.empty() && is_separator(dir.back()))) {
        return true;
    }
    const std::string fixed = dir.empty() ? "./" : std::string(dir) + "/";
    (void)std::fprintf(stderr,
                       "[mervolt] --recursive takes the source directory with its final /: %s\n",
                       fixed.c_str());
    return false;
}

// Names that a depfile cannot hold are refused before anything is created,
// where they are known before the build.
bool depfile_paths_ok(const Options &opt) {
    if (opt.depfile == nullptr) {
        return true;
    }
    return depfile_inputs_ok(opt.depfile, opt.bundle, opt.source_dir);
}

// What was printed for --help or --version must have reached its reader. A
// C library may have written part of it already, and failed there: the
// stream's error says so, with errno still the write's.
int stdout_flushed() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        (void)std::fprintf(stderr, "[mervolt] cannot write standard output: %s\n",
                           error_text(errno));
        return 1;
    }
    return 0;
}

// Paths are taken from the working directory the host gives, where there
// is one.
bool started() {
    // cppcheck-suppress knownConditionTrueFalse ; always so on Linux, not under WASI
    if (platform_start() == 0) {
        return true;
    }
    report_error("cannot enter working directory", ".", errno);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    std::set_new_handler(exit_out_of_memory);
    if (!started()) {
        return 1;
    }
    Options opt;
    switch (parse_options(argc, argv, opt)) {
    case Action::usage:
        print_usage(program_name(argc, argv));
        return 1;
    case Action::help:
        print_help(program_name(argc, argv));
        return stdout_flushed();
    case Action::version:
        print_version();
        return stdout_flushed();
    case Action::build:
        break;
    }
    // Refused before anything is created.
    if (!source_dir_ok(opt) || (opt.source_map && !map_extension_ok(opt.extension)) ||
        !depfile_paths_ok(opt)) {
        return 1;
    }
    Plan plan;
    if (plan_make(opt, plan) != 0) {
        return 1;
    }
    BuildRecord record;
    if (plan.watch) {
        // A pattern that matches nothing is named once, at the first build.
        bool first = true;
        return watch_run(plan,
                         [&plan, &first](BuildRecord &made, const DirSeen &seen, Rebuild &again) {
                             const int status = build_run(plan, made, &seen, first, &again);
                             first = false;
                             return status;
                         });
    }
    return build_run(plan, record, nullptr, true);
}
