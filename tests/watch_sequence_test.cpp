// Generated change sequences under --watch. From a seed: a random tree, a
// random option set, then random changes of every kind a tree meets (edits
// through every system call that writes, editors' saves, names and
// directories coming and going, modes, links, the last bundle written by
// another). After each change has settled, the watch's bundle, map and
// depfile must be the very bytes a fresh run of the same command writes over
// the same tree, and its build must print what that run prints.
//
// The fresh run goes over a second tree that every change is made to as
// well, the same relative paths in another directory: both commands run in
// their own tree with relative paths, so the outputs' bytes (the bundle's
// path in the depfile and the map's "file", a bundle inside the tree that
// the listing meets) cannot tell the trees apart, while the watch never sees
// the fresh run's writes and the fresh run never meets the watch's files.
//
//   MERVOLT_SEQUENCE_SEED=N    run seed N alone (with MERVOLT_SEQUENCES, the first of them)
//   MERVOLT_SEQUENCES=N        how many seeds (default 6, 60 when CI is set)
//   MERVOLT_SEQUENCE_STEPS=N   changes per seed (default 12, 25 when CI is set)
//   MERVOLT_SEQUENCE_JOBS=N    seeds run at once (default 4)
#include "test_support.hpp"
#include "watch.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// Generous, for a loaded machine under sanitizers: only a build that never
// comes waits this long.
constexpr int patience_ms = 10000;
// After a change that needs no build: long enough for one that it starts
// anyway to show, so that a fault is charged to the change that caused it.
// A build later than this is still compared, at the next change.
constexpr int quiet_ms = 3 * watch_settle_ms + 50;

constexpr const char *summary = "[mervolt] bundled ";

