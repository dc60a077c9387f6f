// What trusting the update information costs the updater: the signature over the file's
// bytes, then reading it and selecting the applicable entries, for a catalogue of the size a
// maker publishes (20 entries, 3 files and 4 tests each).
#include "qd_plist_file.h"
#include "qd_signed_catalogue.h"
#include "qd_update_catalogue.h"
#include "qd_updater_testing.h"

#include <benchmark/benchmark.h>

#include <variant>

namespace {

using qd::cf::Array;
using qd::cf::Dictionary;

struct Fixture {
    qd::updater::testing::TestSigner signer;
    std::string bytes, signature;

    Fixture() {
        Array updates;
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < 20; ++i) {
            const std::string n = std::to_string(i);
            Array names;
            for (const char *f : {"/Update.tgz", "/install.sh", "/ReadMe.rtf"}) {
                names.push_back("entry" + n + f);
                files.emplace_back("entry" + n + f, "contents of " + n + f);
            }
            updates.push_back(Dictionary{
                {"Info", Dictionary{{"Label", "Update " + n}, {"Description", "Fixes " + n}}},
                {"Checks",
                 Array{Dictionary{{"IsInstall", false}},
                       Dictionary{{"BundleVersion",
                                   Dictionary{{"FullPath", "/Library/PreferencePanes/X.prefPane"},
                                              {"Version", "2.0." + n},
                                              {"Lesser", true}}}},
                       Dictionary{{"OR", Array{Dictionary{
                                             {"FileTest", Dictionary{{"FullPath", "/Users/Shared"},
                                                                     {"IsFolder", true}}}}}}}}},
                {"Files", std::move(names)},
            });
        }
        bytes = qd::updater::testing::catalogue_bytes(
            qd::updater::testing::signed_catalogue_root(std::move(updates), 1, files));
        signature = signer.signature_file(bytes);
    }
};

void BM_VerifyCatalogue(benchmark::State &state) {
    static const Fixture fixture;
    for (auto _ : state) {
        auto verified = qd::updater::VerifiedCatalogue::verify(fixture.bytes, fixture.signature,
                                                               fixture.signer.public_key());
        benchmark::DoNotOptimize(verified);
        if (!std::holds_alternative<qd::updater::VerifiedCatalogue>(verified))
            state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.bytes.size()));
}
BENCHMARK(BM_VerifyCatalogue)->Unit(benchmark::kMicrosecond);

void BM_SelectApplicableEntries(benchmark::State &state) {
    static const Fixture fixture;
    const auto root = qd::cf::parse_plist_dictionary(fixture.bytes);
    for (auto _ : state) {
        auto applicable = qd::updater::select_applicable_entries(*root);
        benchmark::DoNotOptimize(applicable);
    }
}
BENCHMARK(BM_SelectApplicableEntries)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
