/*
 * Runs the built tool as a child process and compares its exit status, standard output, standard
 * error and the files it leaves with exact expectations. Ordinary runs go through mervolt(), with
 * a temporary directory as the working directory, so the relative paths given to the tool resolve
 * there and appear unchanged in its messages and bundle headers. run_program is called directly
 * where a test needs a shell redirection, a chosen or absent argv[0], or an address-space cap. The
 * wording of the messages is part of what is tested: changing a line that the tool prints means
 * changing it here too. Many tests also list the directory afterwards, to show that a refused run
 * created nothing or that no temporary file stayed.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// The binary itself, for runs that must not go through run_tool: the one with no argv at all, and
// those that prlimit starts under a cap.
const std::string exe = MERVOLT_BIN;

// Under $MERVOLT_WRAPPER (valgrind, say) when it is set.
Outcome mervolt(const std::vector<std::string> &args, const std::string &cwd) {
    return run_tool(args, cwd);
}

// The whole text expected on standard output for a usage failure, final newline included. `name`
// is the name the tool was invoked by, so callers pass tool_name() or the argv[0] they chose.
std::string usage(const std::string &name) {
    return "usage: " + name + " bundle.js source_directory/ .js\n";
}

TEST(Cli, WrongArgumentCountPrintsUsage) {
    // Each case leaves a count other than three once the options are taken off. In the --watch
    // case, "d" is the value of --depfile, which leaves two. "-h" is not an option, so it counts
    // as one argument, and after "--" so does "--help", which therefore prints the plain usage
    // with status 1 and not the help.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-h"},
        {"out.js"},
        {"out.js", "src/"},
        {"out.js", "src/", ".js", "extra"},
        {"--watch", "--depfile", "d", "out.js", "src/"},
        {"--", "--help"}};
    for (const auto &args : cases) {
        // A fresh directory for each case, so that a file found at the end was created by that
        // case and no other.
        TempDir t;
        const Outcome r = mervolt(args, t.path);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.out, usage(tool_name())) << args.size();
        EXPECT_EQ(r.err, "") << args.size();
        EXPECT_TRUE(list_dir(t.path).empty()) << "nothing may be created";
    }
}

TEST(Cli, UnknownOptionIsNamedBeforeTheUsage) {
    TempDir t;
    // With --sourcemap counted there are four arguments, so it cannot be a bundle path and is
    // reported as an option. With only two arguments after it, it would be the bundle path, as
    // ArgumentsStartingWithDashAreArguments shows. The second form checks that a valid option in
    // front does not hide it.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--sourcemap", "out.js", "src/", ".js"},
          std::vector<std::string>{"--watch", "--sourcemap", "out.js", "src/", ".js"}}) {
        const Outcome r = mervolt(args, t.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage(tool_name()));
        EXPECT_EQ(r.err, "[mervolt] unknown option --sourcemap\n");
    }
    // An empty value after "=" counts as a missing one. This message comes first although the
    // three arguments are missing as well.
    const Outcome r = mervolt({"--depfile="}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage(tool_name()));
    EXPECT_EQ(r.err, "[mervolt] --depfile needs a FILE\n");
    EXPECT_TRUE(list_dir(t.path).empty()) << "nothing may be created";
}

TEST(Cli, OptionAfterTheThreeArgumentsIsNamedBeforeTheUsage) {
    TempDir t;
    // Option parsing stops at out.js, so --watch is a fourth argument here. It gets its own
    // message because a bare usage text would not tell the user that only the position is wrong.
    const Outcome r = mervolt({"out.js", "src/", ".js", "--watch"}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage(tool_name()));
    EXPECT_EQ(r.err, "[mervolt] options go before the bundle path: --watch\n");
    EXPECT_TRUE(list_dir(t.path).empty()) << "nothing may be created";
}

TEST(Cli, HelpAndVersion) {
    TempDir t;
    // --help wins over the option before it and over the wrong argument count after it: no watch
    // starts, and the status is 0.
    const Outcome help = mervolt({"--watch", "--help", "whatever"}, t.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The help opens with the same text as the usage failure, so only that prefix is compared; the
    // options below it are searched for one by one.
    EXPECT_EQ(help.out.substr(0, usage(tool_name()).size()), usage(tool_name()));
    for (const char *option : {"--source-map", "--depfile FILE", "--depfile=FILE", "--watch",
                               "--help", "--version", "  -- "}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const Outcome version = mervolt({"--version"}, t.path);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "mervolt " MERVOLT_PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_TRUE(list_dir(t.path).empty());

    // /dev/full can be opened but fails each write with ENOSPC. The shell makes it the tool's
    // standard output, which shows that help that could not be written turns status 0 into 1.
    const Outcome full =
        run_program("/bin/sh", {"sh", "-c", tool_for_shell() + " --help >/dev/full"}, t.path);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "[mervolt] cannot write standard output: No space left on device\n");
}

TEST(Cli, UsageShowsTheInvokedNameVerbatim) {
    TempDir t;
    // The name with "%s%n%s" would be expanded, or crash the tool, if it were ever used as a
    // printf format. The one with a space checks that it is neither quoted nor cut.
    for (const std::string name : {"./tools/mervolt", "%s%n%s", "mv olt"}) {
        const Command c = tool_command_as(name, {});
        const Outcome r = run_program(c.exe, c.argv, t.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage(name));
    }
}

TEST(Cli, UsageWithoutAnyArgumentAtAll) {
    if (tool_emulated()) {
        GTEST_SKIP() << "qemu-user always gives the program an argv[0]";
    }
    TempDir t;
    // An empty argv leaves no name to show, so the usage falls back to "mervolt".
    const Outcome empty = run_program(exe, {}, t.path);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, usage("mervolt"));
}

TEST(Cli, NormalRun) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    // b.js is written before a.js, so the expected order below comes from sorting and not from
    // creation. c.css must not be picked up, and out/dist does not exist, so the tool has to
    // create both directories.
    write_file(t / "src/b.js", "b();\n");
    write_file(t / "src/a.js", "a();\n");
    write_file(t / "src/c.css", "x");
    const Outcome r = mervolt({"out/dist/bundle.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[mervolt] bundling file a.js\n[mervolt] bundling file b.js\n");
    EXPECT_EQ(read_file(t / "out/dist/bundle.js"),
              "\n/* src/a.js */\na();\n\n/* src/b.js */\nb();\n");
}

