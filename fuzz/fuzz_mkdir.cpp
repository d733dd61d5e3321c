// Drives mkdir_p with arbitrary relative paths inside a fresh temporary
// directory, sometimes with a regular file planted on the way, and checks that
// its status agrees with what exists afterwards.
#include "fopenmkdir.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return std::remove(path);
}

// No absolute paths and no ".." components: everything stays inside `root`.
std::string relative_path(const std::uint8_t *data, std::size_t size) {
    static const char alphabet[] = "ab/./xyz";
    std::string p;
    for (std::size_t i = 1; i < size; ++i) {
        // Long runs of one letter reach the length limits.
        if (data[i] == 0xff) {
            p.append(300, 'L');
            continue;
        }
        p.push_back(alphabet[data[i] % (sizeof alphabet - 1)]);
    }
    std::string out;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string::npos) {
            end = p.size();
        }
        const std::string part = p.substr(start, end - start);
        out += part == ".." ? "d" : part;
        if (end < p.size()) {
            out += "/";
        }
        start = end + 1;
    }
    return out;
}

// Whether mkdir_p's status agrees with what exists afterwards.
bool agrees(int rc, int err, bool there, const struct stat &st, bool planted, std::size_t len) {
    if (rc == 0) {
        // Success means the name now exists as a directory; only a planted
        // file, which counts as already made, may stand in its place.
        return (there && S_ISDIR(st.st_mode)) || planted;
    }
    if (len >= 4096) {
        return rc == -1 && err == ENAMETOOLONG;
    }
    return rc == -1 && err != 0 && !there;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    char tmpl[] = "/tmp/mervolt-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::abort();
    }
    const std::string root = tmpl;
    const std::string rel = relative_path(data, size);
    const std::string path = root + "/" + rel;
    // Half of the runs find a regular file named "a" already there.
    const bool planted = (data[0] & 1) != 0;
    if (planted) {
        FILE *f = std::fopen((root + "/a").c_str(), "w");
        if (f == nullptr || std::fclose(f) != 0) {
            std::abort();
        }
    }
    errno = 0;
    const int rc = mkdir_p(path.c_str());
    const int err = errno;
    struct stat st {};
    const bool there = stat(path.c_str(), &st) == 0;
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);

    const bool ok = agrees(rc, err, there, st, planted, path.size());
    if (!ok) {
        (void)std::fprintf(stderr, "mkdir_p(%s) = %d (%s), exists afterwards: %s\n", rel.c_str(),
                           rc, std::strerror(err), there ? "yes" : "no");
        std::abort();
    }
    return 0;
}