unsigned env_number(const char *name, unsigned fallback) {
    const char *v = std::getenv(name);
    return v == nullptr || *v == '\0' ? fallback
                                      : static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

bool in_ci() {
    const char *v = std::getenv("CI");
    return v != nullptr && *v != '\0';
}

// The generator's draws: only the engine's own output, whose sequence the
// standard fixes, so that a seed means the same changes everywhere.
struct Rng {
    std::mt19937 gen;
    std::size_t below(std::size_t n) { return n == 0 ? 0 : gen() % n; }
    bool chance(unsigned percent) { return gen() % 100 < percent; }
    std::string pick(const std::vector<std::string> &v) { return v[below(v.size())]; }
};

// ---- what the generator produces ----

struct Options {
    bool recursive = false;
    bool maps = false;
    std::string bundle; // below the tree's root
    std::string depfile;
    std::vector<std::string> patterns; // --exclude, --first, --last with theirs
};

std::vector<std::string> command_args(const Options &o, bool watch) {
    std::vector<std::string> a{"--quiet"};
    if (watch) {
        a.emplace_back("--watch");
    }
    if (o.recursive) {
        a.emplace_back("--recursive");
    }
    if (o.maps) {
        a.emplace_back("--source-map");
    }
    if (!o.depfile.empty()) {
        a.insert(a.end(), {"--depfile", o.depfile});
    }
    a.insert(a.end(), o.patterns.begin(), o.patterns.end());
    a.insert(a.end(), {o.bundle, "src/", ".js"});
    return a;
}

// The files a run writes: the bundle, then the map and the depfile where asked for.
std::vector<std::string> own_files(const Options &o) {
    std::vector<std::string> out{o.bundle};
    if (o.maps) {
        out.push_back(o.bundle + ".map");
    }
    if (!o.depfile.empty()) {
        out.push_back(o.depfile);
    }
    return out;
}

Options make_options(Rng &r) {
    Options o;
    o.recursive = r.chance(60);
    o.maps = r.chance(50);
    std::vector<std::string> bundles{"out/bundle.js", "src/bundle.js"};
    if (o.recursive) {
        bundles.emplace_back("src/dist/bundle.js");
    }
    o.bundle = r.pick(bundles);
    const std::vector<std::string> depfiles{"", "out/bundle.d", "src/bundle.d", "src/deps.js"};
    o.depfile = r.pick(depfiles);
    if (r.chance(35)) {
        o.patterns.insert(o.patterns.end(),
                          {"--exclude", r.pick({"*.test.js", "vendor", "x*.js", "deep/"})});
    }
    if (r.chance(35)) {
        o.patterns.insert(o.patterns.end(),
                          {"--first", r.pick({"z*.js", "lib", "b*.js", "/a.js"})});
    }
    if (r.chance(25)) {
        o.patterns.insert(o.patterns.end(), {"--last", r.pick({"*.min.js", "deep", "m*.js"})});
    }
    return o;
}

enum class Kind {
    write,       // open with O_TRUNC, write, close: a new file or a rewrite
    append,      // O_APPEND
    overwrite,   // the same size: bytes written over at an offset; `mode` 1 puts the times back
    truncate,    // truncate(2) by name, no open
    mmap_write,  // through a MAP_SHARED mapping, msync, munmap, then close
    slow_write,  // two writes a fifth of the settling time apart, then close
    hold_write,  // written by a writer that keeps the file open
    hold_close,  // that writer closes it
    editor_save, // a temporary beside it, renamed over it
    remove,
    rename,   // to `to`, which may stand, lie in another directory or outside the tree
    make_dir, // `path`, the directories down to `to`'s, and the file `to`
    remove_dir,
    rename_dir,
    chmod,     // then `to`, where given, appended to
    symlink,   // `path` links to `to`, a name in its directory
    hard_link, // `path` is another name of `to`
    compile,   // `path` written, then its map `to`
    tamper,    // the output `to` written over in place by another, then `path` appended to
};

struct Step {
    Kind kind;
    std::string path;
    std::string to;
    std::string bytes;
    std::string bytes2; // the map of `compile`; what `tamper` appends
    off_t at = 0;
    unsigned mode = 0;
};

std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += std::string("\\") + c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string describe(const Step &s) {
    const std::string at = " at " + std::to_string(s.at);
    switch (s.kind) {
    case Kind::write:
        return "write " + s.path + " " + quoted(s.bytes);
    case Kind::append:
        return "append " + s.path + " " + quoted(s.bytes);
    case Kind::overwrite:
        return "overwrite " + s.path + at + " " + quoted(s.bytes) +
               (s.mode == 1 ? ", times put back" : "");
    case Kind::truncate:
        return "truncate " + s.path + " to " + std::to_string(s.at);
    case Kind::mmap_write:
        return "mmap-write " + s.path + at + " " + quoted(s.bytes);
    case Kind::slow_write:
        return "slow-write " + s.path + " " + quoted(s.bytes);
    case Kind::hold_write:
        return "held-write " + s.path + " " + quoted(s.bytes) + ", kept open";
    case Kind::hold_close:
        return "close the held " + s.path;
    case Kind::editor_save:
        return "editor-save " + s.path + " " + quoted(s.bytes);
    case Kind::remove:
        return "remove " + s.path;
    case Kind::rename:
        return "rename " + s.path + " -> " + s.to;
    case Kind::make_dir:
        return "mkdir " + s.path + (s.to.empty() ? "" : ", write " + s.to + " " + quoted(s.bytes));
    case Kind::remove_dir:
        return "rm -r " + s.path;
    case Kind::rename_dir:
        return "rename directory " + s.path + " -> " + s.to;
    case Kind::chmod: {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", s.mode);
        return "chmod " + std::string(mode) + " " + s.path +
               (s.to.empty() ? "" : "; append " + s.to + " " + quoted(s.bytes2));
    }
    case Kind::symlink:
        return "symlink " + s.path + " -> " + s.to;
    case Kind::hard_link:
        return "hard link " + s.path + " = " + s.to;
    case Kind::compile:
        return "compile " + s.path + " " + quoted(s.bytes) + ", then " + s.to + " " +
               quoted(s.bytes2);
    case Kind::tamper:
        return "tamper " + s.to + at + " " + quoted(s.bytes) +
               (s.mode == 1 ? ", times put back" : "") + "; append " + s.path + " " +
               quoted(s.bytes2);
    }
    return "?";
}

// ---- the tree, as the generator knows it ----

struct Model {
    std::vector<std::string> dirs;  // each ends in '/': "src/", "src/lib/", "away/"
    std::vector<std::string> files; // regular files and links
    std::string held;               // the file a writer holds open
};

bool has(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

void drop(std::vector<std::string> &v, const std::string &s) {
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
}

void add(std::vector<std::string> &v, const std::string &s) {
    if (!has(v, s)) {
        v.push_back(s);
    }
}

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/') + 1); }

std::string stem_of(const std::string &path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string out;
    for (const char c : name.substr(0, name.find('.'))) {
        out += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return out.empty() || std::isdigit(static_cast<unsigned char>(out[0])) != 0 ? "f" + out : out;
}

// A name that is no directory of the tree (it may be a file's: a rename
// then replaces it).
std::string file_name(Rng &r, bool maps) {
    static const std::vector<std::string> stems{"a",  "b",  "c",    "d",    "m1", "m2",
                                                "x",  "x2", "z",    "zeta", "n1", "n2",
                                                "n3", "n4", "util", "index"};
    static const std::vector<std::string> exts{".js",      ".js",     ".js",  ".js", ".js",
                                               ".test.js", ".min.js", ".txt", ".css"};
    std::string name = r.pick(stems) + r.pick(exts);
    if (maps && r.chance(10)) {
        name += ".map";
    }
    return name;
}

std::string dir_name(Rng &r) {
    return r.pick({"lib", "deep", "pkg", "vendor", "z", "0pkg", "tools"});
}

// A few short lines, as small modules are; now and then no final newline.
std::string code(Rng &r, const std::string &tag) {
    std::string out;
    const std::size_t lines = 1 + r.below(4);
    for (std::size_t i = 0; i < lines; ++i) {
        out += tag + "(" + std::to_string(r.below(1000)) + ");\n";
    }
    if (r.chance(15)) {
        out.pop_back();
    }
    return out;
}

// A compiled file that names its map beside it, and that map: one segment
// per line, each line from the same line of its original, whose text the map
// holds.
std::pair<std::string, std::string> compiled(Rng &r, const std::string &path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string stem = stem_of(path);
    std::string js;
    std::string original;
    std::string mappings = "AAAA";
    const std::size_t lines = 1 + r.below(3);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string n = std::to_string(r.below(100));
        js += stem + "_" + n + "();\n";
        original += stem + "_" + n + "()\\n";
        mappings += i == 0 ? "" : ";AACA";
    }
    js += "//# sourceMappingURL=" + name + ".map\n";
    const std::string map = R"({"version":3,"file":")" + name + R"(","sources":["orig/)" + stem +
                            R"(.ts"],"sourcesContent":[")" + original +
                            R"("],"names":[],"mappings":")" + mappings + "\"}";
    return {js, map};
}