TEST(Cli, ExitStatusTellsOfEachFailure) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t / "taken").c_str(), 0700), 0);
    write_file(t / "src/a.js", "a");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // Three stages of failure: the listing, the write and the opening of the bundle. Only the
    // write failure comes after a progress line. A bundle path without a slash adds a line on
    // standard output when it cannot be opened, hence the non-empty `out` in the last case.
    const Case cases[] = {
        {{"b.js", "nope/", ".js"},
         "",
         "[mervolt] cannot read directory nope/: No such file or directory\n"},
        {{"/dev/full", "src/", ".js"},
         "",
         "[mervolt] bundling file a.js\n"
         "[mervolt] cannot write bundle /dev/full: No space left on device\n"},
        {{"taken", "src/", ".js"},
         "[fopenmkdir] filename contains no slash.\n",
         "[mervolt] cannot open bundle taken: Is a directory\n"},
    };
    for (const Case &c : cases) {
        const Outcome r = mervolt(c.args, t.path);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    EXPECT_EQ(read_file(t / "b.js"), "") << "made before the listing failed";
}

TEST(Cli, BundleToStandardOutputInAPipe) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    // 5 MiB is far more than a pipe holds, so the tool has to keep writing while the test reads,
    // and a write cut short would show as missing bytes.
    const std::string big = pattern(5 << 20, 9);
    write_file(t / "src/a.js", big);
    const Outcome r = mervolt({"/dev/stdout", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 0);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 5 MiB strings on a mismatch.
    EXPECT_TRUE(r.out == "\n/* src/a.js */\n" + big);
    EXPECT_EQ(r.err, "[mervolt] bundling file a.js\n");
}

TEST(Cli, ArgumentsStartingWithDashAreArguments) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "-d").c_str(), 0700), 0);
    write_file(t / "-d/x.-js", "x");
    const Outcome r = mervolt({"-o", "-d/", ".-js"}, t.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t / "-o"), "\n/* -d/x.-js */\nx");
    // Three arguments whatever the first holds, unless it is an option.
    for (const std::string first : {"--bogus", "--watchx", "--depfile2"}) {
        // "--watchx" and "--depfile2" begin with real option names, so matching options by prefix
        // would break this. The file made has the very name given as the first argument.
        const Outcome o = mervolt({first, "-d/", ".-js"}, t.path);
        EXPECT_EQ(o.status, 0) << first;
        EXPECT_EQ(o.err, progress("x.-js")) << first;
        EXPECT_EQ(read_file(t / first), "\n/* -d/x.-js */\nx") << first;
    }
    // "--" turns "--watch" into the bundle path. Taken as an option, it would leave two arguments
    // and the usage.
    const Outcome ended = mervolt({"--", "--watch", "-d/", ".-js"}, t.path);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(read_file(t / "--watch"), "\n/* -d/x.-js */\nx");
}

