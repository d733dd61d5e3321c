#include "watch.hpp"

#include "fd_io.hpp"
#include "message.hpp"
#include "platform.hpp"
#include "replace_file.hpp"
#include "watch_events.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace {

// IN_MODIFY too: a truncation, or a writer that keeps the file open, raises
// no close after writing.
constexpr std::uint32_t name_events =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t self_events = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t gone_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// What a directory of the tree, the source directory among them, is watched for.
constexpr std::uint32_t tree_events = name_events | self_events | IN_ONLYDIR | IN_EXCL_UNLINK;

// A directory that is watched, and why.
struct WatchedDir {
    bool tree = false; // a directory below the source directory that the last build walked
    std::string path;  // for the source directory's tree: its path below it
    dev_t dev = 0;     // and its identity, to know our own files in it
    ino_t ino = 0;
    // The names in it of the last build's inputs (the sources' own maps),
    // and their paths as the build sought them.
    std::vector<std::string> inputs;
    std::vector<std::string> input_paths;
};

// A file a build writes, by the directory it lies in and its name there.
struct OwnFile {
    dev_t dev;
    ino_t ino;
    std::string name;
};

// What the walk tells of each directory of the tree, from its threads:
// watched as it is told, before the build reads it.
struct SeenDir {
    int wd;
    std::string path;
    dev_t dev;
    ino_t ino;
};
struct Seen {
    ThreadMutex m;
    std::vector<SeenDir> dirs;
    int err = 0; // the first directory that could not be watched, and why
    std::string err_dir;
};

struct Watch {
    const Plan &plan;
    WatchEvents &events;
    int top = -1; // the source directory's watch; -1 while it is missing
    dev_t dev = 0;
    ino_t ino = 0;
    std::unordered_map<int, WatchedDir> dirs; // by watch descriptor
    std::vector<OwnFile> own;
    std::string map_suffix; // EXT.map: names a compiler writes beside a source
    // While the source directory is missing: the nearest directory above it
    // that exists, watched for its return.
    int parent = -1;
    Seen seen;
    BuildRecord last; // the last build's
    Rebuild again;    // what changed since, and what the last build left
    Watch(const Plan &s, WatchEvents &ev)
        : plan(s), events(ev), map_suffix(s.selection.extension + ".map") {}
};

enum class Wait { change, stop, gone };

// inotify's own limits come back as a full disk or too many open files:
// the message names the setting to raise instead.
void report_unwatchable(const char *dir, int err) {
    if (err == ENOSPC) {
        report_cause("cannot watch directory", dir,
                     "the inotify watch limit was reached (sysctl fs.inotify.max_user_watches)");
    } else if (err == EMFILE) {
        report_cause("cannot watch directory", dir,
                     "the inotify instance limit was reached (sysctl "
                     "fs.inotify.max_user_instances), or the descriptor limit");
    } else {
        report_error("cannot watch directory", dir, err);
    }
}

// The directory's identity, when it can still be opened and listed.
int stat_dir(const char *dir, struct stat &st) {
    const Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        return -1;
    }
    return 0;
}

// A directory that is not there, as against one that cannot be read.
bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

