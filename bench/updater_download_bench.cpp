// A 64 MiB file from a local vsftpd, written into a file: the updater's downloader as a whole
// program against the curl command line, in the same iterations. "ratio" is our time over
// curl's; throughput relative to curl is its inverse. The downloader makes its file durable
// (synced before it takes its name) and curl does not, so "ratio_durable" compares with curl
// followed by a sync of its file. Every run starts with nothing left to write back.
#include "bench_side_by_side.h"
#include "qd_vsftpd.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr long long kFileSize = 64LL * 1024 * 1024;

int run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_DownloadVsCurl(benchmark::State &state) {
    std::string reason;
    if (!qd::updater::testing::Vsftpd::available(&reason) || ::access("/usr/bin/curl", X_OK) != 0) {
        state.SkipWithError(reason.empty() ? "curl is not installed" : reason.c_str());
        return;
    }
    qd::updater::testing::Vsftpd server;
    if (!server.start()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    server.put_pattern("updates/suite.dmg", kFileSize, 1);
    const fs::path out = fs::path(server.files_dir()).parent_path() / "out";
    fs::create_directories(out / "ours");
    fs::create_directories(out / "curl");
    const std::string url = "ftp://" + server.server_id() + "/updates/suite.dmg";
    const std::string curl_file = (out / "curl/suite.dmg").string();
    qd::bench::Stopwatch ours, theirs, theirs_synced;
    for (auto _ : state) {
        fs::remove(out / "ours/suite.dmg");
        fs::remove(curl_file);
        ::sync();
        const int a = ours.time([&] {
            return run({QD_FETCH_PATH, server.server_id(), "/updates", "suite.dmg",
                        (out / "ours").string()});
        });
        ::sync();
        int b = 0;
        theirs_synced.time([&] {
            b = theirs.time([&] { return run({"/usr/bin/curl", "-s", "-o", curl_file, url}); });
            const int fd = ::open(curl_file.c_str(), O_RDONLY | O_CLOEXEC);
            ::fsync(fd);
            ::close(fd);
        });
        if (a != 0 || b != 0 || fs::file_size(out / "ours/suite.dmg") != kFileSize ||
            fs::file_size(curl_file) != kFileSize) {
            state.SkipWithError("a download failed");
            return;
        }
    }
    qd::bench::report_ratio(state, "downloader", ours, "curl", theirs);
    state.counters["curl_synced_ms"] = theirs_synced.per_iteration_ms(state);
    state.counters["ratio_durable"] =
        ours.per_iteration_ms(state) / theirs_synced.per_iteration_ms(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize * 2);
}
BENCHMARK(BM_DownloadVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
