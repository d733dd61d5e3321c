// The read-ahead pool and its hand-over to the writer.
//
// Readers claim entries in chunks, in listing order, and read each small
// regular file whole into a ring of their own, allocated before they start.
// Each entry's slot is published with one atomic store; its bytes stay in the
// ring until the writer releases them, in order. Nobody is woken per file: a
// side is woken only when it has said it sleeps, the writer for one slot, a
// reader until half its ring is free. Everything else (other file kinds,
// large files, busy descriptor limits) is left to the writer, which handles
// it exactly as a one-thread run would.
#include "read_ahead.hpp"
#include "platform.hpp"

#if !MERVOLT_LINUX
// Under WASI there are no threads to read ahead on: the pool never starts,
// and the writer opens and reads every entry itself. With no pool, nothing
// is ever handed to the writer from one.
ReadAheadPtr read_ahead_start(int /*dirfd*/, std::shared_ptr<const Listing> /*listing*/,
                              dev_t /*bundle_dev*/, ino_t /*bundle_ino*/,
                              const AheadMaps & /*maps*/, bool /*statuses*/) {
    return nullptr;
}

void ReadAheadDelete::operator()(ReadAhead * /*ra*/) const {}

void read_ahead_answers(const ReadAhead & /*ra*/) {}

AheadEntry read_ahead_wait(ReadAhead & /*ra*/, std::size_t /*i*/,
                           const std::function<void(bool opened)> & /*before_sleep*/) {
    return {Ahead::writer, 0, nullptr, 0, {}};
}

void read_ahead_release(const ReadAhead & /*ra*/, std::size_t /*i*/) {}
#else
#include "fd_io.hpp"
#include "reader_count.hpp"
#include "small_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Room for the two small files a reader waits for before it takes an entry,
// and as much again: each of its pages is faulted in once per run.
constexpr std::size_t ring_size = std::size_t{192} << 10;
// A reader that waits for room sleeps until this much of its ring is free,
// so that it reads many files before it sleeps again.
constexpr std::size_t wake_room = std::size_t{128} << 10;
constexpr std::size_t reader_stack = std::size_t{1} << 20;
constexpr std::size_t guard_size = std::size_t{64} << 10; // a page of any size Linux uses
constexpr std::size_t chunk = 16;                         // entries claimed at once
constexpr int sleeps_per_reader = 4; // long writer sleeps before the pool grows
// A sleep this long means a disk, not a busy CPU, kept the writer waiting.
constexpr auto long_sleep = std::chrono::microseconds(200);
constexpr auto spin_time = std::chrono::microseconds(20);
constexpr std::size_t nobody = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// One for each entry of the listing, so kept small: the bytes' place in
// the ring follows from where they end and their length.
struct Slot {
    std::atomic<Ahead> state{Ahead::pending};
    std::atomic<bool> taken{false}; // by a reader, or by the writer before any reader
    unsigned char reader = 0;
    std::uint32_t len = 0; // at most small_max + 1
    int err = 0;
    std::uint64_t end = 0; // ring position after the bytes
};

// The readers' memory, one mapping for them all, each reader's stack (its
// lowest page a guard) then its ring. Mapped before any reader runs and
// never given back while one lives: unmapping then would stop every CPU that
// ran one. One mapping is one unmapping at the end, too.
struct Mapping {
    char *p = nullptr;
    std::size_t n = 0;
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() {
        if (p != nullptr) {
            munmap(p, n);
        }
    }
};

constexpr std::size_t reader_memory = reader_stack + ring_size;

struct Shared;

struct Ring {
    char *stack = nullptr; // its lowest page a guard
    char *buf = nullptr;   // the ring's bytes
    // The entry's path, its room made before the reader starts: a thread's
    // first allocation maps an arena of its own, and its first release does too.
    std::string path;
    // The pool of the reader that takes this ring: the writer joins every
    // reader before the pool ends.
    Shared *pool = nullptr;
    std::uint64_t head = 0;                    // the reader's own
    std::atomic<std::uint64_t> tail{0};        // moved by the writer's releases
    std::atomic<std::uint64_t> wake_at{never}; // the tail the sleeping reader waits for
    std::mutex m;                              // only for `cv`
    std::condition_variable cv;
};

