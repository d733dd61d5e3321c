// The least a bundler of DIR can do with one thread and plain calls: for each
// name, open, fstat (the check that it is not the bundle), read to end of
// file, close, and one progress line to /dev/null. Nothing is bundled.
// Prints the seconds this took, for comparison with a real run.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    DIR *dir = opendir(argv[1]);
    if (dir == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            names.emplace_back(e->d_name);
        }
    }
    std::sort(names.begin(), names.end());
    const int null_fd = open("/dev/null", O_WRONLY);
    static char buf[1 << 20];
    for (const std::string &name : names) {
        const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        fstat(fd, &st);
        (void)write(null_fd, name.data(), name.size());
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    std::printf("%.6f\n", static_cast<double>(end.tv_sec - start.tv_sec) +
                              static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9);
    return closedir(dir) == 0 ? 0 : 1;
}
