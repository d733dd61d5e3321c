// map_take: a watch's next map takes over the parts of sources that did not
// change from the map file the last one wrote. Every map so made must be,
// byte for byte, the map made afresh from the same sources in the same
// order; where it cannot be, map_take says so. A table of cases over one
// first map, then sequences of builds, each taking from the one before.
#include "fd_io.hpp"
#include "source_map.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// A source: its name in src/, its text, and its own map (empty for none),
// which a line at its end links to.
struct Src {
    std::string name;
    std::string text;
    std::string map;
    bool operator==(const Src &o) const { return name == o.name && text == o.text && map == o.map; }
};

// A source's own maps: their originals and names, some shared between them.
const char *const own_maps[] = {
    R"j({"version":3,"sources":["o/one.ts"],"names":["n1"],"mappings":"AAAAA",)j"
    R"j("sourcesContent":["one()"]})j",
    R"j({"version":3,"sources":["o/two.ts","o/three.ts"],"names":["n2","n3"],)j"
    R"j("mappings":"AAAAA;ACAAC"})j",
    R"j({"version":3,"sources":["o/one.ts"],"names":[],"mappings":"AAAA;AACA",)j"
    R"j("sourcesContent":["uno()"]})j",
    R"j({"version":3,"sources":["o/four.ts"],"names":["n1","n4"],"mappings":"AAAAA;AACAC",)j"
    R"j("sourcesContent":["four()\n"]})j",
    R"j({"version":3,"sources":["o/five.ts"],"names":["n5"],"mappings":"AAAAA;AACAA"})j",
    // o/one.ts again, its content not given.
    R"j({"version":3,"sources":["o/one.ts"],"names":[],"mappings":"AAAA;AACA"})j",
};

Src self_src(const std::string &name, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += name + "_" + std::to_string(i) + "();\n";
    }
    return {name, text, ""};
}

Src mapped_src(const std::string &name, int lines, int map) {
    Src s = self_src(name, lines);
    s.map = own_maps[map];
    return s;
}

struct Maps {
    TempDir t;
    std::string bundle = t / "out.js";
    std::string map_path = bundle + ".map";
    Maps() { mkdir((t / "src").c_str(), 0755); }
};

// Feeds `s` as the bundle writer does, its own map put beside it first.
void feed(SourceMap &m, const Maps &ms, const Src &s) {
    const std::string joined = ms.t / ("src/" + s.name);
    std::string bytes = s.text;
    if (!s.map.empty()) {
        write_file(joined + ".map", s.map);
        bytes += "//# sourceMappingURL=" + s.name + ".map\n";
    }
    map_header(m, joined);
    map_bytes(m, bytes.data(), bytes.size());
    (void)map_source_end(m);
}

// A step of a build: part `part` of the last map taken over, or, where it
// is -1, `src` fed.
struct Step {
    int part;
    Src src;
};

struct Made {
    bool taken = true; // every map_take said yes
    int written = -1;  // map_write's result
    std::string bytes; // the map file it wrote
    std::shared_ptr<const MapLast> last;
};

Made write_map(SourceMap &m, const Maps &ms, Made made) {
    made.written = capture([&m] { return map_write(m); }).result;
    made.bytes = made.written == 0 ? read_file(ms.map_path) : "";
    made.last = map_last(m);
    return made;
}

Made build(const Maps &ms, const std::vector<Step> &steps, const MapLast *last, int fd) {
    SourceMapPtr m = map_new(ms.bundle.c_str(), ".js");
    map_keep(*m);
    Made made;
    for (const Step &s : steps) {
        if (s.part < 0) {
            feed(*m, ms, s.src);
        } else if (!map_take(*m, *last, static_cast<std::size_t>(s.part), fd)) {
            made.taken = false;
            return made;
        }
    }
    return write_map(*m, ms, made);
}

Made fresh(const Maps &ms, const std::vector<Src> &srcs) {
    std::vector<Step> steps;
    for (const Src &s : srcs) {
        steps.push_back({-1, s});
    }
    return build(ms, steps, nullptr, -1);
}

// The first map's sources: to themselves and through their own maps.
std::vector<Src> first_sources() {
    return {self_src("a.js", 2), mapped_src("b.js", 1, 0), self_src("c.js", 3),
            mapped_src("d.js", 2, 1), self_src("e.js", 1)};
}

struct Case {
    const char *what;
    std::vector<Step> steps; // parts of the first map, and sources fed
};