// Shared by the writer and every reader.
struct Shared {
    std::shared_ptr<const Listing> listing;
    Fd dirfd; // a duplicate of the writer's
    dev_t dev = 0;
    ino_t ino = 0;
    // The listing's types and inodes are the files' own: set once the writer
    // has asked, while the readers already run.
    std::atomic<bool> answers{false};
    std::shared_ptr<MapsAhead> maps; // none: no maps
    std::string source_dir;
    // With maps, by entry: what a reader made of a link it found, the
    // reader's until published, then the writer's.
    std::unique_ptr<std::unique_ptr<LinkedMap>[]> linked;
    // Where asked, by entry: the status a reader took before reading, the
    // reader's until published, then the writer's.
    std::unique_ptr<SourceState[]> statuses;
    std::size_t count = 0;
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<Ring[]> rings;
    Mapping memory; // for as many readers as there are rings
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> writer_waits{nobody};
    std::mutex m; // only for `writer_cv`
    std::condition_variable writer_cv;
};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool finished(Ahead st) { return st != Ahead::pending && st != Ahead::opened; }

// Entries are published with a store alone; the writer is woken once per
// batch, by wake_writer.
void publish(Shared &s, std::size_t i, Ahead state) {
    s.slots[i].state.store(state, std::memory_order_seq_cst);
}

// Wakes the writer if the entry it sleeps for is done. Called at the end of
// each chunk, and before a reader sleeps or ends, so that a writer waiting
// for an entry its reader published is never left asleep. seq_cst: with the
// writer's store to `writer_waits` and its check of the entry, one side
// always sees the other.
void wake_writer(Shared &s) {
    const std::size_t w = s.writer_waits.load(std::memory_order_seq_cst);
    if (w != nobody && finished(s.slots[w].state.load(std::memory_order_seq_cst))) {
        const std::lock_guard<std::mutex> lock(s.m);
        s.writer_cv.notify_one();
    }
}

std::size_t ring_free(const Ring &ring) {
    return ring_size -
           static_cast<std::size_t>(ring.head - ring.tail.load(std::memory_order_seq_cst));
}

// Waits until `want` bytes of the ring are free; false once the pool stops.
bool wait_room(Shared &s, Ring &ring, std::size_t want) {
    if (ring_free(ring) >= want) {
        return true;
    }
    wake_writer(s); // it may be waiting for what this ring holds
    const std::uint64_t wake = ring.head + std::max(want, wake_room) - ring_size;
    ring.wake_at.store(wake, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(ring.m);
        ring.cv.wait(lock, [&] {
            return ring.tail.load(std::memory_order_seq_cst) >= wake ||
                   s.stop.load(std::memory_order_seq_cst);
        });
    }
    ring.wake_at.store(never, std::memory_order_seq_cst);
    return !s.stop.load(std::memory_order_seq_cst);
}

// Contiguous room for at least `need` (at most small_max + 1) bytes. The
// reader waited for twice that before it took the entry, so a gap skipped
// at the ring's end still leaves enough.
void reserve(Ring &ring, std::size_t need, char *&room, std::size_t &room_len) {
    const std::size_t pos = ring.head % ring_size;
    if (ring_size - pos < need) {
        ring.head += ring_size - pos; // the gap is released with the entry after it
    }
    const std::size_t at = ring.head % ring_size;
    room = ring.buf + at;
    room_len = std::min({ring_size - at, ring_free(ring), small_max + 1});
}

// Whether the listing says that entry `e` is a regular file; `self`, that
// it is the bundle.
bool listed_regular(const Shared &s, const ListedEntry &e, bool &self) {
    self = false;
    if (e.type != DT_REG || !s.answers.load(std::memory_order_acquire)) {
        return false;
    }
    self = listed_as(*s.listing, e, s.dev, s.ino);
    return true;
}

