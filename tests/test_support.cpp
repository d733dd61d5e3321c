#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Callback for nftw. std::remove unlinks a file and removes an empty directory, so a directory
// must come after its contents; a nonzero result ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return std::remove(path);
}

std::string read_fd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// mkstemp fills in the X's in place and creates the file. It stays on disk, empty, for callers to
// reopen by path, and they must unlink it.
std::string temp_file_path(const char *tag) {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mervolt-" + tag + "-XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
    }
    close(fd);
    return tmpl;
}

// Reads both pipes as data arrives, so neither can fill up and stall the child.
void drain(int fd_a, std::string &a, int fd_b, std::string &b) {
    pollfd fds[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
    std::string *sinks[2] = {&a, &b};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed write end may show only POLLHUP, and the
            // read that returns 0 is what retires the pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop
                // while the other is still open.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Splits on runs of whitespace and knows no quoting: `a "b c"` gives three words. An empty or
// blank line gives none, which callers take as "no prefix".
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// The pointers borrow from `argv`, which must stay alive and unchanged until the exec. The closing
// nullptr is how exec finds the end.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

// Runs the tool under `prefix`, through env so that a bare name is found.
Command under(const std::vector<std::string> &prefix, const std::vector<std::string> &tool_argv) {
    // With prefix {valgrind, -q} and tool {/b/tool, x} the argv is env valgrind -q /b/tool x.
    Command c{"/usr/bin/env", {"env"}};
    c.argv.insert(c.argv.end(), prefix.begin(), prefix.end());
    c.argv.insert(c.argv.end(), tool_argv.begin(), tool_argv.end());
    return c;
}

// Fixed at compile time. tool_for_shell compares a command's exe with it to tell a direct start
// from one through env.
const std::string tool = MERVOLT_BIN;

// The binary at `binary` with `args`, started as tool_command says.
Command command_for(const std::string &binary, const std::vector<std::string> &args) {
    // The replacement is the tool itself, so `binary` is dropped and only the arguments follow.
    if (tool_replaced() != nullptr) {
        return under(words(tool_replaced()), args);
    }
    std::vector<std::string> tool_argv{binary};
    tool_argv.insert(tool_argv.end(), args.begin(), args.end());
    const char *wrapper = std::getenv("MERVOLT_WRAPPER");
    // A wrapper that is set but empty still overrides the emulator: it yields no words, and the
    // binary is started directly.
    const std::vector<std::string> prefix = words(wrapper != nullptr ? wrapper : MERVOLT_EMULATOR);
    if (prefix.empty()) {
        return {binary, tool_argv};
    }
    return under(prefix, tool_argv);
}

} // namespace

Command tool_command(const std::vector<std::string> &args) { return command_for(tool, args); }

Command tool_command_as(const std::string &argv0, const std::vector<std::string> &args) {
    // Run directly, the name is free to differ from the file: exe stays the binary and argv[0] is
    // `argv0`.
    if (!tool_emulated()) {
        Command c{tool, {argv0}};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        return c;
    }
    // An emulator sits between exec and the tool, so the name goes to it as the value of its -0
    // option, ahead of the binary.
    std::vector<std::string> tool_argv{"-0", argv0, tool};
    tool_argv.insert(tool_argv.end(), args.begin(), args.end());
    return under(words(MERVOLT_EMULATOR), tool_argv);
}

bool tool_emulated() { return !words(MERVOLT_EMULATOR).empty(); }

std::string tool_name() { return tool_replaced() != nullptr ? "mervolt" : tool; }

// With a replaced tool, SIGTERM (15) gives 143 whatever `last` is; otherwise `last` comes back
// unchanged.
int status_after_signal(int signo, int last) {
    return tool_replaced() != nullptr ? 128 + signo : last;
}

std::string tool_for_shell() {
    Command c = tool_command({});
    if (c.exe != tool) {
        c.argv.erase(c.argv.begin()); // env: sh finds the name itself
    }
    std::string line;
    for (const std::string &w : c.argv) {
        // Single quotes keep spaces and shell characters literal, so no word may itself contain a
        // single quote.
        line += (line.empty() ? "'" : " '") + w + "'";
    }
    return line;
}

Outcome run_tool(const std::vector<std::string> &args, const std::string &cwd) {
    const Command c = tool_command(args);
    return run_program(c.exe, c.argv, cwd);
}

// The child keeps its current directory, descriptors and environment. `c` has to outlive the execv
// call, as argv points into its strings.
void exec_tool(const std::vector<std::string> &args) {
    const Command c = tool_command(args);
    std::vector<char *> argv = c_argv(c.argv);
    execv(c.exe.c_str(), argv.data());
}

TempDir::TempDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mervolt-test-XXXXXX";
    // mkdtemp makes the directory with mode 0700, so a test that runs the tool as another user
    // must open it first. On a throw the destructor does not run, and no removal is tried.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    path = tmpl;
}