Step take(int part) { return {part, {}}; }
Step fed(Src s) { return {-1, std::move(s)}; }

TEST(MapTake, TakenPartsGiveTheBytesOfAMapMadeAfresh) {
    const std::vector<Src> first = first_sources();
    const auto as_fed = [&first](int part) { return fed(first[static_cast<std::size_t>(part)]); };
    const std::vector<Case> cases{
        {"the first part", {take(0), as_fed(1), as_fed(2), as_fed(3), as_fed(4)}},
        {"a middle part", {as_fed(0), as_fed(1), take(2), as_fed(3), as_fed(4)}},
        {"a mapped middle part", {as_fed(0), as_fed(1), as_fed(2), take(3), as_fed(4)}},
        {"every part", {take(0), take(1), take(2), take(3), take(4)}},
        {"parts after a source read again that grew",
         {fed(self_src("a.js", 7)), take(1), take(2), take(3), take(4)}},
        {"parts after a source read again that shrank to nothing",
         {fed(self_src("a.js", 0)), take(1), take(2), take(3), take(4)}},
        {"parts after a source that went", {take(1), take(2), take(3), take(4)}},
        {"parts after a source that came",
         {fed(mapped_src("0.js", 3, 4)), take(0), take(1), take(2), take(3), take(4)}},
        {"parts after a source whose own map now adds more",
         {take(0), fed(mapped_src("b.js", 2, 1)), take(2), fed(self_src("d.js", 4)), take(4)}},
        {"parts after a mapped source that is now mapped to itself",
         {take(0), fed(self_src("b.js", 1)), take(2), take(3), take(4)}},
        {"parts in another order", {take(4), take(3), fed(self_src("x.js", 2)), take(0)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Maps ms;
        const Made one = fresh(ms, first);
        ASSERT_EQ(one.written, 0);
        ASSERT_TRUE(one.last);
        const Fd fd(open(ms.map_path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.fd, 0);
        const Made again = build(ms, c.steps, one.last.get(), fd.fd);
        ASSERT_TRUE(again.taken);
        ASSERT_EQ(again.written, 0);
        std::vector<Src> srcs;
        for (const Step &s : c.steps) {
            srcs.push_back(s.part < 0 ? s.src : first[static_cast<std::size_t>(s.part)]);
        }
        const Made want = fresh(ms, srcs);
        ASSERT_EQ(want.written, 0);
        EXPECT_EQ(again.bytes, want.bytes);
    }
}

// Where a map made afresh would point a part at an item another part adds,
// the part cannot be taken over.
TEST(MapTake, APartThatWouldShareAnItemIsRefused) {
    const Maps ms;
    // b.js and f.js name o/one.ts; f.js's part adds none: it is not its own.
    std::vector<Src> first = first_sources();
    first.push_back(mapped_src("f.js", 2, 2));
    const Made one = fresh(ms, first);
    ASSERT_EQ(one.written, 0);
    EXPECT_TRUE(map_part_own(*one.last, 3));
    EXPECT_FALSE(map_part_own(*one.last, 5));
    const Fd fd(open(ms.map_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    EXPECT_FALSE(build(ms, {take(0), take(5)}, one.last.get(), fd.fd).taken);
    // d.js's originals, which a source before it now names too.
    EXPECT_FALSE(
        build(ms, {take(0), fed(mapped_src("b.js", 1, 1)), take(3)}, one.last.get(), fd.fd).taken);
    // A name it adds, now added before it.
    EXPECT_FALSE(build(ms, {fed(mapped_src("z.js", 1, 3)), take(1)}, one.last.get(), fd.fd).taken);
}

// Parts are read at their offsets: where the descriptor stands is no matter.
// A file cut short fails the map rather than leaving it short.
TEST(MapTake, ReadAtOffsetsAndACutFileFailsTheMap) {
    const Maps ms;
    const std::vector<Src> first = first_sources();
    const Made one = fresh(ms, first);
    ASSERT_EQ(one.written, 0);
    const Fd fd(open(ms.map_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    ASSERT_GT(lseek(fd.fd, 0, SEEK_END), 0);
    const Made again =
        build(ms, {take(0), take(1), take(2), take(3), take(4)}, one.last.get(), fd.fd);
    ASSERT_TRUE(again.taken);
    EXPECT_EQ(again.bytes, one.bytes);

    const std::string cut_path = ms.t / "cut.map";
    write_file(cut_path, one.bytes.substr(0, one.bytes.size() / 3));
    const Fd cut(open(cut_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(cut.fd, 0);
    const Made from_cut = build(ms, {fed(self_src("a.js", 5)), take(1), take(2), take(3), take(4)},
                                one.last.get(), cut.fd);
    EXPECT_TRUE(!from_cut.taken || from_cut.written != 0)
        << "a map taken from a cut file was written:\n"
        << from_cut.bytes;
}

// ---- Sequences of builds, each taking what it can from the last ----

struct Watch {
    const Maps &ms;
    std::mt19937 rng;
    std::vector<Src> srcs;
    int serial = 0;
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    }
    Src any(const std::string &name) {
        const int lines = static_cast<int>(pick(4));
        return pick(2) == 0 ? self_src(name, lines)
                            : mapped_src(name, lines, static_cast<int>(pick(std::size(own_maps))));
    }
};

void change(Watch &w) {
    const std::size_t n = w.srcs.size();
    switch (n == 0 ? 0 : w.pick(5)) {
    case 0: // one comes
        w.srcs.insert(w.srcs.begin() + static_cast<std::ptrdiff_t>(w.pick(n + 1)),
                      w.any("s" + std::to_string(w.serial++) + ".js"));
        break;
    case 1: // one goes
        w.srcs.erase(w.srcs.begin() + static_cast<std::ptrdiff_t>(w.pick(n)));
        break;
    case 2: // two change places
        std::swap(w.srcs[w.pick(n)], w.srcs[w.pick(n)]);
        break;
    default: { // one is edited, or its own map
        Src &s = w.srcs[w.pick(n)];
        s = w.any(s.name);
        break;
    }
    }
}

TEST(MapTake, SequencesOfBuildsGiveTheBytesOfAMapMadeAfresh) {
    for (const unsigned seed : {7u, 8u, 9u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Maps ms;
        Watch w{ms, std::mt19937(seed), {}, 0};
        for (int i = 0; i < 6; ++i) {
            w.srcs.push_back(w.any("s" + std::to_string(w.serial++) + ".js"));
        }
        Made last = fresh(ms, w.srcs);
        ASSERT_EQ(last.written, 0);
        std::vector<Src> parts = w.srcs; // what each part of the last map was made of
        std::size_t taken = 0;
        for (int step = 0; step < 30; ++step) {
            const Fd fd(open(ms.map_path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(fd.fd, 0);
            for (std::size_t k = 1 + w.pick(2); k > 0; --k) {
                change(w);
            }
            std::vector<Step> steps;
            std::vector<bool> used(parts.size(), false);
            for (const Src &s : w.srcs) {
                int part = -1;
                for (std::size_t p = 0; p < parts.size() && part < 0; ++p) {
                    if (!used[p] && parts[p] == s && map_part_own(*last.last, p)) {
                        used[p] = true;
                        part = static_cast<int>(p);
                    }
                }
                steps.push_back({part, s});
                taken += part >= 0 ? 1 : 0;
            }
            Made again = build(ms, steps, last.last.get(), fd.fd);
            if (!again.taken) {
                again = fresh(ms, w.srcs); // what a watch does then: a full build
            }
            ASSERT_EQ(again.written, 0);
            const std::string made = again.bytes;
            const Made want = fresh(ms, w.srcs);
            // The map file now holds these bytes: the next build takes from it.
            ASSERT_EQ(made, want.bytes) << "step " << step;
            last = std::move(again);
            parts = w.srcs;
        }
        EXPECT_GT(taken, 30u); // the sequence did take parts over
    }
}

// An original that a part adds without content takes the content a later
// source's own map gives it. Once that source is gone, a map made afresh
// has no content for it: the part taken over must not bring that of the
// source that went.
TEST(MapTake, ContentALaterSourceGaveIsNotTakenOverWithThePart) {
    const Maps ms;
    const Made one = fresh(ms, {mapped_src("f.js", 1, 5), mapped_src("b.js", 1, 0)});
    ASSERT_EQ(one.written, 0);
    // Refused is right too: the source is then read again.
    const Fd fd(open(ms.map_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    const Made again = build(ms, {take(0)}, one.last.get(), fd.fd);
    const Made want = fresh(ms, {mapped_src("f.js", 1, 5)});
    ASSERT_EQ(want.written, 0);
    EXPECT_TRUE(!again.taken || again.bytes == want.bytes) << "taken over:\n"
                                                           << again.bytes << "afresh:\n"
                                                           << want.bytes;
}

} // namespace
