// Reading and writing a 1 MiB XML property list through the stand-in, compared in the same
// run with libplist's own parse and write of the same bytes. The stand-in's values live in
// libplist's tree, so what it adds is building its handles and checking the text on reading,
// and checking that everything can be written on writing.
#include "qd_plist_file.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>

namespace {

using namespace qd::cf;

// A preference-file-like tree: many small dictionaries of every kind, about 1 MiB as XML.
const std::string &sample_xml() {
    static const std::string xml = [] {
        Dictionary root;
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
            if (i % 100 == 99 && serialize_plist(Value(root))->size() >= (1u << 20))
                break;
        }
        return *serialize_plist(Value(std::move(root)));
    }();
    return xml;
}

void BM_ReadXml1MiB_Stand_in(benchmark::State &state) {
    const std::string &xml = sample_xml();
    for (auto _ : state) {
        auto value = parse_plist(xml);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

void BM_ReadXml1MiB_Libplist(benchmark::State &state) {
    const std::string &xml = sample_xml();
    for (auto _ : state) {
        plist_t root = nullptr;
        plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

// libplist's own tree of the sample, for the write references.
struct SampleTree {
    plist_t root = nullptr;
    explicit SampleTree(const std::string &xml) {
        plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    }
    ~SampleTree() { plist_free(root); }
    SampleTree(const SampleTree &) = delete;
    SampleTree &operator=(const SampleTree &) = delete;
};

// libplist's XML for a tree, copied into a string as serialize_plist returns it.
std::string libplist_xml(plist_t root) {
    char *out = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &out, &length);
    std::string bytes = out ? std::string(out, length) : std::string();
    std::free(out);
    return bytes;
}

// Every write benchmark must produce the sample's bytes exactly, or it measures something else.
bool writes_the_sample(benchmark::State &state, const std::string &written) {
    if (written == sample_xml())
        return true;
    state.SkipWithError("the output differs from the sample's bytes");
    return false;
}

void BM_WriteXml1MiB_Stand_in(benchmark::State &state) {
    const std::string &xml = sample_xml();
    const Value value = *parse_plist(xml);
    if (!writes_the_sample(state, *serialize_plist(value, PlistFormat::Xml)))
        return;
    for (auto _ : state) {
        auto out = serialize_plist(value, PlistFormat::Xml);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

void BM_WriteXml1MiB_Libplist(benchmark::State &state) {
    const std::string &xml = sample_xml();
    const SampleTree tree(xml);
    if (!writes_the_sample(state, libplist_xml(tree.root)))
        return;
    for (auto _ : state) {
        char *out = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(tree.root, &out, &length);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

} // namespace

BENCHMARK(BM_ReadXml1MiB_Stand_in)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadXml1MiB_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteXml1MiB_Stand_in)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteXml1MiB_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
