// Throughput and memory of the .cds dataset file on a mixed table.
//
//   build/bench/corvane_cds_bench --benchmark_filter=Write/10000000/0
//
// Each case reports bytes/s of encoded row data (the blocks' decoded
// payload: values, length prefixes and NULL bitmaps), rows/s and the peak
// resident memory of the process (run one case per process for a clean
// figure; bench/run-cds-bench.sh does). Files go to $CORVANE_BENCH_DIR,
// default /dev/shm, so the figures are the codec's and not the disk's. The
// CSV case is the baseline of a plain text dump of the same rows.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"

namespace {

using namespace corvane::dataset;

// Nine fields whose positions are fixed: WriteTable adds values in exactly this order, and Read
// addresses them by index, from 0 for ID through 8 for NOTE.
const FieldDefs kFields = {
    {"ID", FieldType::ftLargeint, 0, 0, 0, true},
    {"QTY", FieldType::ftInteger},
    {"NAME", FieldType::ftString, 40},
    {"PRICE", FieldType::ftBCD, 0, 12, 2},
    {"RATIO", FieldType::ftFloat},
    {"DAY", FieldType::ftDate},
    {"STAMP", FieldType::ftTimeStamp},
    {"PAID", FieldType::ftBoolean},
    {"NOTE", FieldType::ftMemo},
};

// Text for the three string columns, shared by WriteTable and WriteCsv so that the CDS and CSV
// cases write identical rows.
struct Pool {
    std::vector<std::string> names, prices, notes;
    Pool() {
        // There are 1024 entries so that `i & 1023` can index them. Row i reuses entry i mod 1024.
        for (int i = 0; i < 1024; ++i) {
            names.push_back("customer " + std::to_string(i * 7919 % 100000) + " of branch");
            // Cents are `10 + i % 90`, which is always two digits from 10 to 99, matching PRICE's
            // scale of 2. For example, i = 3 gives "111.13".
            prices.push_back(std::to_string(i * 37 % 100000) + "." + std::to_string(10 + i % 90));
            // Every fourth note is NULL; the rest vary in length.
            notes.push_back(std::string(static_cast<std::size_t>(i % 97), 'n'));
        }
    }
};

// A function-local static, built on the first call in the process and shared by every later case.
const Pool& pool() {
    static Pool p;
    return p;
}

// CORVANE_BENCH_DIR wins when it is set. Otherwise /dev/shm is used when it exists, and the system
// temp folder when it does not.
std::string benchDir() {
    if (const char* d = std::getenv("CORVANE_BENCH_DIR")) return d;
    return std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                               : std::filesystem::temp_directory_path().string();
}

// The path depends only on the codec number, so cases with the same codec but different row counts
// write to the same file.
std::string benchFile(int codec) {
    return benchDir() + "/corvane-bench-" + std::to_string(codec) + ".cds";
}

// getrusage gives the high-water mark of the whole process, which includes earlier cases. On
// Linux, ru_maxrss is in KiB.
long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Writes `rows` rows; returns the encoded row bytes.
std::uint64_t WriteTable(const std::string& path, std::int64_t rows, cds::Codec codec) {
    auto w = CdsWriter::Create(path, "ORDERS", kFields, {codec, 1});
    // Aborting on any writer error means a timing is never reported for a file that was not fully
    // written.
    if (!w.ok()) std::abort();
    CdsWriter& out = **w;
    const Pool& p = pool();
    std::uint64_t bytes = 0;
    for (std::int64_t i = 0; i < rows; ++i) {
        // Same as i % 1024, so the pool entries cycle.
        const std::size_t k = static_cast<std::size_t>(i) & 1023;
        out.addInt(i);
        out.addInt(i % 1000);
        out.addText(p.names[k]);
        out.addText(p.prices[k]);
        out.addDouble(static_cast<double>(i) * 0.25);
        out.addDate(Date{static_cast<std::int32_t>(18000 + k)});
        // Each row is stamped 1,000,003 µs after the previous one. At 10,000,000 rows that adds
        // about 1.0e13 to 1.7e15, well inside int64.
        out.addDateTime(DateTime{1'700'000'000'000'000 + i * 1'000'003});
        out.addBool(i & 1);
        // The terms follow the field order: 2 for the NULL bitmap of nine fields, 8 for ID, 8 for
        // QTY, a 4-byte prefix plus NAME, a 4-byte prefix plus PRICE, 8 for RATIO, 4 for DAY, 8
        // for STAMP and 1 for PAID. Row 0 (name length 20, "0.10") gives 71, and its NULL note
        // adds nothing.
        bytes += 2 + 8 + 8 + 4 + p.names[k].size() + 4 + p.prices[k].size() + 8 + 4 + 8 + 1;
        // Rows with k = 0, 4, 8, … leave NOTE NULL, a quarter of the rows. Those rows add no
        // prefix or payload to `bytes`.
        if (k % 4 == 0) {
            out.addNull();
        } else {
            out.addText(p.notes[k]);
            bytes += 4 + p.notes[k].size();
        }
        // Each row must supply all nine values, in field order, before endRow.
        if (!out.endRow().ok()) std::abort();
    }
    // finish must succeed before the file is complete. Read and Verify rely on this when they
    // reopen it.
    if (!out.finish().ok()) std::abort();
    return bytes;
}

void Write(benchmark::State& state) {
    // range(0) is the row count and range(1) the codec number, as listed in the BENCHMARK
    // registrations below.
    const auto rows = state.range(0);
    const auto codec = static_cast<cds::Codec>(state.range(1));
    const std::string path = benchFile(static_cast<int>(state.range(1)));
    std::uint64_t bytes = 0;
    // Replacing a file frees its pages, which is the old file's cost, not the writer's.
    std::filesystem::remove(path);
    // With Iterations(1), the table is written once. `bytes` still accumulates across iterations
    // so that SetBytesProcessed gives the total.
    for (auto _ : state) bytes += WriteTable(path, rows, codec);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows * state.iterations()),
                                                  benchmark::Counter::kIsRate);
    // Measured after the loop, so this is the size of the last file written.
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
}

void Read(benchmark::State& state) {
    const auto rows = state.range(0);
    const auto codec = static_cast<cds::Codec>(state.range(1));
    const std::string path = benchFile(static_cast<int>(state.range(1)));
    // The file is written once, before timing starts. Each timed pass then reopens and decodes it,
    // and is credited with the same `bytes`.
    std::uint64_t bytes = WriteTable(path, rows, codec);
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto r = CdsReader::Open(path);
        if (!r.ok()) std::abort();
        CdsReader& in = **r;
        std::int64_t sum = 0;
        std::size_t text = 0;
        while (in.next()) {
            const RowView& row = in.row();
            // Every column is folded into `sum` or `text` and passed to DoNotOptimize, so no value
            // read can be discarded as unused.
            sum += row.getInt(0) + row.getInt(1) + row.getDate(5).days + row.getDateTime(6).micros;
            text += row.getBytes(2).size() + row.getBytes(3).size();
            // NOTE is the only column holding NULLs, so it alone is checked before getBytes.
            if (!row.isNull(8)) text += row.getBytes(8).size();
            sum += static_cast<std::int64_t>(row.getDouble(4)) + row.getBool(7);
        }
        // A read that stops early without an error status still aborts, because the row count must
        // match exactly.
        if (!in.status().ok() || static_cast<std::int64_t>(in.rowsRead()) != rows) std::abort();
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(text);
        total += bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows * state.iterations()),
                                                  benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
}

