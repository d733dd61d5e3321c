// Turns the input into a small tree of files, directories and dangling links
// under a fresh temporary directory, bundles it, and checks the bundle and the
// progress lines against what this harness expects on its own.
#include "mervolt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Past the end byte() gives 0, so any input, even an empty one, decodes to a complete tree.
struct Input {
    const std::uint8_t *p;
    std::size_t left;
    std::uint8_t byte() {
        if (left == 0) {
            return 0;
        }
        --left;
        return *p++;
    }
};

// Names never hold "/" or NUL, so every entry stays inside the directory.
std::string take_name(Input &in, std::size_t max) {
    static const char alphabet[] = "ab.jsJ%-_ \xff\x01";
    std::string s;
    // The length runs from 0 to `max` inclusive, so an extension can come out empty; take_tree
    // drops an empty entry name.
    const std::size_t len = in.byte() % (max + 1);
    for (std::size_t i = 0; i < len; ++i) {
        // sizeof counts the literal's closing NUL, so one is taken off to keep it from being
        // picked.
        s.push_back(alphabet[in.byte() % (sizeof alphabet - 1)]);
    }
    return s;
}

// The extension runs from the last dot to the end, dot included: "a.b.js" matches ".js" but not
// ".b.js". A name without a dot never matches, even when `ext` is empty.
bool wanted(const std::string &name, const std::string &ext) {
    if (name == "." || name == "..") {
        return false;
    }
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '.') {
            return name.compare(i, std::string::npos, ext) == 0;
        }
    }
    return false;
}

// A file that cannot be opened aborts, so a bundle must exist even when no entry was wanted.
std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::abort();
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    (void)std::fclose(f);
    return out;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return std::remove(path);
}

// take_tree casts a byte modulo 3 to this, so the values must stay 0 to 2.
enum Kind { file, directory, dangling };

struct Entry {
    Kind kind;
    std::string body;
};

using Tree = std::map<std::string, Entry>; // ordered by bytes, as the tool must

Tree take_tree(Input &in) {
    Tree tree;
    const int count = in.byte() % 9;
    for (int i = 0; i < count; ++i) {
        std::string name = take_name(in, 12);
        const Kind kind = static_cast<Kind>(in.byte() % 3);
        std::string body;
        // Lengths reach 4995 (byte 135), more than one of slurp's 4096-byte reads; byte 136 gives
        // 5032 and wraps to 32.
        const std::size_t len = in.byte() * 37U % 5000;
        // The body's bytes are consumed for every kind, and for a name that is then dropped, so
        // the next entry starts after them.
        for (std::size_t k = 0; k < len; ++k) {
            body.push_back(static_cast<char>(in.byte()));
        }
        if (!name.empty() && name != "." && name != "..") {
            // emplace keeps the first entry of a given name; a later duplicate is discarded.
            tree.emplace(name, Entry{kind, body});
        }
    }
    return tree;
}

void make_entry(const std::string &path, const Entry &e) {
    if (e.kind == file) {
        FILE *f = std::fopen(path.c_str(), "wb");
        // Buffered bytes may fail to reach the disk only at the close, so its result counts as
        // well.
        if (f == nullptr || std::fwrite(e.body.data(), 1, e.body.size(), f) != e.body.size() ||
            std::fclose(f) != 0) {
            std::abort();
        }
    } else if (e.kind == directory) {
        mkdir(path.c_str(), 0700);
    } else {
        // The target stays missing: take_name's alphabet has no "m", so no entry can bear that
        // name.
        symlink("missing-target", path.c_str());
    }
}

struct Expected {
    std::string bundle;
    std::string err;
    int rc = 0;
};

// Makes the tree under `src` and works out, independently of the tool, what
// bundling it must give.
Expected make_tree(const Tree &tree, const std::string &src, const std::string &ext) {
    Expected want;
    for (const auto &[name, e] : tree) {
        const std::string path = src + name;
        make_entry(path, e);
        if (!wanted(name, ext)) {
            continue;
        }
        // The progress line is expected before the open is tried, so a dangling link has one too,
        // followed by its error.
        want.err += "[mervolt] bundling file " + name + "\n";
        if (e.kind == dangling) {
            want.err += "[mervolt] cannot open " + path + ": No such file or directory\n";
            // One failed entry sets the status for the whole run, yet the entries after it are
            // still expected in the bundle.
            want.rc = 1;
            continue;
        }
        want.bundle += "\n/* " + path + " */\n";
        // A directory with a wanted name gives its header alone.
        if (e.kind == file) {
            want.bundle += e.body;
        }
    }
    return want;
}

// Runs the tool with its progress lines sent to a file rather than the
// fuzzer's log.
int bundle_quietly(const std::string &root, const std::string &src, const std::string &ext) {
    // This file and out.js lie beside `src`, not in it, so neither is an entry of the tree being
    // bundled.
    const std::string err_path = root + "/stderr";
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = dup(STDERR_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close(err_fd);
    const int rc = bundle_js((root + "/out.js").c_str(), src.c_str(), ext.c_str());
    // Restoring descriptor 2 also closes the last hold on the error file, which the caller then
    // reads back.
    dup2(saved, STDERR_FILENO);
    close(saved);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in{data, size};
    // The extension is decoded before the tree; swapping the two would change what every stored
    // input means.
    const std::string ext = take_name(in, 4);
    const Tree tree = take_tree(in);
    char tmpl[] = "/tmp/mervolt-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::abort();
    }
    const std::string root = tmpl;
    // The closing slash matters: make_tree joins a name to this string with nothing between.
    const std::string src = root + "/src/";
    mkdir(src.c_str(), 0700);
    const Expected want = make_tree(tree, src, ext);
    const int rc = bundle_quietly(root, src, ext);
    const bool ok = rc == want.rc && slurp(root + "/out.js") == want.bundle &&
                    slurp(root + "/stderr") == want.err;
    // Both outputs have been compared by now. FTW_DEPTH visits a directory after its contents,
    // since remove needs it empty, and FTW_PHYS keeps the walk from following links.
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!ok) {
        (void)std::fprintf(stderr, "bundle differs from the expected one (rc %d, want %d)\n", rc,
                           want.rc);
        std::abort();
    }
    return 0;
}