std::string parent_of(const std::string &path) {
    const std::size_t slash = last_separator(path);
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Which directories our own files lie in, and their names there: only known
// once the first build has made their directories.
void find_own(Watch &w) {
    w.own.clear();
    for (const std::string &path : w.plan.own) {
        struct stat st {};
        if (stat_dir(parent_of(path).c_str(), st) == 0) {
            w.own.push_back({st.st_dev, st.st_ino, path.substr(last_separator(path) + 1)});
        }
    }
}

bool has(const std::vector<std::string> &names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Each path once: a writer that keeps a file open raises an event for each
// of its writes, and the next build looks each path up in the listing.
void add_once(std::vector<std::string> &paths, std::string path) {
    if (!has(paths, path)) {
        paths.push_back(std::move(path));
    }
}

void add_all_once(std::vector<std::string> &paths, const std::vector<std::string> &more) {
    for (const std::string &path : more) {
        add_once(paths, path);
    }
}

// Stops watching the directories that nothing needs any more.
void drop_unneeded(Watch &w) {
    for (auto at = w.dirs.begin(); at != w.dirs.end();) {
        if (at->first == w.top || at->second.tree || !at->second.inputs.empty()) {
            ++at;
            continue;
        }
        watch_events_remove(w.events, at->first); // may be gone already
        at = w.dirs.erase(at);
    }
}

// The watch of the directory `dir`, which holds inputs: added to what a
// directory of the tree is watched for, if it is one. -1 where it cannot be
// watched.
int watch_input_dir(Watch &w, const std::string &dir) {
    struct stat st {};
    if (stat_dir(dir.c_str(), st) != 0) {
        return -1;
    }
    if (st.st_dev == w.dev && st.st_ino == w.ino) {
        return w.top;
    }
    // IN_ATTRIB: a map made unreadable can no longer be used.
    return watch_events_add(w.events, dir.c_str(),
                            name_events | IN_ATTRIB | IN_ONLYDIR | IN_MASK_ADD);
}

// Watches the directories of the last build's inputs, each once, and knows
// the inputs by name there. A directory that cannot be watched only loses
// that: the sources are still watched.
void watch_inputs(Watch &w) {
    for (auto &[wd, dir] : w.dirs) {
        dir.inputs.clear();
        dir.input_paths.clear();
    }
    // Most maps lie beside their sources, many to a directory: each is
    // looked at once.
    std::unordered_map<std::string, int> wd_of;
    for (const std::string &path : w.last.maps_sought) {
        const std::string dir = parent_of(path);
        std::string name = path.substr(last_separator(path) + 1);
        const auto [at, added] = wd_of.try_emplace(dir, -1);
        if (added) {
            at->second = watch_input_dir(w, dir);
        }
        const int wd = at->second;
        if (wd >= 0) {
            w.dirs[wd].inputs.push_back(std::move(name));
            w.dirs[wd].input_paths.push_back(path);
        }
    }
    // Added before the old ones go, so that no change falls between.
    drop_unneeded(w);
}

// Watches a directory of the tree as the walk comes to it, from the walk's
// threads: a change after this is seen, and the build reads what came
// before. The source directory is watched already.
void watch_tree_dir(Watch &w, std::string_view path, const struct stat &st) {
    if (path.empty()) {
        return;
    }
    const std::string dir = w.plan.source_dir + std::string(path);
    const int wd = watch_events_add(w.events, dir.c_str(), tree_events);
    const int err = errno;
    // cppcheck-suppress unreadVariable ; held for its scope
    const ThreadLock lock(w.seen.m);
    if (wd >= 0) {
        w.seen.dirs.push_back({wd, std::string(path), st.st_dev, st.st_ino});
    } else if (w.seen.err == 0) {
        w.seen.err = err;
        w.seen.err_dir = dir;
    }
}

// After a build: the directories of the tree it walked are the ones
// watched, those it no longer walked are dropped. False, with its message,
// when one could not be watched.
bool take_seen(Watch &w) {
    if (w.seen.err != 0) {
        report_unwatchable(w.seen.err_dir.c_str(), w.seen.err);
        return false;
    }
    // A build that took the last listing walked nothing: the tree is as it was.
    for (auto &[wd, dir] : w.dirs) {
        dir.tree = dir.tree && !w.last.walked;
    }
    for (SeenDir &s : w.seen.dirs) {
        if (s.wd == w.top) {
            continue;
        }
        WatchedDir &dir = w.dirs[s.wd]; // its inputs, if it has any, stay
        dir.tree = true;
        dir.path = std::move(s.path);
        dir.dev = s.dev;
        dir.ino = s.ino;
    }
    w.seen.dirs.clear();
    drop_unneeded(w);
    return true;
}

// A name of our own in the directory (`dev`, `ino`), or the temporary name
// one of them is written under.
bool is_own(const Watch &w, dev_t dev, ino_t ino, std::string_view name) {
    return std::any_of(w.own.begin(), w.own.end(), [&](const OwnFile &own) {
        return own.dev == dev && own.ino == ino &&
               (name == own.name || replace_is_temp_name(own.name, name));
    });
}

// (Re)attaches the watch to whatever directory the path names now; 0, or -1
// after its message.
int attach(Watch &w) {
    struct stat st {};
    if (stat_dir(w.plan.source_dir, st) != 0) {
        report_error("cannot read directory", w.plan.source_dir, errno);
        return -1;
    }
    const int wd = watch_events_add(w.events, w.plan.source_dir, tree_events);
    if (wd < 0) {
        report_unwatchable(w.plan.source_dir, errno);
        return -1;
    }
    if (w.top != wd) {
        w.again.changes.full = true; // another directory: nothing of the last build holds
        // The inputs known by name in the source directory stay its own.
        WatchedDir old;
        if (const auto at = w.dirs.find(w.top); at != w.dirs.end()) {
            old = std::move(at->second);
            at->second = {};
        }
        WatchedDir &now = w.dirs[wd];
        now.inputs.insert(now.inputs.end(), old.inputs.begin(), old.inputs.end());
        now.input_paths.insert(now.input_paths.end(), old.input_paths.begin(),
                               old.input_paths.end());
        now.tree = false;
        w.top = wd;
        drop_unneeded(w);
    }
    w.dirs[wd].dev = w.dev = st.st_dev;
    w.dirs[wd].ino = w.ino = st.st_ino;
    return 0;
}

// Watches the nearest directory above the missing source directory that
// exists, for the source directory's return. 0, or -1 after its message.
int watch_parent(Watch &w) {
    std::string dir(w.plan.source_dir);
    while (dir.size() > 1 && is_separator(dir.back())) {
        dir.pop_back();
    }
    struct stat st {};
    do {
        dir = parent_of(dir);
    } while (stat_dir(dir.c_str(), st) != 0 && dir != "/" && dir != ".");
    const int wd =
        watch_events_add(w.events, dir.c_str(),
                         IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) {
        report_unwatchable(dir.c_str(), errno);
        return -1;
    }
    if (w.parent >= 0 && w.parent != wd) {
        watch_events_remove(w.events, w.parent);
    }
    w.parent = wd;
    return 0;
}

int ms_until(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms =
        (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

timespec settle_deadline() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += static_cast<long>(watch_settle_ms) * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

struct Events {
    bool change = false;
    bool doubt = false;              // a change that only a full build is sure to take in
    std::vector<std::string> dirs;   // where a name of the tree came, went or was renamed
    std::vector<std::string> edited; // files written, by their path below the directory
    std::vector<std::string> maps;   // inputs written, by their paths
    bool delay = false;  // a map beside a source changed: whatever is pending waits for it
    bool self = false;   // the directory itself was changed, moved or removed
    bool parent = false; // something came into the missing directory's parent
};

// While the source directory is missing, after a change in the directory
// above it: false, with its message, when it came back unreadable or the
// watch cannot follow it; otherwise the watch follows it, or moves to the
// nearest directory above it that now exists. Once back, a build is due
// when its writes have settled.
bool follow_return(Watch &w, bool &changed, timespec &deadline) {
    for (int round = 0;; ++round) {
        struct stat st {};
        if (stat_dir(w.plan.source_dir, st) == 0) {
            if (w.parent >= 0) {
                watch_events_remove(w.events, w.parent);
                w.parent = -1;
            }
            if (attach(w) != 0) {
                return false;
            }
            changed = true;
            deadline = settle_deadline();
            return true;
        }
        const int err = errno;
        if (!missing(err)) {
            report_error("cannot read directory", w.plan.source_dir, err);
            return false;
        }
        // Looked at once more after the watch is in place: it may have come
        // back before that.
        if (round > 0) {
            return true;
        }
        if (watch_parent(w) != 0) {
            return false;
        }
    }
}

// The source directory is gone: no build until it is back.
bool start_waiting(Watch &w, bool &changed, timespec &deadline) {
    (void)std::fprintf(stderr, "[mervolt] waiting for %s to come back\n", w.plan.source_dir);
    w.top = -1; // its watch went with it
    w.again.changes.full = true;
    for (auto &[wd, dir] : w.dirs) {
        dir.tree = false;
    }
    drop_unneeded(w);
    changed = false;
    return follow_return(w, changed, deadline);
}

// After an event on the directory itself: still there and readable (as the
// same directory or a new one at its path), missing (then watched for), or
// unreadable with its message (false).
bool still_there(Watch &w, bool &changed, timespec &deadline) {
    struct stat st {};
    if (stat_dir(w.plan.source_dir, st) != 0) {
        const int err = errno;
        if (missing(err)) {
            return start_waiting(w, changed, deadline);
        }
        report_error("cannot read directory", w.plan.source_dir, err);
        return false;
    }
    return (st.st_dev == w.dev && st.st_ino == w.ino) || attach(w) == 0;
}

// Whether the entry an event in a directory of the tree names is a
// directory: where the source cannot tell, one that is gone was a
// directory if the watch watched it as one.
bool is_dir(const Watch &w, const WatchedDir &dir, const WatchEvent &ev) {
    if (!ev.kind_unknown) {
        return (ev.mask & IN_ISDIR) != 0;
    }
    std::string path = dir.path;
    path.append(ev.name);
    path.push_back('/');
    return std::any_of(w.dirs.begin(), w.dirs.end(),
                       [&path](const auto &d) { return d.second.tree && d.second.path == path; });
}

// A change to one of the last build's inputs, named `name` in `dir`: its
// sources are read again. False where it names none.
bool take_input(const WatchedDir &dir, std::string_view name, Events &out) {
    const auto at = std::find(dir.inputs.begin(), dir.inputs.end(), name);
    if (at == dir.inputs.end()) {
        return false;
    }
    out.change = true;
    add_once(out.maps, dir.input_paths[static_cast<std::size_t>(at - dir.inputs.begin())]);
    return true;
}

// What a change to an input, or a directory walked, asks of the next build:
// a name that came or went lists the tree again; a file written (or being
// written, come in, perhaps over another, or whose mode changed) is read
// again.
void take_name(const WatchedDir &dir, const WatchEvent &ev, Selected s, Events &out) {
    constexpr std::uint32_t moves = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (s == Selected::walked || (ev.mask & moves) != 0) {
        add_once(out.dirs, dir.path);
    }
    constexpr std::uint32_t writes =
        IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
    if (s == Selected::input && (ev.mask & writes) != 0) {
        add_once(out.edited, dir.path + std::string(ev.name));
    }
}

// An event in a directory of the tree, for the entry `name` in it.
void take_tree_event(const Watch &w, const WatchedDir &dir, const WatchEvent &ev, Events &out) {
    const std::string_view name = ev.name;
    if (is_own(w, dir.dev, dir.ino, name)) {
        return;
    }
    if (take_input(dir, name, out)) {
        return;
    }
    // Our own files are known by name above, the depfile among them, so no
    // identity is needed for the never-inputs.
    const Entry e{dir.path, name, is_dir(w, dir, ev), 0, 0};
    SelectScratch scratch; // no hits counted: only the first build names a pattern
    const Selected s = select_entry(w.plan.selection, {}, e, scratch);
    if (s == Selected::input || s == Selected::walked) {
        out.change = true;
        take_name(dir, ev, s, out);
    } else if (s == Selected::no && name.size() > w.map_suffix.size() &&
               name.substr(name.size() - w.map_suffix.size()) == w.map_suffix &&
               !entry_excluded(w.plan.selection, e, scratch)) {
        out.delay = true; // an excluded name counts for nothing
    }
}

// An entry's mode changed. Below the source directory it counts as a
// change to that entry does, so that the bundle, which each build gives its
// old mode, does not; in the source directory it starts no build, but the
// next one reads the file again, as a fresh run would.
void take_mode_change(const Watch &w, const WatchedDir &dir, const WatchEvent &ev, Events &out) {
    if (dir.tree) {
        take_tree_event(w, dir, ev, out);
        return;
    }
    Events mode;
    take_tree_event(w, dir, ev, mode);
    add_all_once(out.edited, mode.edited);
    // A source's own map that can no longer be read changes its part too.
    add_all_once(out.maps, mode.maps);
}

// An event of the watched directory `at`.
void take_dir_event(Watch &w, std::unordered_map<int, WatchedDir>::iterator at,
                    const WatchEvent &ev, Events &out) {
    const WatchedDir &dir = at->second;
    if (ev.wd == w.top &&
        ((ev.mask & gone_events) != 0 || (ev.name.empty() && (ev.mask & IN_ATTRIB) != 0))) {
        out.self = true;
        out.change = true;
        out.doubt = true;
        return;
    }
    if (ev.wd != w.top && (ev.mask & IN_IGNORED) != 0) {
        w.dirs.erase(at); // removed, or no longer watched: its descriptor is free
        return;
    }
    if ((ev.wd == w.top || dir.tree) && !ev.name.empty() && (ev.mask & IN_ATTRIB) != 0) {
        take_mode_change(w, dir, ev, out);
        return;
    }
    if (ev.name.empty() || (ev.mask & (name_events | IN_ATTRIB)) == 0) {
        // A directory of the tree whose mode changed may read otherwise.
        const bool attrib = dir.tree && (ev.mask & IN_ATTRIB) != 0;
        out.change = out.change || attrib;
        out.doubt = out.doubt || attrib;
        return;
    }
    if (ev.wd == w.top || dir.tree) {
        take_tree_event(w, dir, ev, out);
    } else {
        (void)take_input(dir, ev.name, out); // an input's directory
    }
}

void take_event(Watch &w, const WatchEvent &ev, Events &out) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        out.change = true; // some were lost: assume one mattered
        out.doubt = true;
        return;
    }
    if (w.parent >= 0) {
        out.parent = out.parent || ev.wd == w.parent; // nothing else counts until it is back
        return;
    }
    const auto at = w.dirs.find(ev.wd);
    if (at == w.dirs.end()) {
        return; // one watched before
    }
    take_dir_event(w, at, ev, out);
}

// Handles what is queued on the watch: true to go on waiting, false when the
// directory cannot be read (its message given) or the watch cannot be read.
bool take_queued(Watch &w, bool &changed, timespec &deadline) {
    Events ev;
    if (watch_events_read(w.events, [&w, &ev](const WatchEvent &e) { take_event(w, e, ev); }) !=
        0) {
        report_error("cannot watch directory", w.plan.source_dir, errno);
        return false;
    }
    // What the next build is told. A source's map beside it is read again
    // only by a full build.
    Changes &next = w.again.changes;
    next.full = next.full || ev.doubt || ev.self || w.parent >= 0;
    add_all_once(next.dirs, ev.dirs);
    add_all_once(next.edited, ev.edited);
    add_all_once(next.maps, ev.maps);
    if (w.parent >= 0) {
        return !ev.parent || follow_return(w, changed, deadline);
    }
    if (ev.self && !still_there(w, changed, deadline)) {
        return false;
    }
    if (w.parent >= 0) {
        return true; // gone: nothing else counts until it is back
    }
    // A compiler writes a file and then its map: a build waits for both.
    if (ev.change || (ev.delay && changed)) {
        changed = true;
        deadline = settle_deadline(); // settled once quiet for a while
    }
    return true;
}

// Waits for a change that has settled, a signal, or the directory's end.
Wait wait_change(Watch &w) {
    bool changed = false;
    timespec deadline{};
    for (;;) {
        Woken why = Woken::events;
        if (watch_events_wait(w.events, changed ? ms_until(deadline) : -1, why) != 0) {
            report_error("cannot watch directory", w.plan.source_dir, errno);
            return Wait::gone;
        }
        if (why == Woken::stop) {
            return Wait::stop;
        }
        if (why == Woken::timeout) {
            return Wait::change;
        }
        if (!take_queued(w, changed, deadline)) {
            return Wait::gone;
        }
    }
}

double seconds_since(const timespec &start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

int build_once(Watch &w, const WatchBuild &build) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const DirSeen seen = [&w](std::string_view path, const struct stat &st) {
        watch_tree_dir(w, path, st);
    };
    const int status = build(w.last, seen, w.again);
    // What comes in from now on is for the next build; after a failure, it
    // reads everything.
    w.again.changes = Changes{};
    w.again.changes.full = status != 0;
    const std::size_t files = w.last.files;
    const double ms = seconds_since(start) * 1000.0;
    // A build may have made the directories our own files lie in. The maps
    // it looked for are watched before its line goes out, so that a change
    // after the line is never missed.
    find_own(w);
    watch_inputs(w);
    std::string again;
    if (w.last.read_again != SIZE_MAX) {
        again = " (" + std::to_string(w.last.read_again) + " read again)";
    }
    (void)std::fprintf(stderr, "[mervolt] bundled %zu file%s%s into %s in %.1f ms%s\n", files,
                       files == 1 ? "" : "s", again.c_str(), w.plan.bundle, ms,
                       status == 0 ? "" : ", with errors");
    w.again.retired.clear();
    return status;
}

} // namespace

int watch_run(const Plan &plan, const WatchBuild &build) {
    bool unwatchable = false;
    const WatchEventsPtr events = watch_events_open(unwatchable);
    if (!events) {
        if (unwatchable) {
            report_unwatchable(plan.source_dir, errno);
        } else {
            report_error("cannot watch directory", plan.source_dir, errno);
        }
        return 1;
    }
    Watch w(plan, *events);
    if (attach(w) != 0) {
        return 1;
    }
    for (;;) {
        const int status = build_once(w, build);
        if (!take_seen(w)) {
            return 1;
        }
        const Wait why = wait_change(w);
        if (why != Wait::change) {
            return why == Wait::stop ? status : 1;
        }
    }
}
