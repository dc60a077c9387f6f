// Reading and writing an XML property list of 1 MiB and 10 MiB through the stand-in, compared
// in the same run with libplist's own parse and write of the same bytes, and back to back in
// each iteration ("ratio" is the stand-in's time over libplist's); and reading it as other
// writers spell it, at 100 KiB, 1 MiB and 10 MiB. The sample is a tree built
// through the API; every read must give that tree back, and every write its bytes, whether the
// value written was built through the API or read from the file.
#include "bench_side_by_side.h"
#include "libplist_reference.h"
#include "qd_plist_file.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace qd::cf;

struct Sample {
    Value value; // built through the API
    std::string xml;
};

// A preference-file-like tree of many small dictionaries of every kind, at least `bytes` as
// XML.
const Sample &sample(std::size_t bytes) {
    static std::map<std::size_t, Sample> samples;
    auto found = samples.find(bytes);
    if (found != samples.end())
        return found->second;
    Dictionary root;
    std::size_t estimate = 0;
    for (int i = 0;; ++i) {
        Dictionary entry{
            {"ButtonLabel", "Button " + std::to_string(i) + " – Café…"},
            {"ResponseFlags", "Default"},
            {"ClickCount", i},
            {"Speed", i * 0.25},
            {"Enabled", i % 2 == 0},
            {"Alias", Data(24, static_cast<std::uint8_t>(i))},
            {"Changed", Date{600000000.0 + i}},
            {"Thresholds", Array{1, 2, 4, 8, 16}},
        };
        root.set("Entry" + std::to_string(i), std::move(entry));
        // An entry is a few hundred bytes of XML: measure exactly only when the guess says
        // the tree is large enough, and go on from what the measure gave.
        estimate += 400;
        if (estimate >= bytes) {
            estimate = serialize_plist(Value(root))->size();
            if (estimate >= bytes)
                break;
        }
    }
    Value value(std::move(root));
    std::string xml = *serialize_plist(value);
    return samples.emplace(bytes, Sample{std::move(value), std::move(xml)}).first->second;
}

std::size_t size_of(const benchmark::State &state) {
    return static_cast<std::size_t>(state.range(0)) << 20;
}

bool reads_the_sample(benchmark::State &state, const Sample &s) {
    auto read = parse_plist(s.xml);
    if (read && *read == s.value)
        return true;
    state.SkipWithError("what was read differs from the sample's tree");
    return false;
}

// Every write must produce the sample's bytes exactly, or it measures something else.
bool writes_the_sample(benchmark::State &state, const Sample &s, const std::string &written) {
    if (written == s.xml)
        return true;
    state.SkipWithError("the output differs from the sample's bytes");
    return false;
}

// A libplist tree made again node by node through libplist's API, children before their
// container as the sample is built: a tree grown by a program rather than read in one go.
plist_t built_through_api(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        std::vector<std::pair<std::string, plist_t>> items;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!item)
                break;
            items.emplace_back(key, built_through_api(item));
            std::free(key);
        }
        std::free(it);
        plist_t dict = plist_new_dict();
        for (auto &[key, item] : items)
            plist_dict_set_item(dict, key.c_str(), item);
        return dict;
    }
    case PLIST_ARRAY: {
        std::vector<plist_t> items;
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
            items.push_back(built_through_api(plist_array_get_item(node, i)));
        plist_t array = plist_new_array();
        for (plist_t item : items)
            plist_array_append_item(array, item);
        return array;
    }
    default:
        return plist_copy(node);
    }
}

// libplist's own tree of the sample, for the write references: as it parsed it, or built
// through its API.
struct SampleTree {
    plist_t root = nullptr;
    SampleTree(const std::string &xml, bool built) {
        plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
        if (built && root) {
            plist_t parsed = root;
            root = built_through_api(parsed);
            plist_free(parsed);
        }
    }
    ~SampleTree() { plist_free(root); }
    SampleTree(const SampleTree &) = delete;
    SampleTree &operator=(const SampleTree &) = delete;

    // The XML, copied into a string as serialize_plist returns it.
    std::string xml() const {
        char *out = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(root, &out, &length);
        std::string bytes = out ? std::string(out, length) : std::string();
        std::free(out);
        return bytes;
    }
};