// Opens entry `i`, at `path`, when it is a small regular file and not the
// bundle; any other outcome is published here and -1 returned. `known`:
// the listing said it is a regular file, whose size is then unknown.
int open_small(Shared &s, std::size_t i, const char *path, struct stat &st, bool &known) {
    Slot &slot = s.slots[i];
    bool self = false;
    known = listed_regular(s, s.listing->entries[i], self);
    if (self) {
        publish(s, i, Ahead::self);
        return -1;
    }
    Ahead other = Ahead::pending;
    const unsigned char type = s.listing->entries[i].type;
    const int fd = small_open(s.dirfd.fd, path, type, known, s.dev, s.ino, st, other, slot.err);
    if (fd < 0) {
        publish(s, i, other);
    }
    return fd;
}

// Reads the map that the link at the end of the bytes of entry `i`, at
// `path`, names, if there is one, for the writer.
void read_map(Shared &s, std::size_t i, std::string_view path, const char *data, std::size_t len) {
    LinkedMap linked = map_read_ahead(*s.maps, s.source_dir, path, std::string_view(data, len));
    if (linked.state != LinkState::none) {
        s.linked[i] = std::make_unique<LinkedMap>(std::move(linked));
    }
}

// A reader looks for the link of every file it reads whole: the writer is
// handed what came of it with the bytes.
void hand_map(Shared &s, std::size_t i, LinkedMap &map) {
    map.state = LinkState::none;
    if (s.linked[i]) {
        map = std::move(*s.linked[i]);
        s.linked[i].reset();
    }
}

// `scratch`: the reader's own, for the entry's path.
void read_entry(Shared &s, unsigned char r, std::size_t i, std::string &scratch) {
    const std::string_view path = entry_path(*s.listing, s.listing->entries[i], scratch);
    struct stat st {};
    bool known = false;
    const Fd src(open_small(s, i, path.data(), st, known));
    if (src.fd < 0) {
        return;
    }
    if (s.statuses && !known) {
        s.statuses[i] = source_state(st); // a known file's is not asked: it stays none
    }
    Ring &ring = s.rings[r];
    char *room = nullptr;
    std::size_t room_len = 0;
    const std::size_t size = known ? small_max : static_cast<std::size_t>(st.st_size);
    reserve(ring, size + 1, room, room_len);
    publish(s, i, Ahead::opened);
    Slot &slot = s.slots[i];
    std::size_t len = 0;
    const Ahead done = small_read(src.fd, room, room_len, known, len, slot.err);
    if (done != Ahead::reopen) {
        slot.reader = r;
        slot.len = static_cast<std::uint32_t>(len);
        ring.head += len;
        slot.end = ring.head;
    }
    if (s.maps && done == Ahead::read) {
        read_map(s, i, path, room, len);
    }
    publish(s, i, done);
}

// A descriptor table of the reader's own: opening and closing then take no
// lock that the writer and the other readers wait on. Where that is refused,
// the shared table serves as well. ThreadSanitizer takes a descriptor number
// for one file process-wide, so under it the table stays shared.
void own_descriptors() {
#ifndef __SANITIZE_THREAD__
    (void)unshare(CLONE_FILES);
#endif
}

void *reader_main(void *p) {
    Ring &own = *static_cast<Ring *>(p);
    own_descriptors();
    Shared &s = *own.pool;
    const auto r = static_cast<unsigned char>(&own - s.rings.get());
    while (!s.stop.load(std::memory_order_relaxed)) {
        const std::size_t first = s.next.fetch_add(chunk, std::memory_order_relaxed);
        if (first >= s.count) {
            break;
        }
        const std::size_t last = std::min(first + chunk, s.count);
        for (std::size_t i = first; i < last && !s.stop.load(std::memory_order_relaxed); ++i) {
            // Room for any small file first, so that a reader never sleeps on an
            // entry it took: the writer takes those it finds untaken.
            if (!wait_room(s, own, 2 * (small_max + 1))) {
                break;
            }
            if (!s.slots[i].taken.exchange(true, std::memory_order_acq_rel)) {
                read_entry(s, r, i, own.path);
            }
        }
        wake_writer(s);
    }
    wake_writer(s);
    return nullptr;
}

} // namespace