// --source-map with the other options: the trailer ends the bundle, the map
// and the depfile come after it, and what cannot take a map is refused
// before anything is created.
TEST(Cli, SourceMapWithTheOtherOptions) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "a();\n");
    const Outcome r =
        mervolt({"--source-map", "--depfile", "dist/app.d", "dist/app.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // The trailer has no newline after it, and its URL is relative to the bundle: app.js.map, not
    // dist/app.js.map.
    EXPECT_EQ(read_file(t / "dist/app.js"),
              header("src/a.js") + "a();\n" + "\n//# sourceMappingURL=app.js.map");
    EXPECT_EQ(read_file(t / "dist/app.js.map").substr(0, 13), "{\"version\":3,");
    // The directory is a prerequisite so that adding or removing a file there triggers a rebuild.
    // The empty rule for src/a.js keeps make from stopping once that file is deleted.
    EXPECT_EQ(read_file(t / "dist/app.d"), "dist/app.js: src \\\n src/a.js\n\nsrc/a.js:\n");

    for (const std::string ext : {".txt", ".ts"}) {
        const Outcome refused = mervolt({"--source-map", "out/x" + ext, "src/", ext}, t.path);
        EXPECT_EQ(refused.status, 1) << ext;
        EXPECT_NE(refused.err.find(".mjs"), std::string::npos) << refused.err;
        EXPECT_FALSE(exists(t / "out")) << ext;
    }
    // The byte 0xff is not valid UTF-8, so a JSON map cannot carry this name. It is written only
    // now because the successful run above selects .js files from the same directory.
    write_file(t / "src/b\xff.js", "b();\n");
    const Outcome bad = mervolt({"--source-map", "out/y.js", "src/", ".js"}, t.path);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("b\xff.js"), std::string::npos) << bad.err;
    EXPECT_FALSE(exists(t / "out"));
}

// A directory that cannot be listed leaves the bundle empty, options or
// not: no trailer, and the map and the depfile of an earlier good run stay.
TEST(Cli, UnreadableDirectoryLeavesMapAndDepfileAlone) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "a();\n");
    const std::vector<std::string> good{"--source-map", "--depfile", "out.d",
                                        "out/all.js",   "src/",      ".js"};
    // One good run gives the map and depfile that every failing run below must leave byte for
    // byte, while the bundle itself is emptied.
    ASSERT_EQ(mervolt(good, t.path).status, 0);
    const std::string map = read_file(t / "out/all.js.map");
    const std::string depfile = read_file(t / "out.d");
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{"--source-map", "--depfile", "out.d"},
          std::vector<std::string>{"--source-map"}, std::vector<std::string>{"--depfile=out.d"}}) {
        std::vector<std::string> args = opts;
        args.insert(args.end(), {"out/all.js", "nope/", ".js"});
        const Outcome r = mervolt(args, t.path);
        EXPECT_EQ(r.status, 1) << opts[0];
        EXPECT_EQ(r.err, "[mervolt] cannot read directory nope/: No such file or directory\n");
        EXPECT_EQ(read_file(t / "out/all.js"), "") << opts.size();
        EXPECT_EQ(read_file(t / "out/all.js.map"), map) << opts.size();
        EXPECT_EQ(read_file(t / "out.d"), depfile) << opts.size();
        EXPECT_EQ(list_dir(t / "out"), (std::vector<std::string>{"all.js", "all.js.map"}));
    }
}

// --quiet drops the progress lines and nothing else: the failure lines stay,
// in order and unchanged, and so does the status, wherever it stands among
// the options.
TEST(Cli, QuietKeepsEveryFailureAndTheStatus) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "a();\n");
    // Two failures at different stages: the dangling link fails on opening, while /proc/self/mem
    // opens and then fails on reading at offset 0. Neither depends on file permissions, which root
    // would bypass.
    ASSERT_EQ(symlink("nowhere", (t / "src/b.js").c_str()), 0);
    write_file(t / "src/c.js", "c();\n");
    ASSERT_EQ(symlink("/proc/self/mem", (t / "src/d.js").c_str()), 0);
    write_file(t / "src/e.js", "e();\n");
    const Outcome loud = mervolt({"loud.js", "src/", ".js"}, t.path);
    ASSERT_EQ(loud.status, 1);
    std::string failures;
    std::istringstream lines(loud.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[mervolt] bundling file ", 0) != 0) {
            failures += line + "\n";
        }
    }
    // Pins down the reference first; with no failures in it, the comparisons below would prove
    // little.
    ASSERT_EQ(failures, "[mervolt] cannot open src/b.js: No such file or directory\n"
                        "[mervolt] cannot read src/d.js: Input/output error\n");
    const std::string bundle = read_file(t / "loud.js");
    const std::vector<std::vector<std::string>> forms{
        {"--quiet", "q.js", "src/", ".js"},
        {"--depfile", "q.d", "--quiet", "q.js", "src/", ".js"},
        {"--source-map", "--quiet", "--depfile=q.d", "--", "q.js", "src/", ".js"},
    };
    for (const std::vector<std::string> &args : forms) {
        const Outcome r = mervolt(args, t.path);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, failures) << args[1];
        // Only the beginning is compared, because the form with --source-map adds its trailer
        // after the same content.
        EXPECT_EQ(read_file(t / "q.js").substr(0, bundle.size()), bundle) << args[1];
    }
    ASSERT_EQ(mkdir((t / "ok").c_str(), 0700), 0);
    write_file(t / "ok/a.js", "a();\n");
    const Outcome clean = mervolt({"--quiet", "ok.js", "ok/", ".js"}, t.path);
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(read_file(t / "ok.js"), header("ok/a.js") + "a();\n");
    // After "--" it is an argument like any other.
    const Outcome named = mervolt({"--", "--quiet", "ok/", ".js"}, t.path);
    EXPECT_EQ(named.err, progress("a.js"));
    EXPECT_EQ(read_file(t / "--quiet"), header("ok/a.js") + "a();\n");
}