// FTW_DEPTH visits contents before their directory, which could not be removed otherwise. FTW_PHYS
// keeps links from being followed, so a link is deleted and its target left alone. 64 caps the
// descriptors the walk holds open.
TempDir::~TempDir() { nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS); }

void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw std::runtime_error("fopen " + path + ": " + std::strerror(errno));
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write, and fclose is checked because buffered bytes
    // may fail only when flushed, as on a full disk.
    if (std::fclose(f) != 0 || !ok) {
        throw std::runtime_error("write " + path);
    }
}

std::string read_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    }
    std::string out = read_fd(fd);
    close(fd);
    return out;
}

// lstat looks at the link itself, so a dangling link exists.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A link to a directory is not a directory here, which keeps recursive walks built on this from
// following links.
bool is_dir(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        throw std::runtime_error("lstat " + path + ": " + std::strerror(errno));
    }
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644.
    return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        throw std::runtime_error("opendir " + path + ": " + std::strerror(errno));
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    // readdir promises no order; comparing by bytes makes the result the same in every locale.
    std::sort(names.begin(), names.end());
    return names;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // As 7 is odd, each block of 256 bytes holds every value once. The i / 256 term shifts
        // successive blocks: with seed 0, byte 0 is 0, byte 1 is 7 and byte 256 is 1, so swapped
        // or repeated blocks show up.
        s[i] = static_cast<char>((i * 7 + seed + i / 256) & 0xff);
    }
    return s;
}

Captured capture(const std::function<int()> &fn) {
    const std::string out_path = temp_file_path("out");
    const std::string err_path = temp_file_path("err");
    // Text buffered before the switch would otherwise land in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close(out_fd);
    close(err_fd);
    const int result = fn();
    // Must come before the descriptors are restored, or what `fn` left in the stdio buffers would
    // go to the real output.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    Captured c{read_file(out_path), read_file(err_path), result};
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return c;
}

Outcome run_program(const std::string &exe, const std::vector<std::string> &argv,
                    const std::string &cwd) {
    int out_pipe[2];
    int err_pipe[2];
    // dup2 copies lose the close-on-exec flag, so the program keeps the write ends only as its
    // descriptors 1 and 2, and the pipe ends made here vanish at exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2");
    }
    std::vector<char *> args = c_argv(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // Comes before execve, so a relative `exe` is looked up from `cwd`. Status 126 means the
        // directory could not be entered, 127 that the program could not be started.
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        execve(exe.c_str(), args.data(), environ);
        // _exit skips exit handlers and stdio flushing, which would repeat the parent's buffered
        // output.
        _exit(127);
    }
    // While the parent held a write end, drain would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome r{"", "", -1};
    // Drained before waiting: a child blocked on a full pipe would never exit.
    drain(out_pipe[0], r.out, err_pipe[0], r.err);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Background::Background(const std::string &exe, const std::vector<std::string> &argv,
                       const std::string &cwd)
    : out_path(temp_file_path("bg-out")), err_path(temp_file_path("bg-err")) {
    std::vector<char *> args = c_argv(argv);
    pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        // A group of its own, so that what it starts (a tool under strace)
        // goes with it.
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_APPEND);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_APPEND);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        close(null_fd);
        close(out_fd);
        close(err_fd);
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        execve(exe.c_str(), args.data(), environ);
        _exit(127);
    }
}

