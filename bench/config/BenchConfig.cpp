// load + controlCommands of the backend settings against a bare libplist read of the same
// file (read the bytes, plist_from_memory, free). Prints the ratio of the medians of the
// interleaved repetitions at the end as the figure "settings load".
#include "vorda/BackendConfiguration.h"
#include "vorda/PropertyList.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class NullSystemLog : public vorda::SystemLog
{
public:
    void write(std::string_view) override {}
};

std::string g_dir;
std::string g_file;

// A file as administrators leave it: the six settings, a few commands, a foreign key.
void writeTypicalFile()
{
    char pattern[] = "/tmp/vorda-bench-XXXXXX";
    g_dir = ::mkdtemp(pattern);
    g_file = g_dir + "/com.norvik.VordaBackend.plist";
    using namespace vorda;
    const PropertyDictionary root{
        {"global",
         PropertyDictionary{{"authMethod", "text"},
                            {"authText", "Hold your badge to the reader to release the job."},
                            {"isWebAppEnabled", "1"},
                            {"isEncryptionEnabled", "1"},
                            {"isDHCPPrintRoamingEnabled", "0"},
                            {"controlCommands", PropertyArray{"@PJL INFO", " %-12345X@PJL ",
                                                              "%!PS-Adobe-3.0 Query", "UEL", ""}},
                            {"site", "north-wing"}}}};
    std::ofstream(g_file) << PropertyList::toXml(root);
}

std::string readBytes(const std::string& path)
{
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st
    {};
    ::fstat(fd, &st);
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

void BM_LoadAndControlCommands(benchmark::State& state)
{
    auto log = std::make_shared<NullSystemLog>();
    for (auto _ : state) {
        vorda::BackendConfiguration configuration(log, g_dir);
        configuration.load();
        std::vector<std::string> commands = configuration.controlCommands();
        benchmark::DoNotOptimize(commands);
    }
}
BENCHMARK(BM_LoadAndControlCommands);

void BM_BarePlistRead(benchmark::State& state)
{
    for (auto _ : state) {
        const std::string bytes = readBytes(g_file);
        plist_t root = nullptr;
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
}
BENCHMARK(BM_BarePlistRead);

} // namespace

int main(int argc, char** argv)
{
    // The machine is shared: interleave repetitions of both so that load from elsewhere hits
    // both alike, and compare medians. Flags given on the command line still win.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=12";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    writeTypicalFile();
    {
        // Measure real work: the file must load as written.
        vorda::BackendConfiguration check(std::make_shared<NullSystemLog>(), g_dir);
        check.load();
        if (check.controlCommands().size() != 5 || !check.isAuthMethodText()) {
            std::fprintf(stderr, "bench_config: typical file did not load\n");
            return 1;
        }
    }
    vorda::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    using Time = vorda::bench::RatioReporter::Time;
    const char* ours = "BM_LoadAndControlCommands";
    const char* bare = "BM_BarePlistRead";
    if (const double a = reporter.timeOf(ours), b = reporter.timeOf(bare); a > 0 && b > 0) {
        std::printf("settings load: load + controlCommands %.2f us, bare libplist read %.2f us "
                    "(medians of interleaved repetitions)\n",
                    a / 1000, b / 1000);
        std::printf("figure settings load: %.2f (aim <= 1.1)\n", a / b);
        const double ca = reporter.medianOf(ours, Time::Cpu);
        const double cb = reporter.medianOf(bare, Time::Cpu);
        if (ca > 0 && cb > 0)
            std::printf("ratio settings load in CPU time: %.2f\n", ca / cb);
    } else {
        std::fprintf(stderr, "bench_config: a benchmark did not run\n");
        return 1;
    }
    std::filesystem::remove_all(g_dir);
    return 0;
}