// ---- Under a memory cap ----

// The tool run directly under an address-space cap of `bytes`, where that
// says something: a sanitizer reserves more than any cap, and an emulator
// maps memory of its own.
bool cap_unfit(std::string &why) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    why = "a sanitized tool reserves more address space than the cap";
    return true;
#else
    if (tool_emulated()) {
        why = "the emulator maps memory of its own";
        return true;
    }
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        why = "prlimit is missing";
        return true;
    }
    return false;
#endif
}

Outcome mervolt_capped(std::size_t bytes, const std::vector<std::string> &args,
                       const std::string &cwd) {
    // prlimit sets the cap on itself and then executes the tool, which inherits it. The "--" keeps
    // prlimit from reading the tool's options as its own.
    std::vector<std::string> argv{"prlimit", "--as=" + std::to_string(bytes), "--", exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("/usr/bin/prlimit", argv, cwd);
}

// A 110 KB map whose sourceRoot would multiply into a 102 MB map is refused
// with the map's warning, in a run that fits under 1 GiB of address space.
TEST(Cli, MapThatMultipliesItsSourcesIsRefusedUnderAMemoryCap) {
    std::string why;
    if (cap_unfit(why)) {
        GTEST_SKIP() << why;
    }
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "var a;\n//# sourceMappingURL=a.js.map\n");
    std::string map = R"({"version":3,"sourceRoot":")";
    // 51200 times "r/" is a prefix of 102400 bytes. Put before each of the 1000 sources below, it
    // comes to about 102 MB, although the input holds it just once.
    for (int i = 0; i < 51200; ++i) {
        map += "r/";
    }
    map += R"(","sources":[)";
    for (int i = 0; i < 1000; ++i) {
        map += (i > 0 ? ",\"s" : "\"s") + std::to_string(i) + "\"";
    }
    write_file(t / "src/a.js.map", map + R"(],"mappings":"AAAA"})");
    const Outcome r = mervolt_capped(std::size_t{1} << 30,
                                     {"--source-map", "out/bundle.js", "src/", ".js"}, t.path);
    // An unusable map is only a warning: the file is still bundled, and the status stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, progress("a.js") +
                         "[mervolt] cannot use the map of src/a.js: src/a.js.map: its arrays would "
                         "take more memory than the limit for a map\n");
    // The limit of 8 MiB is loose on purpose: it only has to tell a small map from the multiplied
    // one.
    EXPECT_LE(read_file(t / "out/bundle.js.map").size(), std::size_t{8} << 20);
    EXPECT_EQ(list_dir(t / "out"), (std::vector<std::string>{"bundle.js", "bundle.js.map"}));
}

// Where memory runs out all the same, the run ends with one line and status
// 1, not an abort, and leaves no temporary file.
TEST(Cli, RunningOutOfMemoryIsReportedAndLeavesNoTemporaryFile) {
    std::string why;
    if (cap_unfit(why)) {
        GTEST_SKIP() << why;
    }
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "var a;\n//# sourceMappingURL=a.js.map\n");
    // A map within every limit, whose 60 MiB of content cannot fit the cap.
    write_file(t / "src/a.js.map", R"({"version":3,"sources":["a.ts"],"sourcesContent":[")" +
                                       std::string(60 << 20, 'x') + R"("],"mappings":"AAAA"})");
    // The 60 MiB file fits under 96 MiB once, but a second copy would need 120 MiB.
    const Outcome r = mervolt_capped(std::size_t{96} << 20,
                                     {"--source-map", "out/bundle.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[mervolt] out of memory\n"), std::string::npos) << r.err;
    // The bundle was already opened when memory ran out, so it stays, but there is no map beside
    // it.
    EXPECT_EQ(list_dir(t / "out"), std::vector<std::string>{"bundle.js"});
}

} // namespace