Background::~Background() {
    if (!wait_exit(0)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // A tracer killed lets its tracee go on: the group goes too.
    kill(-pid, SIGKILL);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::size_t builds(const Background &b) { return count(b.err(), "[mervolt] bundled "); }

void put(const std::string &path, const std::string &bytes) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    write_file(path, bytes);
}

bool Background::wait_exit(int ms) {
    // A child can be reaped once only, so the stored status answers later calls; another waitpid
    // would fail and look like a child still running.
    if (status >= 0) {
        return true;
    }
    return wait_until(
        [this] {
            int st = 0;
            // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been
            // reaped.
            if (waitpid(pid, &st, WNOHANG) != pid) {
                return false;
            }
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        ms);
}

std::size_t Background::open_fds() const {
    // Listed from this process, so the descriptor used for the listing is not in the count.
    return list_dir("/proc/" + std::to_string(pid) + "/fd").size();
}

bool wait_until(const std::function<bool()> &done, int ms) {
    // Counts only the sleeps, not the time spent in `done`, which is called at least once even for
    // 0 ms. For 12 ms it is called at 0, 5, 10 and 15.
    for (int waited = 0;; waited += 5) {
        if (done()) {
            return true;
        }
        if (waited >= ms) {
            return false;
        }
        usleep(5000);
    }
}

std::size_t cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the affinity mask, not the CPUs present: a mask of CPUs 2 and 5 gives 2.
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set))
                                                       : 1;
}

bool on_one_cpu(const std::function<void()> &fn) {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) {
        return false;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    // Keeps the lowest CPU of the mask: from 2 and 5 it takes 2. An arbitrary number such as 0
    // might not be allowed here.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    }
    // Pid 0 is the calling thread; threads and children it creates from now on inherit the mask,
    // so the tool started by `fn` is confined too.
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        return false;
    }
    fn();
    return sched_setaffinity(0, sizeof all, &all) == 0;
}

Command unprivileged(const std::vector<std::string> &args, const std::string &dir) {
    if (geteuid() != 0) {
        return tool_command(args);
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        return {};
    }
    // Nobody may have no way into the build tree (a clone in a directory
    // closed to others), so it runs a copy of the binary.
    const std::string copy = dir + "/mervolt";
    write_file(copy, read_file(tool));
    // write_file creates a file without execute permission, and the other user needs both read and
    // execute.
    if (chmod(copy.c_str(), 0755) != 0) {
        throw std::runtime_error("chmod " + copy + ": " + std::strerror(errno));
    }
    const Command as_root = command_for(copy, args);
    // Nobody's leak checker could not stop the process's threads.
    Command c{"/usr/bin/setpriv",
              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
               "ASAN_OPTIONS=detect_leaks=0", as_root.exe}};
    // env takes as_root.exe as the program to run, so its argv[0] is skipped; kept, it would
    // arrive as a first argument.
    c.argv.insert(c.argv.end(), as_root.argv.begin() + 1, as_root.argv.end());
    return c;
}

bool strace_can_attach() {
    if (access("/usr/bin/strace", X_OK) != 0) {
        return false;
    }
    TempDir t;
    // Tracing a trivial program tests the permission itself: strace passes on the 0 of `true` only
    // if it could attach.
    const Outcome r =
        run_program("/usr/bin/strace", {"strace", "-qq", "-f", "-o", "/dev/null", "true"}, t.path);
    return r.status == 0;
}

Outcome run_tool_under_strace(const std::string &inject, const std::string &path,
                              const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<std::string> argv{
        "env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-f", "-o", "/dev/null"};
    if (!path.empty()) {
        argv.insert(argv.end(), {"-P", path});
    }
    // strace's own options have to end before the tool's words, since its first non-option word is
    // the program to trace.
    argv.insert(argv.end(), {"-e", "inject=" + inject});
    const Command tool = tool_command(args);
    // The whole argv goes in, argv[0] included: it is the binary's path for a direct start, or
    // "env", which is found on the PATH and starts the prefix.
    argv.insert(argv.end(), tool.argv.begin(), tool.argv.end());
    return run_program("/usr/bin/env", argv, cwd);
}

const char *tool_replaced() { return std::getenv("MERVOLT_COMMAND"); }

} // namespace testing_support
