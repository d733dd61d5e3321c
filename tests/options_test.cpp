// Reading the options from the front of the command line.
#include "options.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// What parse_options made of a command line; the argument vector is gone
// once parse returns, so the options are written out as the command line
// that asks for them: each field that is set as its option, then the three
// arguments.
struct Parsed {
    Action action;
    std::string options;
    std::string err;
};

std::string describe(const Options &opt) {
    std::string line;
    line += opt.source_map ? "--source-map " : "";
    line += opt.map_inline ? "(inline) " : "";
    line += opt.depfile != nullptr ? "--depfile=" + std::string(opt.depfile) + " " : "";
    line += opt.watch ? "--watch " : "";
    line += opt.recursive ? "--recursive " : "";
    for (const ExcludeArg &arg : opt.exclude) {
        line += (arg.file ? "--exclude-from=" : "--exclude=") + std::string(arg.value) + " ";
    }
    for (const char *pattern : opt.first) {
        line += "--first=" + std::string(pattern) + " ";
    }
    for (const char *pattern : opt.last) {
        line += "--last=" + std::string(pattern) + " ";
    }
    line += opt.quiet ? "--quiet " : "";
    for (const char *arg : {opt.bundle, opt.source_dir, opt.extension}) {
        line += arg != nullptr ? arg : "(none)";
        line += " ";
    }
    line.pop_back();
    return line;
}

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "mervolt");
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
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
    return {action, describe(opt), c.err};
}

std::string joined(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &a : args) {
        line += "[" + a + "]";
    }
    return line;
}

// Options are read from the front while an argument is one; the three that
// remain are taken as they stand, whatever they look like.
TEST(Options, ReadFromTheFrontUntilTheFirstOtherArgument) {
    const struct {
        std::vector<std::string> args;
        std::string options;
    } cases[] = {
        {{"b.js", "s/", ".js"}, "b.js s/ .js"},
        {{"--source-map", "b.js", "s/", ".js"}, "--source-map b.js s/ .js"},
        {{"--source-map=inline", "b.js", "s/", ".js"}, "--source-map (inline) b.js s/ .js"},
        // Of the two map options, the last one given counts.
        {{"--source-map=inline", "--source-map", "b.js", "s/", ".js"}, "--source-map b.js s/ .js"},
        {{"--source-map", "--source-map=inline", "b.js", "s/", ".js"},
         "--source-map (inline) b.js s/ .js"},
        {{"--watch", "--depfile", "d", "b.js", "s/", ".js"}, "--depfile=d --watch b.js s/ .js"},
        {{"--depfile=x.d", "--quiet", "b.js", "s/", ".js"}, "--depfile=x.d --quiet b.js s/ .js"},
        {{"--depfile", "a", "--depfile=b", "b.js", "s/", ".js"}, "--depfile=b b.js s/ .js"},
        // A value is taken as it stands, even one that looks like an option.
        {{"--depfile", "--watch", "b.js", "s/", ".js"}, "--depfile=--watch b.js s/ .js"},
        {{"--depfile=--", "b.js", "s/", ".js"}, "--depfile=-- b.js s/ .js"},
        {{"--recursive", "b.js", "s/", ".js"}, "--recursive b.js s/ .js"},
        {{"--exclude", "*.test.js", "b.js", "s/", ".js"}, "--exclude=*.test.js b.js s/ .js"},
        {{"--exclude=vendor/", "--recursive", "--exclude", "--watch", "b.js", "s/", ".js"},
         "--recursive --exclude=vendor/ --exclude=--watch b.js s/ .js"},
        {{"--exclude", "a", "--exclude", "a", "b.js", "s/", ".js"},
         "--exclude=a --exclude=a b.js s/ .js"},
        {{"--exclude-from", ".gitignore", "--exclude=a", "--exclude-from=x", "b.js", "s/", ".js"},
         "--exclude-from=.gitignore --exclude=a --exclude-from=x b.js s/ .js"},
        {{"--last", "main.js", "--first=vendor/", "--first", "--last", "b.js", "s/", ".js"},
         "--first=vendor/ --first=--last --last=main.js b.js s/ .js"},
        // "--" ends the options and is dropped; a second one is an argument.
        {{"--", "--watch", "s/", ".js"}, "--watch s/ .js"},
        {{"--watch", "--", "--", "s/", ".js"}, "--watch -- s/ .js"},
        {{"--", "--recursive", "s/", ".js"}, "--recursive s/ .js"},
        // Three arguments left: the first is the bundle path, however it
        // is spelt.
        {{"--bogus", "s/", ".js"}, "--bogus s/ .js"},
        {{"--excludes", "s/", ".js"}, "--excludes s/ .js"},
        {{"--source-map=file", "s/", ".js"}, "--source-map=file s/ .js"},
        {{"-o.js", "s/", ".js"}, "-o.js s/ .js"},
        {{"-", "s/", ".js"}, "- s/ .js"},
        {{"--source-map", "--watch", "--watch", "-w", "s/", ".js"},
         "--source-map --watch -w s/ .js"},
    };
    for (const auto &c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.action, Action::build) << joined(c.args) << p.err;
        EXPECT_EQ(p.options, c.options) << joined(c.args);
        EXPECT_EQ(p.err, "") << joined(c.args);
    }
}