struct stat stat_of(const std::string &root, const std::string &path) {
    struct stat st {};
    if (lstat((root + "/" + path).c_str(), &st) != 0) {
        st.st_mode = 0;
    }
    return st;
}

// Whether a change to `path` starts a build: a name with the extension
// that the walk reaches and no --exclude pattern leaves out.
bool selected(const std::string &path, const Options &o) {
    if (!starts_with(path, "src/") || !ends_with(path, ".js")) {
        return false;
    }
    const std::string below = path.substr(4);
    const std::string name = below.substr(below.rfind('/') + 1);
    if (!o.recursive && below.find('/') != std::string::npos) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < o.patterns.size(); i += 2) {
        const std::string &p = o.patterns[i + 1];
        const bool left_out =
            o.patterns[i] == "--exclude" &&
            ((p == "*.test.js" && ends_with(name, ".test.js")) ||
             (p == "x*.js" && name[0] == 'x') ||
             (p == "vendor" && ("/" + below).find("/vendor/") != std::string::npos) ||
             (p == "deep/" && ("/" + below).find("/deep/") != std::string::npos));
        if (left_out) {
            return false;
        }
    }
    return true;
}

// The regular files a change may be made to. The watch learns of a write
// only under the name it went through: the other names of the same file
// follow only where that name is one that starts a build.
std::vector<std::string> regular_files(const Model &m, const Options &o, const std::string &root) {
    std::vector<std::string> out;
    for (const std::string &f : m.files) {
        const struct stat st = stat_of(root, f);
        if (S_ISREG(st.st_mode) && (st.st_nlink == 1 || selected(f, o))) {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<std::string> tree_dirs(const Model &m) {
    std::vector<std::string> out;
    for (const std::string &d : m.dirs) {
        if (starts_with(d, "src/")) {
            out.push_back(d);
        }
    }
    return out;
}

// A path for a new entry in `dir`: neither a directory nor, unless `over`
// may be taken, a file.
std::string free_path(Rng &r, const Model &m, const std::string &dir, bool maps, bool over) {
    for (int tries = 0; tries < 20; ++tries) {
        const std::string p = dir + file_name(r, maps);
        if (!has(m.dirs, p + "/") && (over || !has(m.files, p))) {
            return p;
        }
    }
    return dir + "new" + std::to_string(r.below(100000)) + ".js";
}

void rename_prefix(std::vector<std::string> &v, const std::string &from, const std::string &to) {
    for (std::string &s : v) {
        if (starts_with(s, from)) {
            s = to + s.substr(from.size());
        }
    }
}

// The model after `s`.
void update(Model &m, const Step &s) {
    switch (s.kind) {
    case Kind::write:
    case Kind::slow_write:
    case Kind::editor_save:
    case Kind::symlink:
    case Kind::hard_link:
    case Kind::tamper:
        add(m.files, s.path);
        break;
    case Kind::chmod:
        if (!s.to.empty()) {
            add(m.files, s.to);
        }
        break;
    case Kind::compile:
        add(m.files, s.path);
        add(m.files, s.to);
        break;
    case Kind::hold_write:
        m.held = s.path;
        break;
    case Kind::hold_close:
        m.held.clear();
        break;
    case Kind::remove:
        drop(m.files, s.path);
        break;
    case Kind::rename:
        drop(m.files, s.path);
        add(m.files, s.to);
        break;
    case Kind::make_dir: {
        const std::string last = s.to.empty() ? s.path : dir_of(s.to);
        for (std::size_t at = s.path.size() - 1; at < last.size(); at = last.find('/', at + 1)) {
            add(m.dirs, last.substr(0, at + 1));
        }
        if (!s.to.empty()) {
            add(m.files, s.to);
        }
        break;
    }
    case Kind::remove_dir:
        m.dirs.erase(std::remove_if(m.dirs.begin(), m.dirs.end(),
                                    [&](const std::string &d) { return starts_with(d, s.path); }),
                     m.dirs.end());
        m.files.erase(std::remove_if(m.files.begin(), m.files.end(),
                                     [&](const std::string &f) { return starts_with(f, s.path); }),
                      m.files.end());
        break;
    case Kind::rename_dir:
        rename_prefix(m.dirs, s.path, s.to);
        rename_prefix(m.files, s.path, s.to);
        break;
    default:
        break;
    }
}

// A new file's step: mostly plain code, now and then a compiled file with its map.
Step new_file(Rng &r, const Model &m, const Options &o, const std::string &dir) {
    Step s{Kind::write, free_path(r, m, dir, o.maps, false), "", "", "", 0, 0};
    if (o.maps && ends_with(s.path, ".js") && r.chance(25)) {
        s.kind = Kind::compile;
        s.to = s.path + ".map";
        std::tie(s.bytes, s.bytes2) = compiled(r, s.path);
    } else {
        s.bytes = code(r, stem_of(s.path));
    }
    return s;
}

// The tree's first state, each part made as a step.
std::vector<Step> make_tree(Rng &r, Model &m, const Options &o) {
    m.dirs = {"src/", "away/"};
    std::vector<Step> out;
    for (std::size_t i = 0, n = r.below(5); i < n; ++i) {
        const std::vector<std::string> parents = tree_dirs(m);
        const std::string d = r.pick(parents) + dir_name(r) + "/";
        if (!has(m.dirs, d)) {
            out.push_back({Kind::make_dir, d, "", "", "", 0, 0});
            update(m, out.back());
        }
    }
    for (std::size_t i = 0, n = 5 + r.below(36); i < n; ++i) {
        const std::vector<std::string> dirs = tree_dirs(m);
        out.push_back(new_file(r, m, o, r.chance(40) ? "src/" : r.pick(dirs)));
        update(m, out.back());
    }
    return out;
}

// Bytes of the same length as `n` bytes of a file, for a write over them.
std::string over_bytes(Rng &r, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += "0123456789abcdef();\n"[r.below(20)];
    }
    return s;
}

Step edit_step(Rng &r, const Model &m, const std::string &root, const std::string &file) {
    const std::string tag = stem_of(file);
    const auto size = static_cast<std::size_t>(stat_of(root, file).st_size);
    Step s{Kind::append, file, "", code(r, tag), "", 0, 0};
    switch (r.below(8)) {
    case 0:
        break;
    case 1:
        s.kind = Kind::write;
        break;
    case 2:
    case 3:
        if (size > 0) {
            s.kind = r.chance(50) ? Kind::overwrite : Kind::mmap_write;
            s.at = static_cast<off_t>(r.below(size));
            s.bytes = over_bytes(r, std::min<std::size_t>(1 + r.below(8), size - s.at));
            s.mode = s.kind == Kind::overwrite && r.chance(50) ? 1 : 0;
        }
        break;
    case 4:
        s.kind = Kind::truncate;
        s.at = static_cast<off_t>(r.below(size + 1));
        break;
    case 5:
        s.kind = Kind::slow_write;
        break;
    case 6:
        s.kind = Kind::hold_write;
        if (!m.held.empty()) {
            s.path = m.held; // the writer goes on
        }
        break;
    default:
        s.kind = Kind::editor_save;
        break;
    }
    return s;
}

Step next_step(Rng &r, const Model &m, const Options &o, const std::string &root) {
    const std::vector<std::string> regular = regular_files(m, o, root);
    const std::vector<std::string> dirs = tree_dirs(m);
    std::vector<std::string> below; // directories that may go or move
    for (const std::string &d : m.dirs) {
        if (d != "src/" && d != "away/") {
            below.push_back(d);
        }
    }
    const std::size_t roll = r.below(100);
    if (roll < 45 && !regular.empty()) {
        return edit_step(r, m, root, r.pick(regular));
    }
    if (roll < 50 && !m.held.empty()) {
        return {Kind::hold_close, m.held, "", "", "", 0, 0};
    }
    if (roll < 56 && !m.files.empty()) {
        return {Kind::remove, r.pick(m.files), "", "", "", 0, 0};
    }
    if (roll < 66 && !m.files.empty()) {
        const std::string from = r.pick(m.files);
        // A link names its target relative to its directory: it stays there.
        const bool link = S_ISLNK(stat_of(root, from).st_mode);
        const std::string dir = link || r.chance(50) ? dir_of(from) : r.pick(m.dirs);
        const std::string to = free_path(r, m, dir, o.maps, true);
        if (to != from) {
            return {Kind::rename, from, to, "", "", 0, 0};
        }
    }
    if (roll < 70) {
        const std::string d = r.pick(dirs) + dir_name(r) + "/";
        if (!has(m.dirs, d) && !has(m.files, d.substr(0, d.size() - 1))) {
            Step s{Kind::make_dir, d, "", "", "", 0, 0};
            if (r.chance(70)) {
                const std::string deeper = r.chance(30) ? d + dir_name(r) + "/" : d;
                s.to = deeper + "f" + std::to_string(r.below(10)) + ".js";
                s.bytes = code(r, stem_of(s.to));
            }
            return s;
        }
    }
    if (roll < 72 && !below.empty()) {
        return {Kind::remove_dir, r.pick(below), "", "", "", 0, 0};
    }
    if (roll < 76 && !below.empty()) {
        const std::string from = r.pick(below);
        const std::string parent = r.chance(60) ? dir_of(from.substr(0, from.size() - 1)) : "src/";
        const std::string to = parent + dir_name(r) + "/";
        if (!has(m.dirs, to) && !has(m.files, to.substr(0, to.size() - 1)) &&
            !starts_with(to, from)) {
            return {Kind::rename_dir, from, to, "", "", 0, 0};
        }
    }
    if (roll < 83 && !regular.empty()) {
        const std::string f = r.pick(regular);
        const struct stat st = stat_of(root, f);
        const unsigned mode = (st.st_mode & 0777) == 0 ? 0644U : r.chance(70) ? 0U : 0600U;
        // A mode changed in the source directory itself starts no build (the
        // bundle there gets its old mode back at each one), but the next build
        // must read the file again: one is started, as `tamper` starts it.
        if (st.st_nlink == 1 && dir_of(f) == "src/") {
            return {Kind::chmod, f, "src/t.js", "", code(r, "t"), 0, mode};
        }
        if (st.st_nlink == 1) {
            return {Kind::chmod, f, "", "", "", 0, mode};
        }
    }
    std::vector<std::string> targets; // links name only files whose changes are seen
    for (const std::string &f : regular) {
        if (selected(f, o) && f != m.held) {
            targets.push_back(f);
        }
    }
    if (roll < 86 && !targets.empty()) {
        const std::string target = r.pick(targets);
        return {Kind::symlink,
                free_path(r, m, dir_of(target), o.maps, false),
                target.substr(target.rfind('/') + 1),
                "",
                "",
                0,
                0};
    }
    if (roll < 89 && !targets.empty()) {
        const std::string target = r.pick(targets);
        const std::string dir = r.chance(50) ? dir_of(target) : r.pick(dirs);
        return {Kind::hard_link, free_path(r, m, dir, o.maps, false), target, "", "", 0, 0};
    }
    if (roll < 94) {
        // A file right in the source directory that no pattern leaves out:
        // the append always starts a build, which must not copy the bytes
        // that someone else put in.
        const std::vector<std::string> outputs = own_files(o);
        const std::string out = r.pick(outputs);
        const auto size = static_cast<std::size_t>(stat_of(root, out).st_size);
        if (size > 0) {
            Step s{Kind::tamper, "src/t.js", out, "", code(r, "t"), 0, r.chance(60) ? 1U : 0U};
            s.at = static_cast<off_t>(r.below(size));
            s.bytes = over_bytes(r, std::min<std::size_t>(1 + r.below(8), size - s.at));
            return s;
        }
    }
    return new_file(r, m, o, r.chance(20) ? "away/" : r.pick(dirs));
}

// ---- making a step happen in one tree ----

// A tree and the writer this sequence holds open in it.
struct Side {
    std::string root;
    int held = -1;
};

std::string failed(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Every descriptor is close-on-exec: the other sequences' threads start
// processes, and one that inherited a writer's descriptor would keep the file
// open, and its close from the watch, until it exited.
std::string write_all(int fd, const std::string &bytes, const std::string &path) {
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return failed("write", path);
    }
    return "";
}

std::string put(const std::string &path, const std::string &bytes, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        return failed("open", path);
    }
    const std::string err = write_all(fd, bytes, path);
    if (close(fd) != 0 && err.empty()) {
        return failed("close", path);
    }
    return err;
}

std::string make_dirs(const std::string &root, const std::string &from, const std::string &to) {
    for (std::size_t at = from.size() - 1; at < to.size(); at = to.find('/', at + 1)) {
        const std::string d = root + "/" + to.substr(0, at);
        // Open to all: the tool may run as nobody.
        if (mkdir(d.c_str(), 0777) != 0 || chmod(d.c_str(), 0777) != 0) {
            return failed("mkdir", d);
        }
    }
    return "";
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return std::remove(path);
}

std::string write_over(const std::string &path, const Step &s) {
    struct stat st {};
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        return failed("open", path);
    }
    const off_t at =
        std::min<off_t>(s.at, std::max<off_t>(0, st.st_size - static_cast<off_t>(s.bytes.size())));
    std::string err;
    if (pwrite(fd, s.bytes.data(), s.bytes.size(), at) != static_cast<ssize_t>(s.bytes.size())) {
        err = failed("pwrite", path);
    }
    if (close(fd) != 0 && err.empty()) {
        err = failed("close", path);
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (err.empty() && s.mode == 1 && utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        err = failed("utimensat", path);
    }
    return err;
}

std::string write_mapped(const std::string &path, const Step &s) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return failed("open", path);
    }
    const std::size_t len = static_cast<std::size_t>(s.at) + s.bytes.size();
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const std::string err = failed("mmap", path);
        close(fd);
        return err;
    }
    std::memcpy(static_cast<char *>(p) + s.at, s.bytes.data(), s.bytes.size());
    std::string err;
    if (msync(p, len, MS_SYNC) != 0) {
        err = failed("msync", path);
    }
    munmap(p, len);
    if (close(fd) != 0 && err.empty()) {
        err = failed("close", path);
    }
    return err;
}