struct ReadAhead {
    std::unique_ptr<Shared> shared;
    std::vector<pthread_t> threads;
    std::size_t max = 0;
    int sleeps = 0;
};

namespace {

// Room for `max` readers' memory, its pages faulted in as they are used.
bool map_readers(Shared &s, std::size_t max) {
    const std::size_t n = max * reader_memory;
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    s.memory.p = static_cast<char *>(p);
    s.memory.n = n;
    return true;
}

// The memory of reader `r`, set out unless it is already.
bool prepare_reader(Shared &s, std::size_t r) {
    Ring &ring = s.rings[r];
    if (ring.buf != nullptr) {
        return true;
    }
    char *at = s.memory.p + r * reader_memory;
    if (mprotect(at, guard_size, PROT_NONE) != 0) {
        return false;
    }
    ring.stack = at;
    ring.buf = at + reader_stack;
    ring.path.reserve(PATH_MAX);
    return true;
}

bool add_reader(ReadAhead &ra) {
    const std::size_t r = ra.threads.size();
    if (!prepare_reader(*ra.shared, r)) {
        return false;
    }
    Ring &ring = ra.shared->rings[r];
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    // A stack of its own: glibc hands back the pages of one it made itself
    // when the thread ends, which stops every CPU that ran the process.
    const bool set =
        pthread_attr_setstack(&attr, ring.stack + guard_size, reader_stack - guard_size) == 0;
    ring.pool = ra.shared.get();
    pthread_t t{};
    const bool started = set && pthread_create(&t, &attr, reader_main, &ring) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        return false;
    }
    ra.threads.push_back(t);
    return true;
}

// The writer slept: where readers keep it waiting, more of them may help.
void maybe_grow(ReadAhead &ra) {
    if (++ra.sleeps < sleeps_per_reader || ra.threads.size() >= ra.max) {
        return;
    }
    ra.sleeps = 0;
    if (ra.shared->next.load(std::memory_order_relaxed) < ra.shared->count) {
        (void)add_reader(ra);
    }
}

bool spin_until(const std::function<bool()> &ready) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (int k = 1;; ++k) {
        if (ready()) {
            return true;
        }
        cpu_relax();
        if (k % 64 == 0 && std::chrono::steady_clock::now() > until) {
            return false;
        }
    }
}

void sleep_until(Shared &s, std::size_t i, const std::function<bool()> &ready) {
    s.writer_waits.store(i, std::memory_order_seq_cst);
    if (!ready()) {
        std::unique_lock<std::mutex> lock(s.m);
        s.writer_cv.wait(lock, ready);
    }
    s.writer_waits.store(nobody, std::memory_order_seq_cst);
}

void stop_readers(ReadAhead &ra) {
    Shared &s = *ra.shared;
    s.stop.store(true, std::memory_order_seq_cst);
    for (std::size_t r = 0; r < ra.threads.size(); ++r) {
        const std::lock_guard<std::mutex> lock(s.rings[r].m);
        s.rings[r].cv.notify_one();
    }
}

// The first `first` readers, their memory all set out before any starts.
void start_readers(ReadAhead &ra, std::size_t first) {
    ra.threads.reserve(ra.max);
    for (std::size_t k = 0; k < first; ++k) {
        if (!prepare_reader(*ra.shared, k)) {
            break; // what could be set out is started
        }
    }
    for (std::size_t k = 0; k < first; ++k) {
        if (!add_reader(ra)) {
            break;
        }
    }
}

} // namespace