TEST(Options, HelpVersionAndUsage) {
    const struct {
        std::vector<std::string> args;
        Action action;
        std::string err;
    } cases[] = {
        {{"--help"}, Action::help, ""},
        {{"--watch", "--help", "b.js"}, Action::help, ""},
        {{"--version", "--help"}, Action::version, ""},
        {{"--help", "--version", "a", "b", "c", "d"}, Action::help, ""},
        {{"--help", "--depfile="}, Action::help, ""},
        {{"--", "--help"}, Action::usage, ""},
        {{"b.js", "--help"}, Action::usage, ""},
        {{}, Action::usage, ""},
        {{"--watch", "b.js", "s/"}, Action::usage, ""},
        {{"b.js", "s/", ".js", "x"}, Action::usage, ""},
        // More than three arguments left, the first of which looks like an
        // option: it is named, long or short, but not after "--", and a
        // lone "-" is none.
        {{"--bogus", "b.js", "s/", ".js"}, Action::usage, "[mervolt] unknown option --bogus\n"},
        {{"--watch", "--sourcemap", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] unknown option --sourcemap\n"},
        {{"--source-map=file", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] unknown option --source-map=file\n"},
        {{"-q", "o.js", "src/", ".js"}, Action::usage, "[mervolt] unknown option -q\n"},
        {{"--quiet", "-x", "b.js", "s/", ".js"}, Action::usage, "[mervolt] unknown option -x\n"},
        {{"--", "--bogus", "b.js", "s/", ".js"}, Action::usage, ""},
        {{"--", "-q", "b.js", "s/", ".js"}, Action::usage, ""},
        {{"-", "b.js", "s/", ".js"}, Action::usage, ""},
        // An option without its value, which is not read as one.
        {{"--depfile"}, Action::usage, "[mervolt] --depfile needs a FILE\n"},
        {{"--depfile=", "b.js", "s/", ".js"}, Action::usage, "[mervolt] --depfile needs a FILE\n"},
        {{"--depfile", "", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --depfile needs a FILE\n"},
        {{"--depfile=", "--help"}, Action::usage, "[mervolt] --depfile needs a FILE\n"},
        {{"--exclude"}, Action::usage, "[mervolt] --exclude needs a PATTERN\n"},
        {{"--exclude=", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --exclude needs a PATTERN\n"},
        {{"--exclude=/", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --exclude needs a PATTERN\n"},
        {{"--recursive", "--exclude", "//", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --exclude needs a PATTERN\n"},
        {{"--exclude-from=", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --exclude-from needs a FILE\n"},
        {{"--first", "/", "b.js", "s/", ".js"},
         Action::usage,
         "[mervolt] --first needs a PATTERN\n"},
        {{"--last"}, Action::usage, "[mervolt] --last needs a PATTERN\n"},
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
        {{"-q", "b.js", "s/", ".js", "--quiet"},
         Action::usage,
         "[mervolt] unknown option -q\n"
         "[mervolt] options go before the bundle path: --quiet\n"},
        {{"b.js", "s/", ".js", "--recursive", "--exclude=x", "--excludes"},
         Action::usage,
         "[mervolt] options go before the bundle path: --recursive --exclude=x\n"},
        {{"b.js", "s/", ".js", "--bogus", "-w", "--source-map=file", "--", "-"}, Action::usage, ""},
        {{"b.js", "--watch"}, Action::usage, ""},
    };
    for (const auto &c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.action, c.action) << joined(c.args);
        EXPECT_EQ(p.err, c.err) << joined(c.args);
    }
}

} // namespace
