// Helpers for tests that do real disk I/O in a fresh temporary directory.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
struct TempDir {
    std::string path;
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    std::string operator/(const std::string &rel) const { return path + "/" + rel; }
};

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
bool is_dir(const std::string &path);
mode_t mode_of(const std::string &path);
// Sorted names in a directory, "." and ".." left out.
std::vector<std::string> list_dir(const std::string &path);
// `n` bytes cycling through every byte value, shifted by `seed`.
std::string pattern(std::size_t n, unsigned seed);

// The header the bundle holds for `joined`, and the progress line for `name`.
inline std::string header(const std::string &joined) { return "\n/* " + joined + " */\n"; }
inline std::string progress(const std::string &name) {
    return "[mervolt] bundling file " + name + "\n";
}

struct Captured {
    std::string out;
    std::string err;
    int result;
};

// Runs `fn` in this process with standard output and error sent to files.
Captured capture(const std::function<int()> &fn);

struct Outcome {
    std::string out;
    std::string err;
    int status; // exit status, or 128 + signal
};

// Runs `argv` (argv[0] is shown to the program; `exe` is what is executed) in
// `cwd`, with no standard input.
Outcome run_program(const std::string &exe, const std::vector<std::string> &argv,
                    const std::string &cwd);

// A command line: `exe` is executed with `argv`.
struct Command {
    std::string exe;
    std::vector<std::string> argv;
};

// How the tests start the tool: as $MERVOLT_COMMAND when it is set, a
// command that is the tool in place of the binary built here (the wasm
// module under its runner, `node build/wasm/run.js`); else under
// $MERVOLT_WRAPPER when it is set (such as valgrind and its options), else
// under the emulator that a cross build runs its programs with, else
// directly. The words are split on spaces; env finds the first of them on
// the PATH.
Command tool_command(const std::vector<std::string> &args);
// $MERVOLT_COMMAND, the command that replaces the tool; nullptr when unset.
const char *tool_replaced();
// The tool shown `argv0` as its name: under the emulator if any, never under
// the wrapper, which cannot pass another name.
Command tool_command_as(const std::string &argv0, const std::vector<std::string> &args);
// Whether the tool runs under an emulator: a cross build's tests.
bool tool_emulated();
// The name the tool's usage line shows: the path of the binary, or
// "mervolt", the name the wasm module's runner gives it.
std::string tool_name();
// The status of a watch that `signo` ended after a build of status `last`:
// that build's; the wasm module's runner ends it at once, with 128 + signo.
int status_after_signal(int signo, int last);
// The tool's command for sh, each word quoted; its arguments follow it.
std::string tool_for_shell();
Outcome run_tool(const std::vector<std::string> &args, const std::string &cwd);
// In a forked child: becomes the tool; returns only if that failed.
void exec_tool(const std::vector<std::string> &args);

// A program started in the background, in `cwd`, with no standard input and
// its standard output and error going to files; killed at the end if still
// running.
struct Background {
    pid_t pid = -1;
    int status = -1; // once it has exited: exit status, or 128 + signal
    std::string out_path;
    std::string err_path;
    Background(const std::string &exe, const std::vector<std::string> &argv,
               const std::string &cwd);
    Background(const Command &command, const std::string &cwd)
        : Background(command.exe, command.argv, cwd) {}
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background();
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
    // Waits up to `ms` milliseconds for the exit: true once it has exited.
    bool wait_exit(int ms);
    // How many descriptors it has open now.
    std::size_t open_fds() const;
};

// How often `what` occurs in `text`.
std::size_t count(const std::string &text, const std::string &what);

// The builds a watch has finished so far: its summary lines.
std::size_t builds(const Background &b);

// Makes every directory on the way to the file, then the file.
void put(const std::string &path, const std::string &bytes);

// Polls `done` every 5 ms for up to `ms` milliseconds; true once it held.
bool wait_until(const std::function<bool()> &done, int ms);

// How many CPUs this process may run on.
std::size_t cpus_allowed();

// Runs `fn` with this process (and what it starts) on the first allowed CPU;
// false, with `fn` not run, where the affinity cannot be set or restored.
bool on_one_cpu(const std::function<void()> &fn);

// The tool with `args` run as nobody where this process is root, whom
// permissions do not stop, so that a directory can be made unreadable to it;
// as tool_command gives it otherwise. Its `exe` is empty where root has no
// setpriv to do that with. As nobody it runs a copy of the binary put in
// `dir`, and `dir`, like whatever the tool must read or write, needs to be
// open to others.
Command unprivileged(const std::vector<std::string> &args, const std::string &dir);

// Whether strace is here and may attach (ptrace is permitted).
bool strace_can_attach();

// Runs the tool with `args` under strace with one injection (such as
// "write:error=ENOSPC"), traced only on `path` unless it is empty.
Outcome run_tool_under_strace(const std::string &inject, const std::string &path,
                              const std::vector<std::string> &args, const std::string &cwd);

} // namespace testing_support