std::string slow_write(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return failed("open", path);
    }
    std::string err = write_all(fd, bytes.substr(0, bytes.size() / 2), path);
    usleep(watch_settle_ms * 1000 / 5);
    if (err.empty()) {
        err = write_all(fd, bytes.substr(bytes.size() / 2), path);
    }
    if (close(fd) != 0 && err.empty()) {
        err = failed("close", path);
    }
    return err;
}

std::string hold_write(Side &side, const std::string &path, const std::string &bytes) {
    if (side.held < 0) {
        side.held = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (side.held < 0) {
            return failed("open", path);
        }
    }
    return write_all(side.held, bytes, path);
}

std::string hold_close(Side &side, const std::string &path) {
    const int fd = side.held;
    side.held = -1;
    return fd >= 0 && close(fd) != 0 ? failed("close", path) : "";
}

std::string call(int result, const char *what, const std::string &path) {
    return result == 0 ? "" : failed(what, path);
}

std::string apply(const Step &s, Side &side) {
    const std::string p = side.root + "/" + s.path;
    const std::string to = side.root + "/" + s.to;
    switch (s.kind) {
    case Kind::write:
        return put(p, s.bytes, O_TRUNC);
    case Kind::append:
        return put(p, s.bytes, O_APPEND);
    case Kind::overwrite:
        return write_over(p, s);
    case Kind::truncate:
        return call(truncate(p.c_str(), s.at), "truncate", p);
    case Kind::mmap_write:
        return write_mapped(p, s);
    case Kind::slow_write:
        return slow_write(p, s.bytes);
    case Kind::hold_write:
        return hold_write(side, p, s.bytes);
    case Kind::hold_close:
        return hold_close(side, p);
    case Kind::editor_save: {
        const std::string temp = side.root + "/" + dir_of(s.path) + ".save.swp";
        const std::string err = put(temp, s.bytes, O_TRUNC);
        return err.empty() ? call(rename(temp.c_str(), p.c_str()), "rename", temp) : err;
    }
    case Kind::remove:
        return call(unlink(p.c_str()), "unlink", p);
    case Kind::rename:
    case Kind::rename_dir:
        return call(rename(p.c_str(), to.c_str()), "rename", p);
    case Kind::make_dir: {
        const std::string err = make_dirs(side.root, s.path, s.to.empty() ? s.path : dir_of(s.to));
        return err.empty() && !s.to.empty() ? put(to, s.bytes, O_TRUNC) : err;
    }
    case Kind::remove_dir:
        return call(nftw(p.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS), "remove", p);
    case Kind::chmod: {
        const std::string err = call(::chmod(p.c_str(), s.mode), "chmod", p);
        return err.empty() && !s.to.empty() ? put(to, s.bytes2, O_APPEND) : err;
    }
    case Kind::symlink:
        return call(::symlink(s.to.c_str(), p.c_str()), "symlink", p);
    case Kind::hard_link:
        return call(link(to.c_str(), p.c_str()), "link", p);
    case Kind::compile: {
        const std::string err = put(p, s.bytes, O_TRUNC);
        return err.empty() ? put(to, s.bytes2, O_TRUNC) : err;
    }
    case Kind::tamper: {
        const std::string err = write_over(to, s);
        return err.empty() ? put(p, s.bytes2, O_APPEND) : err;
    }
    }
    return "unknown step";
}

