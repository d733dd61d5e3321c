#include "mervolt.hpp"

#include "fopenmkdir.hpp"
#include "source_map.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Files at least this large are worth a call that widens the readahead.
constexpr off_t readahead_min = off_t{1} << 20;

// A pipe that large files are spliced through, made when first needed.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() = default;
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe() {
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

struct Bundle {
    const char *path;
    int fd;
    dev_t dev;
    ino_t ino;
    bool can_splice; // a regular file: the kernel can move pages into it
    const BundleExtras *extras;
    std::unique_ptr<char[]> buf;
    std::size_t len;
    Pipe pipe;
};

// Closes an input descriptor on every path out of a scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct CloseDir {
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// Only for error paths: the bundle's final close is explicit and checked.
struct CloseFile {
    void operator()(FILE *f) const { (void)std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, CloseFile>;

// Names of the selected entries, stored back to back, zero-terminated.
struct Listing {
    std::string names;
    std::vector<std::string_view> entries; // into `names`, once it is complete
};

enum class Copy { done, read_failed, write_failed, unsupported };

void report(const char *what, const char *path, int err) {
    // A message that cannot be written has nowhere else to go.
    (void)std::fprintf(stderr, "[mervolt] %s %s: %s\n", what, path, std::strerror(err));
}

int write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (w == 0) {
            errno = EIO; // no progress and no error: do not spin
            return -1;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// One write per line, so the line is out when its file starts. A lost
// progress line must not stop the bundle, so its failure is not examined.
void report_progress(std::string &line, std::string_view name) {
    line.assign("[mervolt] bundling file ");
    line.append(name);
    line.push_back('\n');
    (void)write_all(STDERR_FILENO, line.data(), line.size());
}

// Every bundle write goes through here, so its failure is reported at once,
// with the errno of the write itself.
int write_bundle(const Bundle &b, const char *p, std::size_t n) {
    if (write_all(b.fd, p, n) != 0) {
        report("cannot write bundle", b.path, errno);
        return -1;
    }
    return 0;
}

int flush_bundle(Bundle &b) {
    const int rc = write_bundle(b, b.buf.get(), b.len);
    b.len = 0;
    return rc;
}

int append(Bundle &b, const char *p, std::size_t n) {
    if (n > bundle_block - b.len && flush_bundle(b) != 0) {
        return -1;
    }
    if (n > bundle_block) {
        return write_bundle(b, p, n);
    }
    std::memcpy(b.buf.get() + b.len, p, n);
    b.len += n;
    return 0;
}

int write_header(Bundle &b, const std::string &joined) {
    if (append(b, "\n/* ", 4) != 0 || append(b, joined.data(), joined.size()) != 0) {
        return -1;
    }
    return append(b, " */\n", 4);
}

bool open_pipe(Bundle &b) {
    if (b.pipe.fds[0] >= 0) {
        return true;
    }
    if (pipe2(b.pipe.fds, O_CLOEXEC) != 0) {
        return false;
    }
    // A larger pipe means fewer calls; a smaller one still works.
    (void)fcntl(b.pipe.fds[1], F_SETPIPE_SZ, static_cast<int>(bundle_block));
    return true;
}

// Reads the `n` bytes left in the pipe into the empty block.
int take_back(Bundle &b, std::size_t n) {
    while (b.len < n) {
        const ssize_t r = read(b.pipe.fds[0], b.buf.get() + b.len, n - b.len);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            report("cannot write bundle", b.path, r == 0 ? EIO : errno);
            return -1;
        }
        b.len += static_cast<std::size_t>(r);
    }
    return 0;
}

// Moves `n` bytes from the pipe into the bundle. Should the bundle refuse
// splicing after all, they are read back into the (empty) block instead and
// splicing is given up.
int drain_pipe(Bundle &b, std::size_t n) {
    while (n > 0) {
        const ssize_t w = splice(b.pipe.fds[0], nullptr, b.fd, nullptr, n, SPLICE_F_MOVE);
        if (w > 0) {
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EINVAL) {
            b.can_splice = false;
            return take_back(b, n);
        } else {
            report("cannot write bundle", b.path, w == 0 ? EIO : errno);
            return -1;
        }
    }
    return 0;
}

// Copies a large regular file through the pipe until end of file. Returns
// `unsupported`, with nothing moved, where the source cannot be spliced.
Copy splice_source(Bundle &b, int src) {
    if (!open_pipe(b)) {
        return Copy::unsupported;
    }
    if (flush_bundle(b) != 0) {
        return Copy::write_failed;
    }
    while (b.can_splice) {
        const ssize_t n = splice(src, nullptr, b.pipe.fds[1], nullptr, bundle_block, SPLICE_F_MOVE);
        if (n == 0) {
            return Copy::done;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EINVAL || errno == ENOSYS ? Copy::unsupported : Copy::read_failed;
        }
        if (drain_pipe(b, static_cast<std::size_t>(n)) != 0) {
            return Copy::write_failed;
        }
    }
    return Copy::unsupported;
}

// Reads `src` until end of file, whatever its size looked like.
Copy copy_source(Bundle &b, int src, const struct stat &st) {
    if (S_ISREG(st.st_mode) && st.st_size >= readahead_min) {
        posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (b.can_splice) {
            const Copy rc = splice_source(b, src);
            if (rc != Copy::unsupported) {
                return rc;
            }
        }
    }
    for (;;) {
        if (bundle_block - b.len < bundle_min_read && flush_bundle(b) != 0) {
            return Copy::write_failed;
        }
        const ssize_t n = read(src, b.buf.get() + b.len, bundle_block - b.len);
        if (n == 0) {
            return Copy::done;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Copy::read_failed;
        }
        b.len += static_cast<std::size_t>(n);
        // Map hook: every source byte, in bundle order.
        if (b.extras->map != nullptr) {
            map_bytes(*b.extras->map, b.buf.get() + b.len - static_cast<std::size_t>(n),
                      static_cast<std::size_t>(n));
        }
    }
}

bool selected(std::string_view name, std::string_view extension) {
    if (name == "." || name == "..") {
        return false;
    }
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot) == extension;
}

// Lists the selected names of `dir` in byte order (the C locale's collation).
int list_sources(DIR *dir, std::string_view extension, Listing &out) {
    std::vector<std::pair<std::size_t, std::size_t>> spans; // start, length
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                return -1;
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (selected(name, extension)) {
            spans.emplace_back(out.names.size(), name.size());
            out.names.append(name);
            out.names.push_back('\0');
        }
    }
    out.entries.reserve(spans.size());
    for (const auto &[start, len] : spans) {
        out.entries.emplace_back(out.names.data() + start, len);
    }
    // Byte order, as strcmp compares: never the locale's collation.
    std::sort(out.entries.begin(), out.entries.end());
    return 0;
}

// A directory string ending in "/" names the listed directory itself, so its
// entries can be opened relative to it; any other string is joined verbatim.
int open_source(int dirfd, bool relative, std::string_view name, const std::string &joined) {
    if (relative) {
        return openat(dirfd, name.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    return open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// Bundles one entry; returns 0, 1 when the entry failed, -1 when the bundle did.
int bundle_entry(Bundle &b, int dirfd, bool relative, std::string_view name, std::string &joined,
                 std::string &line) {
    const Fd src(open_source(dirfd, relative, name, joined));
    if (src.fd < 0) {
        const int err = errno;
        report_progress(line, name);
        report("cannot open", joined.c_str(), err);
        return 1;
    }
    struct stat st {};
    if (fstat(src.fd, &st) == 0 && st.st_dev == b.dev && st.st_ino == b.ino) {
        return 0; // the bundle itself: reading it would copy our own output
    }
    report_progress(line, name);
    if (write_header(b, joined) != 0) {
        return -1;
    }
    // Map hook: each header, right after it is written.
    if (b.extras->map != nullptr) {
        map_header(*b.extras->map, joined);
    }
    if (b.extras->bundled != nullptr) {
        b.extras->bundled->push_back(joined);
    }
    if (S_ISDIR(st.st_mode)) {
        return 0; // a directory has no bytes: its header stands alone
    }
    const Copy rc = copy_source(b, src.fd, st);
    const int err = errno;
    if (rc == Copy::write_failed) {
        return -1;
    }
    if (rc == Copy::read_failed) {
        report("cannot read", joined.c_str(), err);
        return 1;
    }
    return 0;
}

int bundle_listing(Bundle &b, int dirfd, const char *source_dir, const Listing &listing) {
    const std::size_t dir_len = std::strlen(source_dir);
    const bool relative = dir_len > 0 && source_dir[dir_len - 1] == '/';
    std::string joined(source_dir);
    std::string line;
    int result = 0;
    for (const std::string_view name : listing.entries) {
        joined.resize(dir_len);
        joined.append(name);
        const int rc = bundle_entry(b, dirfd, relative, name, joined, line);
        if (rc < 0) {
            return -1;
        }
        result |= rc;
    }
    return result;
}

// Lists and bundles; returns 0, 1 when something was skipped, -1 once a bundle
// write has failed.
int bundle_dir(Bundle &b, const char *source_dir, const char *extension) {
    const int dirfd = open(source_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        report("cannot read directory", source_dir, errno);
        return 1;
    }
    const DirPtr dir(fdopendir(dirfd));
    if (!dir) {
        const int err = errno;
        close(dirfd);
        report("cannot read directory", source_dir, err);
        return 1;
    }
    Listing listing;
    if (list_sources(dir.get(), extension, listing) != 0) {
        report("cannot read directory", source_dir, errno);
        return 1;
    }
    return bundle_listing(b, dirfd, source_dir, listing);
}

// Map hook: every name the map will hold must be valid UTF-8, checked before
// the bundle is created. A directory that cannot be listed is reported later,
// by the build itself.
bool map_names_ok(const char *source_dir, const char *extension) {
    const DirPtr dir(opendir(source_dir));
    Listing listing;
    if (!dir || list_sources(dir.get(), extension, listing) != 0) {
        return true;
    }
    bool ok = true;
    for (const std::string_view name : listing.entries) {
        ok = map_name_ok(name) && ok; // each bad name gets its message
    }
    return ok;
}

} // namespace

int bundle_js(const char *bundle_path, const char *source_dir, const char *extension) {
    return bundle_build(bundle_path, source_dir, extension, BundleExtras{});
}

int bundle_build(const char *bundle_path, const char *source_dir, const char *extension,
                 const BundleExtras &extras) {
    if (extras.map != nullptr && !map_names_ok(source_dir, extension)) {
        return 1;
    }
    FilePtr stream(fopen_mkdir(bundle_path, "w"));
    if (!stream) {
        report("cannot open bundle", bundle_path, errno);
        return 1;
    }
    const int fd = fileno(stream.get());
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        report("cannot open bundle", bundle_path, errno);
        return 1;
    }
    // Map hook: a map sees every byte, so nothing is spliced past it.
    const bool can_splice = S_ISREG(st.st_mode) && extras.map == nullptr;
    Bundle b{bundle_path, fd, st.st_dev, st.st_ino, can_splice, &extras, nullptr, 0, {}};
    // Not zero-filled: only the part a run uses is ever touched.
    b.buf = std::make_unique_for_overwrite<char[]>(bundle_block);
    const int result = bundle_dir(b, source_dir, extension);
    // Map hook: the trailer ends the bundle.
    if (result >= 0 && extras.map != nullptr) {
        const std::string trailer = map_trailer(*extras.map);
        if (append(b, trailer.data(), trailer.size()) != 0) {
            return 1;
        }
    }
    if (result < 0 || flush_bundle(b) != 0) {
        return 1;
    }
    if (std::fclose(stream.release()) != 0) {
        report("cannot write bundle", bundle_path, errno);
        return 1;
    }
    return result;
}
