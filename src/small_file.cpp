// Opening and reading one small file ahead of its turn.
#include "small_file.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Regular files only: opening anything else may block or have effects
// (a FIFO), so those stay with the writer, which opens them in turn.
bool worth_opening(int dirfd, const char *path, unsigned char type) {
    if (type == DT_REG) {
        return true;
    }
    if (type != DT_LNK && type != DT_UNKNOWN) {
        return false;
    }
    struct stat st {};
    if (fstatat(dirfd, path, &st, 0) != 0) {
        return true; // the open will tell why
    }
    return S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= small_max;
}

// Causes that say nothing about the file: the writer tries again itself.
bool passing(int err) { return err == EMFILE || err == ENFILE || err == EAGAIN || err == EINTR; }

} // namespace

int small_open(int dirfd, const char *path, unsigned char type, dev_t bundle_dev, ino_t bundle_ino,
               struct stat &st, Ahead &state, int &err) {
    state = Ahead::writer;
    if (!worth_opening(dirfd, path, type)) {
        return -1;
    }
    const int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        state = passing(err) ? Ahead::writer : Ahead::open_failed;
        return -1;
    }
    const bool known = fstat(fd, &st) == 0;
    if (known && st.st_dev == bundle_dev && st.st_ino == bundle_ino) {
        state = Ahead::self;
    } else if (known && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= small_max) {
        return fd;
    }
    close(fd);
    return -1;
}

Ahead small_read(int fd, char *room, std::size_t room_len, std::size_t &len, int &err) {
    len = 0;
    while (len < room_len) {
        const ssize_t n = read(fd, room + len, room_len - len);
        if (n == 0) {
            return Ahead::read;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            return err == EAGAIN ? Ahead::reopen : Ahead::read_failed;
        }
        len += static_cast<std::size_t>(n);
    }
    return Ahead::reopen;
}
