// Reading the pane's strings table (the file every bundle lookup starts from), compared in the
// same iterations with reading the same strings from their XML property-list form, which a
// bundle may ship instead ("ratio" is the text table's time over the property list's). Both
// must give the same dictionary.
#include "bench_side_by_side.h"
#include "qd_plist_file.h"
#include "qd_strings.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qd::cf;

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pane's table as text, as the dictionary it reads to, and as that dictionary's XML.
struct PaneTable {
    std::string text;
    Dictionary table;
    std::string xml;
};

// The pane's table, or nothing (the benchmark then says why it skipped).
std::optional<PaneTable> read_pane_table(benchmark::State &state) {
    std::string text =
        read_all(std::string(QD_SOURCE_DIR) + "/pane/resources/English.lproj/Quilldeck.strings");
    auto table = parse_strings_table(text);
    if (text.empty() || !table || table->empty()) {
        state.SkipWithError("the pane's strings table does not read");
        return std::nullopt;
    }
    std::string xml = *serialize_plist(Value(*table));
    return PaneTable{std::move(text), std::move(*table), std::move(xml)};
}

void BM_ParsePaneStringsTable(benchmark::State &state) {
    const std::optional<PaneTable> pane = read_pane_table(state);
    if (!pane)
        return;
    const std::string &text = pane->text, &xml = pane->xml;
    qd::bench::Stopwatch parsed, reference;
    for (auto _ : state) {
        auto strings = parsed.time([&] { return parse_strings_table(text); });
        auto plist = reference.time([&] { return parse_plist_dictionary(xml); });
        if (!strings || !plist || !(*strings == *plist)) {
            state.SkipWithError("the two forms read differently");
            return;
        }
    }
    qd::bench::report_ratio(state, "strings", parsed, "plist", reference, "us");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePaneStringsTable)->Unit(benchmark::kMicrosecond);

// The form a bundle keeps (the checked text, values decoded when looked up), read and then
// asked for every key, against the same property list read and asked in the same iterations.
void BM_ReadPaneStringsTableForLookups(benchmark::State &state) {
    const std::optional<PaneTable> pane = read_pane_table(state);
    if (!pane)
        return;
    const std::string &text = pane->text, &xml = pane->xml;
    const std::vector<std::string> keys = pane->table.keys();
    qd::bench::Stopwatch kept, reference;
    for (auto _ : state) {
        auto strings = kept.time([&] { return StringsTable::read(text); });
        auto plist = reference.time([&] { return parse_plist_dictionary(xml); });
        if (!strings || !plist || strings->size() != plist->size()) {
            state.SkipWithError("the two forms read differently");
            return;
        }
        // Each side is asked for every key (a copy of each value, as a bundle's lookups give).
        std::vector<std::optional<std::string>> from_kept(keys.size()), from_plist(keys.size());
        kept.time([&] {
            for (std::size_t i = 0; i < keys.size(); ++i)
                from_kept[i] = strings->find(keys[i]);
        });
        reference.time([&] {
            for (std::size_t i = 0; i < keys.size(); ++i)
                from_plist[i] = plist->find_as<std::string>(keys[i]);
        });
        if (from_kept != from_plist) {
            state.SkipWithError("the two forms read differently");
            return;
        }
    }
    qd::bench::report_ratio(state, "kept", kept, "plist", reference, "us");
}
BENCHMARK(BM_ReadPaneStringsTableForLookups)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
