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
    const std::size_t len = in.byte() % (max + 1);
    for (std::size_t i = 0; i < len; ++i) {
        s.push_back(alphabet[in.byte() % (sizeof alphabet - 1)]);
    }
    return s;
}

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
    std::fclose(f);
    return out;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return std::remove(path);
}

enum Kind { file, directory, dangling };

struct Entry {
    Kind kind;
    std::string body;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in{data, size};
    const std::string ext = take_name(in, 4);
    std::map<std::string, Entry> tree; // std::map orders by bytes, as the tool must
    const int count = in.byte() % 9;
    for (int i = 0; i < count; ++i) {
        std::string name = take_name(in, 12);
        const Kind kind = static_cast<Kind>(in.byte() % 3);
        std::string body;
        const std::size_t len = in.byte() * 37u % 5000;
        for (std::size_t k = 0; k < len; ++k) {
            body.push_back(static_cast<char>(in.byte()));
        }
        if (!name.empty() && name != "." && name != "..") {
            tree.emplace(name, Entry{kind, body});
        }
    }

    char tmpl[] = "/tmp/mervolt-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::abort();
    }
    const std::string root = tmpl;
    const std::string src = root + "/src/";
    mkdir(src.c_str(), 0700);
    std::string want_bundle;
    std::string want_err;
    int want_rc = 0;
    for (const auto &[name, e] : tree) {
        const std::string path = src + name;
        if (e.kind == file) {
            FILE *f = std::fopen(path.c_str(), "wb");
            std::fwrite(e.body.data(), 1, e.body.size(), f);
            std::fclose(f);
        } else if (e.kind == directory) {
            mkdir(path.c_str(), 0700);
        } else {
            symlink("missing-target", path.c_str());
        }
        if (!wanted(name, ext)) {
            continue;
        }
        want_err += "[mervolt] bundling file " + name + "\n";
        if (e.kind == dangling) {
            want_err += "[mervolt] cannot open " + path + ": No such file or directory\n";
            want_rc = 1;
            continue;
        }
        want_bundle += "\n/* " + path + " */\n";
        if (e.kind == file) {
            want_bundle += e.body;
        }
    }

    // Progress lines go to a file for the comparison, not to the fuzzer's log.
    const std::string err_path = root + "/stderr";
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = dup(STDERR_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close(err_fd);
    const int rc = bundle_js((root + "/out.js").c_str(), src.c_str(), ext.c_str());
    dup2(saved, STDERR_FILENO);
    close(saved);

    const bool ok = rc == want_rc && slurp(root + "/out.js") == want_bundle &&
                    slurp(err_path) == want_err;
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!ok) {
        std::fprintf(stderr, "bundle differs from the expected one (rc %d, want %d)\n", rc,
                     want_rc);
        std::abort();
    }
    return 0;
}
