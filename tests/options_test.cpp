// Reading the options from the front of the command line.
#include "options.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

std::string str(const char *s) { return s == nullptr ? "(none)" : s; }

// The options as strings: the argument vector is gone once parse returns.
struct Parsed {
    Action action;
    bool source_map;
    bool watch;
    bool recursive;
    std::vector<std::string> exclude;
    std::string depfile;
    std::string bundle;
    std::string source_dir;
    std::string extension;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "mervolt");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    Options opt;
    Action action = Action::usage;
    const Captured c = capture([&] {
        action = parse_options(static_cast<int>(args.size()), argv.data(), opt);
        return 0;
    });
    return {action,
            opt.source_map,
            opt.watch,
            opt.recursive,
            std::vector<std::string>(opt.exclude.begin(), opt.exclude.end()),
            str(opt.depfile),
            str(opt.bundle),
            str(opt.source_dir),
            str(opt.extension),
            c.err};
}

TEST(Options, ReadFromTheFrontUntilTheFirstOtherArgument) {
    struct Case {
        std::vector<std::string> args;
        bool map;
        bool watch;
        std::string depfile;
        std::string bundle;
    };
    const Case cases[] = {
        {{"b.js", "s/", ".js"}, false, false, "(none)", "b.js"},
        {{"--source-map", "b.js", "s/", ".js"}, true, false, "(none)", "b.js"},
        {{"--watch", "--depfile", "d", "b.js", "s/", ".js"}, false, true, "d", "b.js"},
        {{"--depfile=x.d", "--source-map", "b.js", "s/", ".js"}, true, false, "x.d", "b.js"},
        {{"--depfile", "a", "--depfile=b", "b.js", "s/", ".js"}, false, false, "b", "b.js"},
        {{"--depfile", "--watch", "b.js", "s/", ".js"}, false, false, "--watch", "b.js"},
        {{"--", "--watch", "s/", ".js"}, false, false, "(none)", "--watch"},
        {{"--watch", "--", "--", "s/", ".js"}, false, true, "(none)", "--"},
        {{"--bogus", "s/", ".js"}, false, false, "(none)", "--bogus"},
        {{"-o.js", "s/", ".js"}, false, false, "(none)", "-o.js"},
        {{"--source-map", "--watch", "--watch", "-w", "s/", ".js"}, true, true, "(none)", "-w"},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args);
        const std::string at = c.args[0] + " " + c.args[1];
        ASSERT_EQ(p.action, Action::build) << at;
        EXPECT_EQ(p.source_map, c.map) << at;
        EXPECT_EQ(p.watch, c.watch) << at;
        EXPECT_EQ(p.depfile, c.depfile) << at;
        EXPECT_EQ(p.bundle, c.bundle) << at;
        EXPECT_EQ(p.source_dir, "s/") << at;
        EXPECT_EQ(p.extension, ".js") << at;
        EXPECT_EQ(p.err, "") << at;
    }
}

// --recursive is a flag; --exclude takes a pattern either way and may be
// given again, each kept in order.
TEST(Options, RecursiveAndExcludePatterns) {
    struct Case {
        std::vector<std::string> args;
        bool recursive;
        std::vector<std::string> exclude;
        std::string bundle;
    };
    const Case cases[] = {
        {{"--recursive", "b.js", "s/", ".js"}, true, {}, "b.js"},
        {{"--exclude", "*.test.js", "b.js", "s/", ".js"}, false, {"*.test.js"}, "b.js"},
        {{"--exclude=vendor/", "--recursive", "--exclude", "--watch", "b.js", "s/", ".js"},
         true,
         {"vendor/", "--watch"},
         "b.js"},
        {{"--exclude", "a", "--exclude", "a", "b.js", "s/", ".js"}, false, {"a", "a"}, "b.js"},
        {{"--", "--recursive", "s/", ".js"}, false, {}, "--recursive"},
        {{"--excludes", "s/", ".js"}, false, {}, "--excludes"},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args);
        const std::string at = c.args[0] + " " + c.args[1];
        ASSERT_EQ(p.action, Action::build) << at << p.err;
        EXPECT_EQ(p.recursive, c.recursive) << at;
        EXPECT_EQ(p.exclude, c.exclude) << at;
        EXPECT_EQ(p.bundle, c.bundle) << at;
        EXPECT_EQ(p.err, "") << at;
    }
}

TEST(Options, HelpVersionAndUsage) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string err;
    };
    const Case cases[] = {
        {{"--help"}, Action::help, ""},
        {{"--watch", "--help", "b.js"}, Action::help, ""},
        {{"--version", "--help"}, Action::version, ""},
        {{"--help", "--version", "a", "b", "c", "d"}, Action::help, ""},
        {{"--", "--help"}, Action::usage, ""},
        {{"b.js", "--help"}, Action::usage, ""},
        {{}, Action::usage, ""},
        {{"--watch", "b.js", "s/"}, Action::usage, ""},
        {{"b.js", "s/", ".js", "x"}, Action::usage, ""},
        {{"--bogus", "b.js", "s/", ".js"}, Action::usage, "[mervolt] unknown option --bogus\n"},
        {{"--watch", "--sourcemap", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] unknown option --sourcemap\n"},
        {{"--", "--bogus", "b.js", "s/", ".js"}, Action::usage, ""}, // not an option after "--"
        {{"-x", "b.js", "s/", ".js"}, Action::usage, ""},
        {{"--depfile"}, Action::usage, "[mervolt] --depfile needs a FILE\n"},
        {{"--depfile=", "b.js", "s/", ".js"}, Action::usage, "[mervolt] --depfile needs a FILE\n"},
        {{"--depfile", "", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --depfile needs a FILE\n"},
        {{"--exclude"}, Action::usage, "[mervolt] --exclude needs a PATTERN\n"},
        {{"--exclude=", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --exclude needs a PATTERN\n"},
        {{"--recursive", "--exclude", "//", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --exclude needs a PATTERN\n"},
        // Options after the three arguments, as `npm run build -- --watch`
        // puts them, are named; other extra arguments are not.
        {{"b.js", "s/", ".js", "--watch"},
         Action::usage,
         "[mervolt] options go before the bundle path: --watch\n"},
        {{"--quiet", "b.js", "s/", ".js", "x", "--source-map=inline", "--bogus", "--depfile=d"},
         Action::usage,
         "[mervolt] options go before the bundle path: --source-map=inline --depfile=d\n"},
        {{"b.js", "s/", ".js", "--help"},
         Action::usage,
         "[mervolt] options go before the bundle path: --help\n"},
        {{"--", "b.js", "s/", ".js", "--depfile", "d"},
         Action::usage,
         "[mervolt] options go before the bundle path: --depfile\n"},
        {{"--sourcemap", "b.js", "s/", ".js", "--quiet"},
         Action::usage,
         "[mervolt] unknown option --sourcemap\n"
         "[mervolt] options go before the bundle path: --quiet\n"},
        {{"b.js", "s/", ".js", "--recursive", "--exclude=x", "--excludes"},
         Action::usage,
         "[mervolt] options go before the bundle path: --recursive --exclude=x\n"},
        {{"b.js", "s/", ".js", "--bogus", "-w", "--source-map=file"}, Action::usage, ""},
        {{"b.js", "--watch"}, Action::usage, ""},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args);
        const std::string at = c.args.empty() ? "(empty)" : c.args[0];
        EXPECT_EQ(p.action, c.action) << at << " " << c.args.size();
        EXPECT_EQ(p.err, c.err) << at << " " << c.args.size();
    }
}

} // namespace