// ---- comparing ----

using Outputs = std::vector<std::optional<std::string>>;

std::optional<std::string> contents(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

Outputs outputs_of(const std::string &root, const Options &o) {
    Outputs out;
    for (const std::string &f : own_files(o)) {
        out.push_back(contents(root + "/" + f));
    }
    return out;
}

std::string around(const std::string &s, std::size_t at) {
    const std::size_t from = at < 40 ? 0 : at - 40;
    return quoted(s.substr(from, 80));
}

std::string differences(const Outputs &watch, const Outputs &fresh, const Options &o) {
    std::string out;
    const std::vector<std::string> names = own_files(o);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (watch[i] == fresh[i]) {
            continue;
        }
        if (!watch[i] || !fresh[i]) {
            out += names[i] + ": " +
                   (watch[i] ? "the fresh run wrote none\n" : "the watch's is missing\n");
            continue;
        }
        const std::string &a = *watch[i];
        const std::string &b = *fresh[i];
        const auto at = static_cast<std::size_t>(
            std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
        out += names[i] + ": the watch's " + std::to_string(a.size()) + " bytes, the fresh run's " +
               std::to_string(b.size()) + ", first apart at byte " + std::to_string(at) +
               "\n  watch: " + around(a, at) + "\n  fresh: " + around(b, at) + "\n";
    }
    return out;
}

// The start of build `n` (from 1) in the watch's messages.
std::size_t build_start(const std::string &err, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) {
        start = err.find('\n', err.find(summary, start)) + 1;
    }
    return start;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // The first build alone names a pattern that matched nothing.
        if (line.find("' matched nothing") == std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// What build `n` printed against the fresh run: the same lines after a
// full build; after one that copied the rest, only lines of the fresh run,
// in its order (the warnings of the files it read again). Its summary says
// "with errors" exactly when the fresh run failed.
std::string messages_apart(const std::string &err, std::size_t n, const Outcome &fresh) {
    const std::size_t start = build_start(err, n);
    const std::size_t line = err.find(summary, start);
    const std::string summary_line = err.substr(line, err.find('\n', line) - line);
    const std::vector<std::string> ours = lines_of(err.substr(start, line - start));
    const std::vector<std::string> theirs = lines_of(fresh.err);
    const bool copied = summary_line.find(" read again) into ") != std::string::npos;
    std::string out;
    if ((summary_line.find(", with errors") != std::string::npos) != (fresh.status != 0)) {
        out += "the build's summary, " + quoted(summary_line) +
               ", against the fresh run's status " + std::to_string(fresh.status) + "\n";
    }
    if (!copied && ours != theirs) {
        out += "a full build printed other lines than the fresh run\n";
    }
    std::size_t at = 0;
    for (const std::string &l : copied ? ours : std::vector<std::string>{}) {
        while (at < theirs.size() && theirs[at] != l) {
            ++at;
        }
        if (at++ >= theirs.size()) {
            out += "not a line of the fresh run, or out of its order: " + quoted(l) + "\n";
        }
    }
    if (!out.empty()) {
        out += "  build " + std::to_string(n) + ": " + quoted(err.substr(start, line - start)) +
               "\n  fresh: " + quoted(fresh.err) + "\n";
    }
    return out;
}

// Waits until no build line has come for quiet_ms.
void quiet(const Background &b) {
    std::size_t n = builds(b);
    for (int still = 0, waited = 0; still < quiet_ms && waited < patience_ms; waited += 10) {
        usleep(10 * 1000);
        const std::size_t now = builds(b);
        still = now == n ? still + 10 : 0;
        n = now;
    }
}

// ---- one sequence ----

struct Tool {
    Command prefix; // the tool's command; its arguments follow
    Command with(const std::vector<std::string> &args) const {
        Command c = prefix;
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        return c;
    }
};

// The command without --watch, run once in `root`.
Outcome run_fresh(const Tool &tool, const Options &o, const std::string &root) {
    const Command c = tool.with(command_args(o, false));
    return run_program(c.exe, c.argv, root);
}

struct Sequence {
    unsigned seed;
    unsigned steps;
    Options options;
    std::vector<Step> tree;
    std::vector<Step> done;
};

std::string report(const Sequence &s, const std::string &what, const Background *watch) {
    std::string out = "seed " + std::to_string(s.seed) +
                      ": replay with MERVOLT_SEQUENCE_SEED=" + std::to_string(s.seed) +
                      " MERVOLT_SEQUENCE_STEPS=" + std::to_string(s.steps) + "\n  mervolt";
    for (const std::string &a : command_args(s.options, true)) {
        out += " " + a;
    }
    out += "\n  the tree:\n";
    for (const Step &step : s.tree) {
        out += "    " + describe(step) + "\n";
    }
    out += "  the changes:\n";
    for (std::size_t i = 0; i < s.done.size(); ++i) {
        out += "    " + std::to_string(i + 1) + ". " + describe(s.done[i]) + "\n";
    }
    out += (s.done.empty() ? "the first build: "
                           : "after change " + std::to_string(s.done.size()) + ": ") +
           what;
    if (watch != nullptr) {
        out += "the watch printed: " + quoted(watch->err()) + "\n";
    }
    return out;
}

// The fresh run over the second tree, then, with the watch's build for the
// same change, what is apart; "" when nothing is.
std::string compare_with_fresh(const Tool &tool, const Sequence &s, const std::string &fresh_root,
                               const std::string &watch_root, Background &b, std::size_t before) {
    const Outcome fresh = run_fresh(tool, s.options, fresh_root);
    const Outputs want = outputs_of(fresh_root, s.options);
    if (outputs_of(watch_root, s.options) != want) {
        // A build is due: wait for one that gives the fresh run's bytes.
        wait_until([&] { return builds(b) > before && outputs_of(watch_root, s.options) == want; },
                   patience_ms);
    } else {
        quiet(b);
    }
    if (b.wait_exit(0)) {
        return "the watch ended\n";
    }
    const std::string apart = differences(outputs_of(watch_root, s.options), want, s.options);
    const std::size_t n = builds(b);
    if (!apart.empty()) {
        return (n == before ? "no build came, and the outputs differ from the fresh run's:\n"
                            : "the outputs differ from the fresh run's:\n") +
               apart;
    }
    return n > before ? messages_apart(b.err(), n, fresh) : "";
}

std::string run_sequence(const Tool &tool, unsigned seed, unsigned steps) {
    Sequence s{seed, steps, {}, {}, {}};
    Rng r{std::mt19937(seed)};
    s.options = make_options(r);
    Model m;
    s.tree = make_tree(r, m, s.options);
    TempDir t;
    Side watch_side{t / "watch"};
    Side fresh_side{t / "fresh"};
    // Open to all, for the tool run as nobody.
    if (chmod(t.path.c_str(), 0755) != 0) {
        return report(s, failed("chmod", t.path), nullptr);
    }
    for (Side *side : {&watch_side, &fresh_side}) {
        for (const std::string &d :
             {std::string(), std::string("/src"), std::string("/away"), std::string("/out")}) {
            const std::string dir = side->root + d;
            if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 0777) != 0) {
                return report(s, failed("mkdir", dir), nullptr);
            }
        }
        for (const Step &step : s.tree) {
            const std::string err = apply(step, *side);
            if (!err.empty()) {
                return report(s, err + "\n", nullptr);
            }
        }
    }
    // The watch's first build makes the missing directories of its outputs,
    // a change to the tree that a later build sees: the fresh run it is held
    // to is the one over a tree in which they, and the outputs, stand.
    (void)run_fresh(tool, s.options, fresh_side.root);
    Background b(tool.with(command_args(s.options, true)), watch_side.root);
    wait_until([&] { return builds(b) >= 1; }, patience_ms);
    std::string apart = compare_with_fresh(tool, s, fresh_side.root, watch_side.root, b, 0);
    for (unsigned i = 0; i < steps && apart.empty(); ++i) {
        const Step step = next_step(r, m, s.options, fresh_side.root);
        s.done.push_back(step);
        update(m, step);
        const std::size_t before = builds(b);
        for (Side *side : {&watch_side, &fresh_side}) {
            const std::string err = apply(step, *side);
            if (!err.empty()) {
                apart = "the change could not be made: " + err + "\n";
            }
        }
        if (apart.empty()) {
            apart = compare_with_fresh(tool, s, fresh_side.root, watch_side.root, b, before);
        }
    }
    for (Side *side : {&watch_side, &fresh_side}) {
        hold_close(*side, "the held file");
    }
    const std::string verdict = apart.empty() ? "" : report(s, apart, &b);
    kill(b.pid, SIGTERM);
    b.wait_exit(patience_ms);
    return verdict;
}

