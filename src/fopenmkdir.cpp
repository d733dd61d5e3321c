#include "fopenmkdir.hpp"

#include "platform.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Paths are copied into a fixed store; longer ones are refused up front.
constexpr std::size_t path_store = 4096;

// mkdir that treats an existing name as success.
int make_dir(const char *path) {
    if (mkdir(path, 0700) == 0 || errno == EEXIST) {
        return 0;
    }
    return -1;
}

} // namespace

int mkdir_p(const char *path) {
    const std::size_t len = std::strlen(path);
    errno = 0;
    if (len >= path_store) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char copy[path_store];
    std::memcpy(copy, path, len + 1);
    // The first byte is never a separator, so "/abs" never tries to make "".
    for (std::size_t i = 1; i < len; ++i) {
        if (!is_separator(copy[i])) {
            continue;
        }
        const char separator = copy[i];
        copy[i] = '\0';
        const int rc = make_dir(copy);
        copy[i] = separator;
        if (rc != 0) {
            return -1;
        }
    }
    return make_dir(copy);
}

FILE *fopen_mkdir(const char *path, const char *mode) {
    FILE *stream = std::fopen(path, mode);
    if (stream != nullptr) {
        return stream;
    }
    const std::size_t len = std::strlen(path);
    if (len >= path_store) {
        return nullptr;
    }
    char dir[path_store];
    std::memcpy(dir, path, len + 1);
    const std::size_t slash = last_separator(std::string_view(dir, len));
    if (slash == std::string_view::npos) {
        const int saved = errno;
        std::puts("[fopenmkdir] filename contains no slash.");
        errno = saved;
        return nullptr;
    }
    dir[slash] = '\0';
    if (mkdir_p(dir) != 0) {
        return nullptr;
    }
    return std::fopen(path, mode);
}
