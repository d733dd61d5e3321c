// The source map beside a bundle: its JSON and mappings against a model of
// the bundle's lines, UTF-8 checks across split writes, paths relative to the
// map, the trailer, whole replacement, and real consumers (node and Mozilla's
// source-map package).
#include "js_tools.hpp"
#include "mervolt.hpp"
#include "source_map.hpp"
#include "test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace testing_support;

namespace {

// ---- A small JSON reader, enough for a source map ----

struct Json {
    // The kind says which of the fields below was filled; the others keep their defaults. A null
    // therefore has empty text, which the UTF-8 test relies on when it compares the text of a
    // refused source with an empty string.
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool truth = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // Searches in order and returns the first match, or nullptr when the key is absent. The
    // pointer leads into members, so it holds only while this value is alive and unchanged.
    const Json *get(const std::string &key) const {
        for (const auto &[k, v] : members) {
            if (k == key) {
                return &v;
            }
        }
        return nullptr;
    }
};

// A cursor over a text it does not own: the string must outlive the reader. The parsing functions
// share it, moving i forward and clearing ok on malformed input.
struct Reader {
    const std::string &s;
    std::size_t i = 0;
    bool ok = true;

    void space() {
        // strchr also matches the terminating zero of its set, so without the last test a NUL byte
        // in the text would pass as white space.
        while (i < s.size() && std::strchr(" \t\r\n", s[i]) != nullptr && s[i] != '\0') {
            ++i;
        }
    }
    // Skips white space first and moves past c only on a match, so callers can try one character
    // after another at the same place. At the end of the text it returns false.
    bool eat(char c) {
        space();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool word(const char *w) {
        space();
        const std::size_t n = std::strlen(w);
        // The position never exceeds the text's size here, which compare requires. Near the end it
        // compares the shorter remainder, so a cut-off word does not match.
        if (s.compare(i, n, w) == 0) {
            i += n;
            return true;
        }
        return false;
    }
};

// The code point's size picks one to four bytes, and each byte after the first carries six bits.
// U+20AC falls in the third range: 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c give e2 82 ac.
void put_utf8(std::string &out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

unsigned long hex4(Reader &r) {
    // With fewer than four characters left the parse fails and the cursor stays where it is; the
    // zero returned is only a filler.
    if (r.i + 4 > r.s.size()) {
        r.ok = false;
        return 0;
    }
    const unsigned long v = std::strtoul(r.s.substr(r.i, 4).c_str(), nullptr, 16);
    r.i += 4;
    return v;
}

// Turns a quoted string back into raw bytes, so the result can be compared with a source file byte
// for byte. Bytes from 0x80 up are copied as they come; they are not checked as UTF-8 here.
std::string read_string(Reader &r) {
    std::string out;
    if (!r.eat('"')) {
        r.ok = false;
        return out;
    }
    while (r.ok && r.i < r.s.size() && r.s[r.i] != '"') {
        const char c = r.s[r.i++];
        if (static_cast<unsigned char>(c) < 0x20) {
            r.ok = false; // JSON forbids raw control characters in strings
        } else if (c != '\\') {
            out.push_back(c);
        } else if (r.i < r.s.size()) {
            const char e = r.s[r.i++];
            // The two strings run in parallel: the place of the escape letter in the first picks
            // the byte in the second. The letter n is at index 5, where the second holds a line
            // feed.
            const char *from = "\"\\/bfnrt";
            const char *to = "\"\\/\b\f\n\r\t";
            // A NUL after the backslash would match the terminator of the set, so it is ruled out
            // separately.
            if (const char *p = std::strchr(from, e); p != nullptr && e != '\0') {
                out.push_back(to[p - from]);
            } else if (e == 'u') {
                unsigned long cp = hex4(r);
                if (cp >= 0xd800 && cp < 0xdc00 && r.word("\\u")) {
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (hex4(r) - 0xdc00);
                }
                put_utf8(out, cp);
            } else {
                r.ok = false;
            }
        }
    }
    r.ok = r.ok && r.eat('"');
    return out;
}

// Recursive descent: the next character after white space decides the kind, and arrays and objects
// call back here for their contents. A text that ends where a value should start clears ok.
Json read_value(Reader &r) {
    Json v;
    r.space();
    if (r.i >= r.s.size()) {
        r.ok = false;
    } else if (r.s[r.i] == '"') {
        v.kind = Json::Kind::string;
        v.text = read_string(r);
    } else if (r.eat('[')) {
        v.kind = Json::Kind::array;
        // The empty array is taken before the loop, because the loop body demands a value. For the
        // same reason a comma right before the closing bracket fails: the bracket is then read as
        // a number, and strtod takes nothing.
        if (!r.eat(']')) {
            do {
                v.items.push_back(read_value(r));
            } while (r.ok && r.eat(','));
            r.ok = r.ok && r.eat(']');
        }
    } else if (r.eat('{')) {
        v.kind = Json::Kind::object;
        if (!r.eat('}')) {
            do {
                std::string key = read_string(r);
                r.ok = r.ok && r.eat(':');
                v.members.emplace_back(std::move(key), read_value(r));
            } while (r.ok && r.eat(','));
            r.ok = r.ok && r.eat('}');
        }
    } else if (r.word("null")) {
    } else if (r.word("true")) {
        v.kind = Json::Kind::boolean;
        v.truth = true;
    } else if (r.word("false")) {
        v.kind = Json::Kind::boolean;
    } else {
        char *end = nullptr;
        v.kind = Json::Kind::number;
        // strtod needs a terminated string, which c_str gives, and reports through end where it
        // stopped. An end equal to the start means no number was there.
        v.number = std::strtod(r.s.c_str() + r.i, &end);
        r.ok = end != r.s.c_str() + r.i;
        r.i = static_cast<std::size_t>(end - r.s.c_str());
    }
    return v;
}

std::optional<Json> parse_json(const std::string &s) {
    Reader r{s};
    Json v = read_value(r);
    r.space();
    // One value must account for the whole text apart from white space, so anything written after
    // the closing brace of a map makes the parse fail.
    if (!r.ok || r.i != s.size()) {
        return std::nullopt;
    }
    return v;
}

// ---- Mappings, decoded here from base64 VLQ ----

struct Segment {
    // A vector rather than four members, because the number of fields is itself checked:
    // expect_map compares it with a list of exactly four.
    std::vector<long> fields; // absolute values: column, source, line, source column
};
using Lines = std::vector<std::vector<Segment>>;

// Reads one number from position i and leaves i after it. A digit carries five bits, lowest group
// first, and bit 32 says another follows; the lowest bit of the sum is the sign. For gB the digits
// are 32 and 1, giving 1 << 5 = 32 and so 16; D is 3, giving -1.
std::optional<long> read_vlq(const std::string &m, std::size_t &i) {
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned long value = 0;
    unsigned shift = 0;
    for (;;) {
        // The shift bound admits thirteen digits, the last at shift 60, so a run of continuation
        // digits cannot shift past a 64-bit value. The end of the text inside a number is a
        // failure too.
        if (i >= m.size() || digits.find(m[i]) == std::string::npos || shift > 60) {
            return std::nullopt;
        }
        const auto d = static_cast<unsigned long>(digits.find(m[i++]));
        value |= (d & 31) << shift;
        shift += 5;
        if ((d & 32) == 0) {
            break;
        }
    }
    const auto magnitude = static_cast<long>(value >> 1);
    return (value & 1) != 0 ? -magnitude : magnitude;
}

// Fields are relative: the column to the line's previous segment, the others
// to the previous segment anywhere.
std::optional<Lines> decode_mappings(const std::string &m) {
    // The first line exists before any semicolon, so n semicolons give n + 1 lines and an empty
    // string gives one empty line.
    Lines lines(1);
    long prev[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    while (i < m.size()) {
        if (m[i] == ';') {
            lines.emplace_back();
            // Only the column starts again on a new line. Source, source line and source column
            // carry over, which is why a later source can begin with a negative line step.
            prev[0] = 0;
            ++i;
            continue;
        }
        if (m[i] == ',') {
            ++i;
            continue;
        }
        Segment seg;
        // Numbers follow one another without a separator, so a segment runs until a comma, a
        // semicolon or the end of the text.
        while (i < m.size() && m[i] != ',' && m[i] != ';') {
            const std::optional<long> v = read_vlq(m, i);
            // Five fields is the most a segment may have; a sixth makes the whole string invalid.
            if (!v || seg.fields.size() == 5) {
                return std::nullopt;
            }
            const std::size_t f = seg.fields.size();
            // The running values cover the first four fields only. A fifth is kept as it was read,
            // since nothing here adds it up.
            seg.fields.push_back((f < 4 ? prev[f] : 0) + *v);
            if (f < 4) {
                prev[f] = seg.fields.back();
            }
        }
        lines.back().push_back(seg);
    }
    return lines;
}

// ---- What a bundle and its map must be, modelled from the sources alone ----

struct Source {
    // The path as the bundle's header spells it, the directory string and the name put together.
    std::string joined;
    std::string content;
};

using LineOrigin = std::optional<std::pair<long, long>>; // source index, source line

// The bundle's text with an origin for each of its lines. Lines of headers and of the trailer have
// none, and expect_map demands that they map to nothing.
struct Model {
    std::string bundle;
    std::vector<LineOrigin> lines; // for every line of the bundle
};

// Works in two passes. The first joins headers and contents and notes the offset where each source
// line begins; the second counts the line feeds of the finished text and hangs those origins on
// bundle lines. Line numbers thus come from the bytes alone, with no knowledge of how many lines a
// header takes.
Model model_bundle(const std::vector<Source> &sources, const std::string &trailer) {
    Model m;
    std::vector<std::pair<std::size_t, std::pair<long, long>>> starts; // offset, origin
    for (std::size_t s = 0; s < sources.size(); ++s) {
        m.bundle += header(sources[s].joined);
        const std::size_t off = m.bundle.size();
        const std::string &c = sources[s].content;
        long line = 0;
        for (std::size_t k = 0; k < c.size(); ++k) {
            if (k == 0 || c[k - 1] == '\n') {
                starts.push_back({off + k, {static_cast<long>(s), line++}});
            }
        }
        m.bundle += c;
    }
    m.bundle += trailer;
    // Walk the bundle once, numbering lines, and place each start on its line.
    m.lines.emplace_back();
    // Starts were pushed in rising offset order, so one cursor is enough.
    std::size_t next = 0;
    for (std::size_t i = 0; i <= m.bundle.size(); ++i) {
        // The origin is placed before the line feed is looked at. On an empty source line the byte
        // at i is itself the line feed, and the other order would put the origin one line too far
        // down.
        if (next < starts.size() && starts[next].first == i) {
            m.lines.back() = starts[next++].second;
        }
        if (i < m.bundle.size() && m.bundle[i] == '\n') {
            m.lines.emplace_back();
        }
    }
    return m;
}

bool valid_utf8_by_decoding(const std::string &s) {
    // Independent of the code under test: decode every sequence and check the
    // code point it spells against the ranges UTF-8 allows for its length.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The leading bits give the length: 110 is two bytes, 1110 three, 11110 four. A
        // continuation byte or a lead from 0xf8 up matches none and gets 0, which is refused.
        const int len = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            return false;
        }
        // The mask drops the length bits of the lead: 0x1f for two bytes, 0x0f for three, 0x07 for
        // four.
        unsigned long cp = len == 1 ? c : c & (0x7f >> len);
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b >> 6 != 2) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3f);
        }
        // Indexed by length, the smallest code point that needs that many bytes. The pair c0 af
        // decodes to 0x2f, below 0x80, so it is refused as overlong.
        const unsigned long min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// Checks the whole map against the model; `rel` are the expected sources.
void expect_map(const std::string &map_text, const std::string &file, const Model &model,
                const std::vector<Source> &sources, const std::vector<std::string> &rel) {
    // The fatal assertions below leave this function only; the calling test goes on, with the
    // failure recorded.
    const std::optional<Json> map = parse_json(map_text);
    ASSERT_TRUE(map) << "not JSON: " << map_text.substr(0, 200);
    ASSERT_EQ(map->kind, Json::Kind::object);
    // The later lines dereference what get returns without asking again, so the six members must
    // be known to exist first.
    ASSERT_TRUE(map->get("version") && map->get("file") && map->get("sources") &&
                map->get("sourcesContent") && map->get("names") && map->get("mappings"));
    EXPECT_EQ(map->get("version")->number, 3);
    EXPECT_EQ(map->get("file")->text, file);
    EXPECT_EQ(map->get("names")->kind, Json::Kind::array);
    EXPECT_TRUE(map->get("names")->items.empty());
    const Json &src = *map->get("sources");
    const Json &content = *map->get("sourcesContent");
    ASSERT_EQ(src.items.size(), sources.size());
    ASSERT_EQ(content.items.size(), sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
        EXPECT_EQ(src.items[s].text, rel[s]) << s;
        // Text that is not UTF-8 must appear as null, keeping its slot so that the two arrays stay
        // aligned. Its lines are still mapped and are checked further down like the rest.
        if (valid_utf8_by_decoding(sources[s].content)) {
            EXPECT_EQ(content.items[s].kind, Json::Kind::string) << s;
            EXPECT_EQ(content.items[s].text, sources[s].content) << s;
        } else {
            EXPECT_EQ(content.items[s].kind, Json::Kind::null) << s;
        }
    }
    const std::optional<Lines> lines = decode_mappings(map->get("mappings")->text);
    ASSERT_TRUE(lines) << map->get("mappings")->text;
    // The mappings may stop before the bundle does, since trailing lines without an origin need no
    // semicolons. Lines past their end are compared as empty ones.
    ASSERT_LE(lines->size(), model.lines.size());
    for (std::size_t g = 0; g < model.lines.size(); ++g) {
        const std::vector<Segment> none;
        const std::vector<Segment> &segs = g < lines->size() ? (*lines)[g] : none;
        if (!model.lines[g]) {
            EXPECT_TRUE(segs.empty()) << "bundle line " << g << " maps to something";
            continue;
        }
        // A mapped line has one segment, from its first column to the source line's first column;
        // finer positions are not expected.
        ASSERT_EQ(segs.size(), 1u) << "bundle line " << g;
        const std::vector<long> want{0, model.lines[g]->first, model.lines[g]->second, 0};
        EXPECT_EQ(segs[0].fields, want) << "bundle line " << g;
    }
}

// Restores the working directory on leaving a scope.
struct InDir {
    std::string old;
    explicit InDir(const std::string &dir) {
        char buf[4096];
        old = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // A copy would change the directory back a second time, at a moment nobody chose, so copying
    // is ruled out.
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;
    ~InDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

struct MapRun {
    Captured bundled;
    // The initial -1 is what remains when the bundle fails, so a test that asserts 0 here has
    // checked the bundle as well.
    int written = -1; // map_write's result, when the bundle succeeded
    std::string trailer;
};

// A build with a map, then the map written once the bundle is closed.
MapRun build_with_map(const std::string &bundle, const std::string &dir, const std::string &ext) {
    MapRun r;
    SourceMapPtr map = map_new(bundle.c_str(), ext.c_str());
    // The trailer is kept because tests feed it to model_bundle, and the map itself is gone once
    // this function returns.
    r.trailer = map_trailer(*map);
    const Plan plan = plan_plain(bundle.c_str(), dir.c_str(), ext.c_str());
    r.bundled = capture([&] {
        const BuildRecord made = bundle_build(plan, map.get());
        return made.status == Build::whole ? 0 : 1;
    });
    // The map is finished only after the build came back whole. Its messages are captured but
    // dropped, so a test that wants them calls map_write itself.
    if (r.bundled.result == 0) {
        r.written = capture([&] { return map_write(*map); }).result;
    }
    return r;
}

void write_sources(const std::string &dir,
                   const std::vector<std::pair<std::string, std::string>> &files) {
    // The result is ignored, so an existing directory is simply filled further. The path needs its
    // final slash, because names are appended directly to it.
    mkdir(dir.c_str(), 0700);
    for (const auto &[name, content] : files) {
        write_file(dir + name, content);
    }
}

// ---- The map's JSON and mappings ----

TEST(SourceMap, MappingsAndContentFollowTheBundleLines) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; // in byte order of the names
    };
    const Case cases[] = {
        {"final line feed or none", {{"a.js", "one();\n"}, {"b.js", "two();"}, {"c.js", "x\n\ny"}}},
        {"empty sources and empty lines",
         {{"a.js", ""}, {"b.js", "\n"}, {"c.js", "\n\n\n"}, {"d.js", ""}, {"e.js", "last"}}},
        {"escapes and CR", {{"a.js", "s = \"\\\\\" + '\t';\r\nx\r\n"}, {"b.js", "\x01\x1f\x7f"}}},
        {"names with line feeds and odd bytes",
         {{"\n.js", "n1\nn2"}, {"a\nb\n.js", "q\n"}, {"é \"q\".js", "é\n"}}},
        {"text that is not UTF-8 still maps",
         {{"a.js", "ok\n"}, {"b.js", "\xff\n\xfe\nline 3"}, {"c.js", "after\n"}}},
        {"a single source", {{"only.js", "a\nb\nc\n"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_sources(t / "src/", c.files);
        const MapRun r = build_with_map(t / "app.js", t / "src/", ".js");
        ASSERT_EQ(r.bundled.result, 0) << r.bundled.err;
        ASSERT_EQ(r.written, 0);
        std::vector<Source> sources;
        std::vector<std::string> rel;
        for (const auto &[name, content] : c.files) {
            sources.push_back({t / "src/" + name, content});
        }
        // The trailer is spelled out rather than taken from the run, so a wrong one shows up when
        // the bundle is compared.
        const Model model = model_bundle(sources, "\n//# sourceMappingURL=app.js.map");
        EXPECT_EQ(read_file(t / "app.js"), model.bundle);
        // The URL forms of the names above, as they were chosen.
        const std::vector<std::pair<std::string, std::string>> url_of = {
            {"\n.js", "%0A.js"}, {"a\nb\n.js", "a%0Ab%0A.js"}, {"é \"q\".js", "é%20%22q%22.js"}};
        for (const auto &[name, content] : c.files) {
            std::string u = name;
            for (const auto &[n, form] : url_of) {
                // Names without an entry in the table go into the map unchanged.
                u = name == n ? form : u;
            }
            rel.push_back("src/" + u);
        }
        expect_map(read_file(t / "app.js.map"), "app.js", model, sources, rel);
    }
}

// The trailer begins with a line feed, so the model has two lines, neither with an origin, and the
// map must have empty source lists and no segment.
TEST(SourceMap, NothingSelectedGivesAnEmptyMapAndTheTrailerAlone) {
    TempDir t;
    mkdir((t / "src").c_str(), 0700);
    write_file(t / "src/a.txt", "not selected");
    const MapRun r = build_with_map(t / "out.css", t / "src/", ".css");
    ASSERT_EQ(r.bundled.result, 0);
    ASSERT_EQ(r.written, 0);
    EXPECT_EQ(read_file(t / "out.css"), "\n/*# sourceMappingURL=out.css.map */");
    expect_map(read_file(t / "out.css.map"), "out.css", model_bundle({}, r.trailer), {}, {});
}

// The directory holds source index 0 with an empty string as content, not null. It has no lines,
// so z.js must be mapped as index 1; dropping the directory from the list would shift that number.
TEST(SourceMap, MatchingDirectoryHasItsHeaderAndEmptyContent) {
    TempDir t;
    write_sources(t / "src/", {{"z.js", "z\n"}});
    mkdir((t / "src/lib.js").c_str(), 0700);
    const MapRun r = build_with_map(t / "b.js", t / "src/", ".js");
    ASSERT_EQ(r.written, 0);
    const std::vector<Source> sources{{t / "src/lib.js", ""}, {t / "src/z.js", "z\n"}};
    expect_map(read_file(t / "b.js.map"), "b.js", model_bundle(sources, r.trailer), sources,
               {"src/lib.js", "src/z.js"});
}

// Large sources go through the bundle's read path in blocks, so sequences
// straddle the calls; a text that turns out not to be UTF-8 after more than
// the map's own block has been written is taken back out of the file.
TEST(SourceMap, LargeSourcesStreamAndInvalidOnesBecomeNull) {
    TempDir t;
    std::string text;
    // The loop passes 3 << 19 = 1572864 bytes. The text's own length goes into each line, so no
    // two lines are alike and a block lost or repeated would show.
    while (text.size() < (3u << 19)) {
        text += "l\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \"q\" \\ \t";
        text += std::to_string(text.size()) + "\n";
    }
    const std::string late_bad = text + "\xc3";      // ends inside a sequence
    const std::string bad = text + "\xed\xa0\x80\n"; // a surrogate near the end
    const std::string empty_lines(300000, '\n');     // mappings longer than the map's block
    write_sources(t / "src/", {{"a.js", text},
                               {"b.js", late_bad},
                               {"c.js", bad},
                               {"d.js", "d\n"},
                               {"e.js", empty_lines}});
    // Nothing here makes out/, so the build must. With the map in there the sources are reached
    // through ../.
    const MapRun r = build_with_map(t / "out/app.js", t / "src/", ".js");
    ASSERT_EQ(r.bundled.result, 0) << r.bundled.err;
    ASSERT_EQ(r.written, 0);
    const std::vector<Source> sources{{t / "src/a.js", text},
                                      {t / "src/b.js", late_bad},
                                      {t / "src/c.js", bad},
                                      {t / "src/d.js", "d\n"},
                                      {t / "src/e.js", empty_lines}};
    const Model model = model_bundle(sources, r.trailer);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
    EXPECT_TRUE(read_file(t / "out/app.js") == model.bundle);
    const std::string map = read_file(t / "out/app.js.map");
    expect_map(map, "app.js", model, sources,
               {"../src/a.js", "../src/b.js", "../src/c.js", "../src/d.js", "../src/e.js"});
}

// ---- UTF-8, fed in every split a writer may make ----

std::optional<Json> map_of_chunks(const std::string &dir, const std::string &content,
                                  std::size_t split) {
    // Drives the map directly, with no bundle written, in the order it needs: header, bytes, end
    // for each source, then the write. At either extreme of split one of the two calls passes zero
    // bytes.
    SourceMapPtr map = map_new((dir + "/b.js").c_str(), ".js");
    map_header(*map, dir + "/a.js");
    map_bytes(*map, content.data(), split);
    map_bytes(*map, content.data() + split, content.size() - split);
    (void)map_source_end(*map);
    // The second source shows that whatever the first left behind, a refused text or a half-read
    // sequence, does not touch the next.
    map_header(*map, dir + "/z.js");
    map_bytes(*map, "after\n", 6);
    (void)map_source_end(*map);
    if (capture([&] { return map_write(*map); }).result != 0) {
        return std::nullopt;
    }
    return parse_json(read_file(dir + "/b.js.map"));
}

TEST(SourceMap, Utf8IsCheckedAcrossSplitWrites) {
    struct Case {
        const char *what;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ASCII", "plain", true},
        {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"lowest of each length", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", true},
        {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", true},
        {"highest", "\xef\xbf\xbf\xf4\x8f\xbf\xbf", true},
        {"overlong two bytes", "a\xc0\xaf", false},
        {"overlong two bytes, C1", "a\xc1\xbf", false},
        {"overlong three bytes", "a\xe0\x80\xaf", false},
        {"overlong four bytes", "a\xf0\x80\x80\xaf", false},
        {"high surrogate", "a\xed\xa0\x80", false},
        {"low surrogate", "a\xed\xbf\xbf", false},
        {"past U+10FFFF", "a\xf4\x90\x80\x80", false},
        {"F5 lead", "a\xf5\x80\x80\x80", false},
        {"FF", "a\xff", false},
        {"lone continuation",
         "a\x80"
         "b",
         false},
        {"ends inside a sequence", "a\xe2\x82", false},
        {"ASCII inside a sequence",
         "a\xe2\x82"
         "b",
         false},
        {"lead after lead", "a\xc3\xc3\xa9", false},
    };
    TempDir t;
    for (const Case &c : cases) {
        // The bytes under test sit on the second of three lines. A sequence cut short therefore
        // meets a line feed, which must refuse the text and still count as a line.
        const std::string content = "x\n" + c.bytes + "\ny";
        for (std::size_t split = 0; split <= content.size(); ++split) {
            const std::optional<Json> map = map_of_chunks(t.path, content, split);
            ASSERT_TRUE(map) << c.what << ", split at " << split;
            const Json &got = map->get("sourcesContent")->items.at(0);
            EXPECT_EQ(got.kind, c.valid ? Json::Kind::string : Json::Kind::null)
                << c.what << ", split at " << split;
            EXPECT_EQ(got.text, c.valid ? content : "") << c.what << ", split at " << split;
            EXPECT_EQ(map->get("sourcesContent")->items.at(1).text, "after\n") << c.what;
            EXPECT_EQ(map->get("mappings")->text, ";;AAAA;AACA;AACA;;ACFA;") << c.what;
        }
        // Holds the table against the separate decoder, so a row marked wrongly fails by itself.
        EXPECT_EQ(c.valid, valid_utf8_by_decoding(c.bytes)) << "the case itself: " << c.what;
    }
}

// NUL and the other control bytes are included. The reader refuses raw ones below 0x20, so passing
// means they were escaped as well as restored.
TEST(SourceMap, EveryAsciiByteRoundTripsThroughJson) {
    TempDir t;
    std::string every;
    for (int c = 0; c < 0x80; ++c) {
        every.push_back(static_cast<char>(c));
    }
    // Five characters that look like escapes already. They have to be escaped once more, or
    // reading would shorten them.
    every += "\"\\\"\\\\";
    for (std::size_t split : {std::size_t{0}, std::size_t{17}, every.size()}) {
        const std::optional<Json> map = map_of_chunks(t.path, every, split);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->get("sourcesContent")->items.at(0).text, every) << split;
    }
}

// ---- Sources relative to the map's own directory ----

TEST(SourceMap, SourcesAreRelativeToTheMapDirectory) {
    struct Case {
        std::string bundle; // relative to the test's directory, or absolute with "@/"
        std::string dir;
        std::string want;
    };
    // The rows cover plain, dotted, doubled-slash and absolute paths on either side. In the URL
    // form valid UTF-8 stays as it is, while a byte that is not UTF-8 is written as a percent
    // escape.
    const Case cases[] = {
        {"dist/app.js", "src/", "../src/a.js"},
        {"app.js", "src/", "src/a.js"},
        {"./app.js", "./src/", "src/a.js"},
        {"src/app.js", "src/", "a.js"},
        {"src/sub/app.js", "src/", "../a.js"},
        {"dist/deep/er/app.js", "./src/../src//", "../../../src/a.js"},
        {"@/dist/app.js", "src/", "../src/a.js"},
        {"dist/app.js", "@/src/", "../src/a.js"},
        {"dist/../dist/./app.js", "src/", "../src/a.js"},
        {"dist/app.js", "src", "../srca.js"}, // the directory string is joined verbatim
        {"dist/app.js", "my #1%/", "../my%20%231%25/a.js"},
        {"dist/app.js", "a:b?/", "../a%3Ab%3F/a.js"},
        {"dist/app.js", "\xc3\xa9t\xc3\xa9/", "../\xc3\xa9t\xc3\xa9/a.js"},
        {"dist/app.js", "bad\xff/", "../bad%FF/a.js"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bundle + " from " + c.dir);
        TempDir t;
        // Declared after the temporary directory and so destroyed before it, which takes the
        // process out of the directory first.
        const InDir in(t.path);
        const auto place = [&](const std::string &p) {
            // Only the @ is cut off; the slash stays, so @/dist/app.js becomes the test's path
            // followed by /dist/app.js.
            return p.rfind("@/", 0) == 0 ? t.path + p.substr(1) : p;
        };
        mkdir("src", 0700);
        mkdir("src/sub", 0700);
        mkdir("my #1%", 0700);
        mkdir("a:b?", 0700);
        mkdir("\xc3\xa9t\xc3\xa9", 0700);
        mkdir("bad\xff", 0700);
        for (const char *d : {"src/", "my #1%/", "a:b?/", "\xc3\xa9t\xc3\xa9/", "bad\xff/"}) {
            write_file(std::string(d) + "a.js", "a\n");
        }
        // With the directory given as src and no slash, the entry a.js is opened as srca.js, so
        // that file has to exist.
        write_file("srca.js", "a\n");
        const MapRun r = build_with_map(place(c.bundle), place(c.dir), ".js");
        ASSERT_EQ(r.bundled.result, 0) << r.bundled.err;
        ASSERT_EQ(r.written, 0);
        const std::optional<Json> map = parse_json(read_file(place(c.bundle) + ".map"));
        ASSERT_TRUE(map);
        // In the row with src/app.js the bundle lies among its own sources; a count of one shows
        // that it was not taken as one.
        ASSERT_EQ(map->get("sources")->items.size(), 1u);
        EXPECT_EQ(map->get("sources")->items[0].text, c.want);
    }
}

// ---- The trailer, the extensions and the names ----

TEST(SourceMap, TrailerNamesTheMapInTheExtensionsComment) {
    struct Case {
        const char *bundle;
        const char *ext;
        const char *trailer;
        const char *file;
    };
    const Case cases[] = {
        {"dist/app.js", ".js", "\n//# sourceMappingURL=app.js.map", "app.js"},
        {"app.mjs", ".mjs", "\n//# sourceMappingURL=app.mjs.map", "app.mjs"},
        {"/x/y/app.cjs", ".cjs", "\n//# sourceMappingURL=app.cjs.map", "app.cjs"},
        {"site/all.css", ".css", "\n/*# sourceMappingURL=all.css.map */", "all.css"},
        // A URL ends at white space: it is escaped, with what a URL reads as syntax.
        {"my app*.css", ".css", "\n/*# sourceMappingURL=my%20app%2A.css.map */", "my app*.css"},
        {"a#b\n.js", ".js", "\n//# sourceMappingURL=a%23b%0A.js.map", "a#b\n.js"},
    };
    TempDir t;
    for (const Case &c : cases) {
        // No file exists under these names: the trailer follows from the bundle's name and the
        // extension alone.
        SourceMapPtr map = map_new(c.bundle, c.ext);
        EXPECT_EQ(map_trailer(*map), c.trailer) << c.bundle;
    }
    // The file name is JSON, not a URL.
    const InDir in(t.path);
    mkdir("s", 0700);
    write_file("s/a.js", "a");
    const MapRun r = build_with_map("a#b\n.js", "s/", ".js");
    ASSERT_EQ(r.written, 0);
    EXPECT_EQ(parse_json(read_file("a#b\n.js.map"))->get("file")->text, "a#b\n.js");
    EXPECT_EQ(read_file("a#b\n.js"), header("s/a.js") + "a" + r.trailer);
}

TEST(SourceMap, OnlyScriptAndStyleExtensionsTakeAMap) {
    for (const char *ext : {".js", ".mjs", ".cjs", ".css"}) {
        const Captured c = capture([&] { return map_extension_ok(ext) ? 0 : 1; });
        EXPECT_EQ(c.result, 0) << ext;
        EXPECT_EQ(c.err, "") << ext;
    }
    // The match is exact, so upper case, a missing dot and the empty string are all refused, with
    // one message that ends in the extension as given.
    for (const char *ext : {".ts", ".JS", ".map", "js", ""}) {
        const Captured c = capture([&] { return map_extension_ok(ext) ? 0 : 1; });
        EXPECT_EQ(c.result, 1) << ext;
        EXPECT_EQ(c.err, std::string("[mervolt] a source map is written for .js, .mjs, .cjs and "
                                     ".css bundles, not for ") +
                             ext + "\n");
    }
}

TEST(SourceMap, NameThatIsNotUtf8IsRefusedBeforeAnythingIsCreated) {
    TempDir t;
    write_sources(t / "src/",
                  {{"a.js", "a"}, {"b\xff.js", "b"}, {"c\xc3\xa9.js", "c"}, {"d\xc0\xaf.js", "d"}});
    const MapRun r = build_with_map(t / "out/app.js", t / "src/", ".js");
    EXPECT_EQ(r.bundled.result, 1);
    // Both bad names are reported, so the check goes on after the first. The valid two-byte name
    // passes without a line.
    EXPECT_EQ(r.bundled.err, "[mervolt] cannot map b\xff.js: the name is not valid UTF-8\n"
                             "[mervolt] cannot map d\xc0\xaf.js: the name is not valid UTF-8\n");
    EXPECT_EQ(list_dir(t.path), std::vector<std::string>{"src"});
    // A bundle already there is left as it was.
    mkdir((t / "out").c_str(), 0700);
    write_file(t / "out/app.js", "old");
    EXPECT_EQ(build_with_map(t / "out/app.js", t / "src/", ".js").bundled.result, 1);
    EXPECT_EQ(read_file(t / "out/app.js"), "old");
    EXPECT_EQ(list_dir(t / "out"), std::vector<std::string>{"app.js"});
}

// ---- Writing the map ----

TEST(SourceMap, OldMapIsReplacedWholeByRename) {
    TempDir t;
    write_sources(t / "src/", {{"a.js", "new\n"}});
    write_file(t / "app.js.map", std::string(100000, 'o'));
    // The second link keeps the old file reachable after the name app.js.map has moved to the new
    // one.
    ASSERT_EQ(link((t / "app.js.map").c_str(), (t / "old").c_str()), 0);
    // The mask belongs to the process, so it is fixed here to make the 0644 below certain and put
    // back right after the build.
    const mode_t old_mask = umask(022);
    const MapRun r = build_with_map(t / "app.js", t / "src/", ".js");
    umask(old_mask);
    ASSERT_EQ(r.written, 0);
    // The old file was not rewritten in place: a reader holding it sees it whole.
    EXPECT_EQ(read_file(t / "old"), std::string(100000, 'o'));
    const std::optional<Json> map = parse_json(read_file(t / "app.js.map"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->get("sourcesContent")->items.at(0).text, "new\n");
    EXPECT_EQ(mode_of(t / "app.js.map"), 0644u);
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"app.js", "app.js.map", "old", "src"}));
}

TEST(SourceMap, FailuresAreReportedAndLeaveNoTemporaryFile) {
    TempDir t;
    write_sources(t / "src/", {{"a.js", "a\n"}});
    // The map's name is taken by a directory: the rename fails.
    mkdir((t / "app.js.map").c_str(), 0700);
    // Built by hand because build_with_map throws away the messages of map_write, and here they
    // are what is checked.
    SourceMapPtr map = map_new((t / "app.js").c_str(), ".js");
    const std::string bundle = t / "app.js";
    const std::string dir = t / "src/";
    const Plan plan = plan_plain(bundle.c_str(), dir.c_str(), ".js");
    capture([&] { return static_cast<int>(bundle_build(plan, map.get()).status); });
    const Captured c = capture([&] { return map_write(*map); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err, "[mervolt] cannot write map " + t / "app.js.map" + ": Is a directory\n");
    // The bundle stays although its map failed, and no further name is left in the directory.
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"app.js", "app.js.map", "src"}));
    // The map's directory is gone before the first header: nothing can be created.
    SourceMapPtr lost = map_new((t / "gone/b.js").c_str(), ".js");
    map_header(*lost, t / "src/a.js");
    map_bytes(*lost, "a\n", 2);
    // The feeding calls give this test nothing to check; the failure has to come out here, as the
    // result -1 and one message.
    const Captured g = capture([&] { return map_write(*lost); });
    EXPECT_EQ(g.result, -1);
    EXPECT_EQ(g.err, "[mervolt] cannot write map " + t / "gone/b.js.map" +
                         ": No such file or directory\n");
}

TEST(SourceMap, UnwrittenMapLeavesNothingBehind) {
    TempDir t;
    SourceMapPtr map = map_new((t / "b.js").c_str(), ".js");
    map_header(*map, t / "a.js");
    map_bytes(*map, "a\n", 2);
    // A temporary file with a name only where the filesystem has no unnamed ones.
    EXPECT_LE(list_dir(t.path).size(), 1u);
    // Destroying a map that was never written must also remove its temporary file if that has a
    // name.
    map.reset();
    EXPECT_TRUE(list_dir(t.path).empty());
}

// A source is ended only by map_source_end. A header, or the map's finish,
// while one is open is the writer's error: a debug build stops on it; a
// release one ends the source as it came and writes the map it would have.
TEST(SourceMap, AnUnendedSourceStopsADebugBuildAndIsEndedAsItCameInRelease) {
#ifdef NDEBUG
    constexpr bool debug = false;
#else
    constexpr bool debug = true;
#endif
    // Puts one source of a single line into the map and, when end is false, leaves it open for the
    // next call to run into.
    const auto feed = [](SourceMap &map, const std::string &joined, bool end) {
        map_header(map, joined);
        map_bytes(map, "x\n", 2);
        if (end) {
            (void)map_source_end(map);
        }
    };
    TempDir t;
    mkdir((t / "whole").c_str(), 0700);
    SourceMapPtr whole = map_new((t / "whole/app.js").c_str(), ".js");
    feed(*whole, t / "whole/a.js", true);
    feed(*whole, t / "whole/b.js", true);
    ASSERT_EQ(capture([&] { return map_write(*whole); }).result, 0);
    // The reference for both rounds. Names in a map are relative to its own directory and the file
    // names repeat, so maps made in different directories can be compared byte for byte.
    const std::string want = read_file(t / "whole/app.js.map");
    for (const bool at_header : {true, false}) {
        const std::string dir = t / (at_header ? "header" : "finish");
        mkdir(dir.c_str(), 0700);
        SourceMapPtr map = map_new((dir + "/app.js").c_str(), ".js");
        // Not captured: the assertion's message is on standard error.
        const auto write = [&map] { return map_write(*map); };
        // In the first round a.js is left open and the next header meets it; in the second a.js is
        // ended and b.js is left open for the finish.
        feed(*map, dir + "/a.js", !at_header);
        int written = -1;
        if (at_header) {
            // In a debug build the statement runs in a child process that dies, so this process
            // still has a.js open and must end it and feed b.js below. In a release build it runs
            // right here, and doing that again would add b.js twice.
            EXPECT_DEBUG_DEATH(feed(*map, dir + "/b.js", true), "map_source_end ends every source");
            if (debug) {
                (void)map_source_end(*map);
                feed(*map, dir + "/b.js", true);
            }
            written = write();
        } else {
            feed(*map, dir + "/b.js", false);
            // In a debug build the assignment is lost with the child, leaving -1, so the write is
            // repeated after the source has been ended.
            EXPECT_DEBUG_DEATH(written = write(), "map_source_end ends every source");
            if (debug) {
                (void)map_source_end(*map);
                written = write();
            }
        }
        EXPECT_EQ(written, 0) << at_header;
        EXPECT_EQ(read_file(dir + "/app.js.map"), want) << at_header;
    }
}

// ---- Real consumers ----

TEST(SourceMapConsumers, NodeReportsTheThrowingModulesOwnLine) {
    const std::string node = find_node();
    REQUIRE_JS("node", !node.empty());
    TempDir t;
    // A space and a # in the path are escaped in the map, so node has to turn the URL back into
    // this very path for the expectations to hold.
    const std::string src = t / "web src #1/";
    write_sources(
        src,
        {{"a.js", "var a = 1;\nvar b = 2;\n"},
         {"b.js", "function helper() {\n  return 'é';\n}"},
         {"c.js", "// third module\nfunction boom() {\n  throw new Error('boom');\n}\nboom();\n"},
         {"d.js", "console.log('never');\n"}});
    const MapRun r = build_with_map(t / "dist/app.js", src, ".js");
    ASSERT_EQ(r.written, 0);
    const Outcome o =
        run_program(node, {"node", "--enable-source-maps", t / "dist/app.js"}, t.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(src + "c.js:3"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("at boom (" + src + "c.js:3:"), std::string::npos) << o.err;
    // No frame may still name the bundle, which would mean a position that was left unmapped.
    EXPECT_EQ(o.err.find("app.js:"), std::string::npos) << o.err;
    // The throw in c.js stops the script before d.js, so its line is never printed.
    EXPECT_EQ(o.out, "");
}

TEST(SourceMapConsumers, SourceMapPackageMapsPositionsBack) {
    const std::string node = find_node();
    REQUIRE_JS("node", !node.empty());
    REQUIRE_JS("the source-map package (npm ci in tests/js)",
               exists(js_dir + "/node_modules/source-map/package.json"));
    TempDir t;
    const std::string src = t / "lib #1/";
    const std::vector<std::pair<std::string, std::string>> files{
        {"a.js", "const a = 1;\nconst b = \"two\";\n"},
        {"b.js", ""},
        {"c.js", "function c() {\n\treturn '\xe2\x82\xac';\n}"},
        {"d.js", "\xff\xfe not text\nsecond\n"},
        {"e.js", "\n\nlast();\n"},
    };
    write_sources(src, files);
    const MapRun r = build_with_map(t / "dist/app.js", src, ".js");
    ASSERT_EQ(r.written, 0);
    std::vector<Source> sources;
    for (const auto &[name, content] : files) {
        sources.push_back({src + name, content});
    }
    const Model model = model_bundle(sources, r.trailer);
    ASSERT_EQ(read_file(t / "dist/app.js"), model.bundle);
    // Every bundle line, at its first column and inside it.
    std::string expected;
    for (std::size_t g = 0; g < model.lines.size(); ++g) {
        // Column 4 has no segment of its own and must resolve through the one at column 0, giving
        // the same origin.
        for (const int col : {0, 4}) {
            expected += std::to_string(g + 1) + " " + std::to_string(col) + " ";
            // The model counts lines from 0 and the table from 1, hence the additions here and
            // above. A line without an origin is written as a dash.
            expected += model.lines[g] ? std::to_string(model.lines[g]->second + 1) + " " +
                                             sources[model.lines[g]->first].joined
                                       : "-";
            expected += "\n";
        }
    }
    write_file(t / "expected", expected);
    const Outcome o = run_program(
        node, {"node", js_dir + "/check_map.js", t / "dist/app.js.map", t / "expected"}, t.path);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // The count is part of the match, so a script that checked nothing, and thus failed nothing,
    // does not pass.
    EXPECT_NE(o.out.find("checked " + std::to_string(2 * model.lines.size()) +
                         " positions and 5 "
                         "sources, 0 failed"),
              std::string::npos)
        << o.out << o.err;
}

} // namespace