// The tool as every sequence runs it. Root reads any file, so that a file
// made unreadable would prove nothing: there the tool runs as nobody (from
// one copy of the binary, made here before any thread can start a process,
// which could otherwise inherit the copy's open descriptor and make it busy).
Tool the_tool(const TempDir &bin) {
    if (geteuid() == 0 && chmod(bin.path.c_str(), 0755) == 0) {
        Command c = unprivileged({}, bin.path);
        if (!c.exe.empty()) {
            return {c};
        }
    }
    return {tool_command({})};
}

TEST(WatchSequence, EachSettledBuildIsTheFreshRunsBytes) {
    const bool ci = in_ci();
    const char *one = std::getenv("MERVOLT_SEQUENCE_SEED");
    const bool replay = one != nullptr && *one != '\0';
    const unsigned first = replay ? env_number("MERVOLT_SEQUENCE_SEED", 1) : 1;
    const unsigned sequences = env_number("MERVOLT_SEQUENCES", replay ? 1 : ci ? 60 : 6);
    const unsigned steps = env_number("MERVOLT_SEQUENCE_STEPS", ci ? 25 : 12);
    const unsigned jobs = std::max(1U, env_number("MERVOLT_SEQUENCE_JOBS", 4));
    TempDir bin;
    const Tool tool = the_tool(bin);
    std::vector<std::string> verdicts(sequences);
    std::atomic<unsigned> next{0};
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < std::min(jobs, sequences); ++j) {
        threads.emplace_back([&] {
            for (unsigned i; (i = next++) < sequences;) {
                verdicts[i] = run_sequence(tool, first + i, steps);
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    std::size_t failures = 0;
    for (const std::string &v : verdicts) {
        if (!v.empty()) {
            ++failures;
            ADD_FAILURE() << v;
        }
    }
    std::printf("%u sequences of %u changes from seed %u, %zu failed\n", sequences, steps, first,
                failures);
}

} // namespace