void report(benchmark::State &state, std::size_t bytes, const qd::bench::Stopwatch &ours,
            const qd::bench::Stopwatch &theirs) {
    qd::bench::report_ratio(state, "stand_in", ours, "libplist", theirs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReadXml(benchmark::State &state) {
    const Sample &s = sample(size_of(state));
    if (!reads_the_sample(state, s))
        return;
    qd::bench::Stopwatch ours, theirs;
    bool all_read = true;
    for (auto _ : state) {
        all_read &= ours.time([&] { return static_cast<bool>(parse_plist(s.xml)); });
        all_read &= theirs.time([&] { return qd::bench::libplist_parses(s.xml); });
    }
    if (!all_read) {
        state.SkipWithError("a read failed");
        return;
    }
    report(state, s.xml.size(), ours, theirs);
}

// The sample as other writers spell it, each read back to the sample's tree: libplist's (and
// our) writer; Python's plistlib, which writes these values as libplist does; an editor's:
// two spaces for a tab, CR LF line ends, "<true />", spaces around numbers, a comment about
// every 50 lines and another doctype; and the binary format.
enum class Spelling { Libplist, Editor, Binary };

std::string editor_spelling(const std::string &xml) {
    std::string out;
    out.reserve(xml.size() * 5 / 4);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < xml.size();) {
        std::size_t end = xml.find('\n', at);
        if (end == std::string::npos)
            end = xml.size();
        std::string_view line(xml.data() + at, end - at);
        at = end + 1;
        if (line.starts_with("<!DOCTYPE")) {
            out += "<!DOCTYPE plist SYSTEM \"file://localhost/System/Library/DTDs/"
                   "PropertyList.dtd\">\r\n";
            continue;
        }
        while (line.starts_with('\t')) {
            out += "  ";
            line.remove_prefix(1);
        }
        if (line == "<true/>" || line == "<false/>") {
            out.append(line.substr(0, line.size() - 2));
            out += " />";
        } else if (line.starts_with("<integer>")) {
            out += "<integer> ";
            out.append(line.substr(9, line.size() - 19));
            out += " </integer>";
        } else {
            out.append(line);
        }
        out += "\r\n";
        // Between elements, never inside one (a data element's lines).
        if (++lines >= 50 && line.ends_with('>') && !line.ends_with("<data>")) {
            out += "<!-- edited by hand -->\r\n";
            lines = 0;
        }
    }
    return out;
}

const std::string &spelled(Spelling spelling, const Sample &s) {
    static std::map<std::pair<Spelling, const Sample *>, std::string> files;
    auto &file = files[{spelling, &s}];
    if (file.empty())
        file = spelling == Spelling::Libplist ? s.xml
               : spelling == Spelling::Editor ? editor_spelling(s.xml)
                                              : *serialize_plist(s.value, PlistFormat::Binary);
    return file;
}

void BM_ReadOtherWriters(benchmark::State &state) {
    const auto spelling = static_cast<Spelling>(state.range(0));
    const Sample &s = sample(static_cast<std::size_t>(state.range(1)) << 10);
    const std::string &file = spelled(spelling, s);
    auto read = parse_plist(file);
    if (!read || !(*read == s.value)) {
        state.SkipWithError("what was read differs from the sample's tree");
        return;
    }
    qd::bench::Stopwatch ours, theirs;
    bool all_read = true;
    for (auto _ : state) {
        all_read &= ours.time([&] { return static_cast<bool>(parse_plist(file)); });
        all_read &= theirs.time([&] { return qd::bench::libplist_parses(file); });
    }
    if (!all_read) {
        state.SkipWithError("a read failed");
        return;
    }
    report(state, file.size(), ours, theirs);
}

// The stand-in writes the tree it read from the file ("parsed") or the one built through
// the API ("built"); libplist writes its own tree, parsed or built through its API.
void write_xml(benchmark::State &state, bool built) {
    const Sample &s = sample(size_of(state));
    const Value parsed = *parse_plist(s.xml);
    const Value &value = built ? s.value : parsed;
    const SampleTree tree(s.xml, built);
    if (!writes_the_sample(state, s, *serialize_plist(value, PlistFormat::Xml)) ||
        !writes_the_sample(state, s, tree.xml()))
        return;
    qd::bench::Stopwatch ours, theirs;
    std::size_t written = 0;
    for (auto _ : state) {
        written += ours.time([&] { return serialize_plist(value, PlistFormat::Xml)->size(); });
        written += theirs.time([&] {
            char *out = nullptr;
            std::uint32_t length = 0;
            plist_to_xml(tree.root, &out, &length);
            std::free(out);
            return length;
        });
    }
    if (written != 2 * state.iterations() * s.xml.size()) {
        state.SkipWithError("a write gave another length");
        return;
    }
    report(state, s.xml.size(), ours, theirs);
}

void BM_WriteXmlParsed(benchmark::State &state) {
    write_xml(state, false);
}
void BM_WriteXmlBuilt(benchmark::State &state) {
    write_xml(state, true);
}

} // namespace

BENCHMARK(BM_ReadXml)->ArgName("MiB")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
// Spelling 0 libplist, 1 editor, 2 binary; sizes in KiB.
BENCHMARK(BM_ReadOtherWriters)
    ->ArgNames({"spelling", "KiB"})
    ->ArgsProduct({{0, 1, 2}, {100, 1024, 10240}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteXmlParsed)->ArgName("MiB")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteXmlBuilt)->ArgName("MiB")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