ReadAheadPtr read_ahead_start(int dirfd, std::shared_ptr<const Listing> listing, dev_t bundle_dev,
                              ino_t bundle_ino, const AheadMaps &maps, bool statuses) {
    const std::size_t count = listing->entries.size();
    const std::size_t max = readers_max(count);
    if (max == 0) {
        return nullptr;
    }
    auto shared = std::make_unique<Shared>();
    shared->dirfd.reset(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (shared->dirfd.fd < 0) {
        return nullptr;
    }
    shared->listing = std::move(listing);
    shared->dev = bundle_dev;
    shared->ino = bundle_ino;
    if (maps.maps) {
        shared->maps = maps.maps;
        shared->source_dir = maps.source_dir;
        shared->linked = std::make_unique<std::unique_ptr<LinkedMap>[]>(count);
    }
    if (statuses) {
        shared->statuses = std::make_unique<SourceState[]>(count);
    }
    shared->count = count;
    shared->slots = std::make_unique<Slot[]>(count);
    shared->rings = std::make_unique<Ring[]>(max);
    if (!map_readers(*shared, max)) {
        return nullptr;
    }
    ReadAheadPtr ra(new ReadAhead{std::move(shared), {}, max, 0});
    start_readers(*ra, readers_first(count, max));
    if (ra->threads.empty()) {
        return nullptr;
    }
    return ra;
}

AheadEntry read_ahead_wait(ReadAhead &ra, std::size_t i,
                           const std::function<void(bool opened)> &before_sleep) {
    Shared &s = *ra.shared;
    Slot &slot = s.slots[i];
    const std::function<bool()> ready = [&] {
        // seq_cst: with the store to `writer_waits`, this pairs with
        // wake_writer(), so that one side always sees the other.
        return finished(slot.state.load(std::memory_order_seq_cst));
    };
    // Rather than wait for a reader that has not started on it, the writer
    // takes the entry itself.
    if (!ready() && !slot.taken.exchange(true, std::memory_order_acq_rel)) {
        return {Ahead::writer, 0, nullptr, 0, {}};
    }
    if (!ready() && !spin_until(ready)) {
        before_sleep(slot.state.load(std::memory_order_acquire) == Ahead::opened);
        const auto start = std::chrono::steady_clock::now();
        sleep_until(s, i, ready);
        if (std::chrono::steady_clock::now() - start >= long_sleep) {
            maybe_grow(ra);
        }
    }
    const Ahead st = slot.state.load(std::memory_order_acquire);
    if (st == Ahead::pending) {
        return {Ahead::writer, 0, nullptr, 0, {}}; // the readers stopped short of it
    }
    if (st == Ahead::opened || st == Ahead::reopen || st == Ahead::writer || st == Ahead::self) {
        return {st, 0, nullptr, 0, {}}; // the reader may still be filling the rest
    }
    const char *data = s.rings[slot.reader].buf + (slot.end - slot.len) % ring_size;
    AheadEntry e{st, slot.err, data, slot.len, {}};
    if (s.maps && st == Ahead::read) {
        hand_map(s, i, e.map);
    }
    if (s.statuses) {
        e.st = &s.statuses[i];
    }
    return e;
}

void read_ahead_answers(const ReadAhead &ra) {
    ra.shared->answers.store(true, std::memory_order_release);
}

void read_ahead_release(const ReadAhead &ra, std::size_t i) {
    Shared &s = *ra.shared;
    const Slot &slot = s.slots[i];
    Ring &ring = s.rings[slot.reader];
    ring.tail.store(slot.end, std::memory_order_seq_cst);
    if (slot.end >= ring.wake_at.load(std::memory_order_seq_cst)) {
        const std::lock_guard<std::mutex> lock(ring.m);
        ring.cv.notify_one();
    }
}

// Every reader is stopped and joined, never left running: a reader left
// would hold its descriptors, and its memory, which a watch's next build
// would map again.
void ReadAheadDelete::operator()(ReadAhead *ra) const {
    stop_readers(*ra);
    for (const pthread_t t : ra->threads) {
        pthread_join(t, nullptr);
    }
    delete ra;
}
#endif