void Verify(benchmark::State& state) {
    const auto rows = state.range(0);
    // Always the codec-0 path, the same file that the Write and Read cases with codec 0 use.
    const std::string path = benchFile(0);
    std::uint64_t bytes = WriteTable(path, rows, cds::Codec::kNone);
    for (auto _ : state) {
        auto info = VerifyCdsFile(path);
        if (!info.ok()) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// Baseline: the same rows as CSV text through stdio.
void WriteCsv(benchmark::State& state) {
    const auto rows = state.range(0);
    const std::string path = benchDir() + "/corvane-bench.csv";
    const Pool& p = pool();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "wb");
        char buf[64];
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::size_t k = static_cast<std::size_t>(i) & 1023;
            // Writes one number with to_chars, followed by its comma. The 64-byte buffer holds any
            // int64 or double that to_chars produces.
            auto num = [&](auto v) {
                auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v);
                std::fwrite(buf, 1, static_cast<std::size_t>(e - buf), f);
                std::fputc(',', f);
            };
            num(i);
            num(i % 1000);
            std::fputs(p.names[k].c_str(), f);
            std::fputc(',', f);
            std::fputs(p.prices[k].c_str(), f);
            std::fputc(',', f);
            num(static_cast<double>(i) * 0.25);
            num(18000 + static_cast<int>(k));
            num(1'700'000'000'000'000 + i * 1'000'003);
            num(static_cast<int>(i & 1));
            // When k % 4 == 0, nothing goes between the last comma and the newline. This mirrors
            // the NULL note in WriteTable.
            if (k % 4) std::fputs(p.notes[k].c_str(), f);
            std::fputc('\n', f);
        }
        // Taken before fclose, so it is the length of the text written in this pass.
        bytes += static_cast<std::uint64_t>(std::ftell(f));
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    std::filesystem::remove(path);
}

// Codec 0 runs at two sizes and codec 1 at the larger size only. The codec number becomes the file
// name in benchFile.
BENCHMARK(Write)
    ->Args({1'000'000, 0})
    ->Args({10'000'000, 0})
    ->Args({10'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(Read)
    ->Args({1'000'000, 0})
    ->Args({10'000'000, 0})
    ->Args({10'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(Verify)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(WriteCsv)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
