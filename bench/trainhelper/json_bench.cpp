// Benchmarks of the JSON subsystem; json-vs-node.sh runs them against node.
//
//   json_bench [benchmark options]     the timings
//   json_bench --write-inputs DIR      writes doc.json and doubles.bin for node
//   json_bench --peak FILE             one Parse and Stringify of FILE; prints
//                                      milliseconds and peak resident memory
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "jsjson/number.h"
#include "jsjson/value.h"
#include "jsjson/writer.h"
#include "json_bench_inputs.h"

namespace {

using namespace trainhelper::jsjson;

// A lower bound more than an exact size: the generator adds whole records until the text reaches
// 20,000,000 bytes, then closes the array, so the document ends slightly longer.
constexpr std::size_t kDocumentBytes = 20 * 1000 * 1000;
constexpr std::size_t kDoubles = 10 * 1000 * 1000;

// Built on the first call and shared from then on, so a --peak run does not pay for it in time or
// memory. Benchmarks call this before their loop or while the timing is paused; a first call
// inside the timed part would charge the generation to the benchmark.
const std::string& doc() {
  static const std::string d = bench::document(kDocumentBytes);
  return d;
}

// Ten million doubles, 80,000,000 bytes, built on first use like doc().
const std::vector<double>& randomDoubles() {
  static const std::vector<double> d = bench::doubles(kDoubles);
  return d;
}

// Parse then Stringify, with the values freed after each round inside the
// timing.
void BM_ParseStringify(benchmark::State& state) {
  const std::string& text = doc();
  for (auto _ : state) {
    auto v = Parse(text);
    if (!v) state.SkipWithError("document does not parse");
    // Stringify has to come before resetValues(), which frees the values that v stands for. The
    // text in out is a string of its own, and v must not be read after the reset.
    std::string out = Stringify(*v);
    benchmark::DoNotOptimize(out.data());
    resetValues();
  }
  // Counts the input once per round although the round also writes the text out again, so the rate
  // is document bytes taken through both steps per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStringify)->Unit(benchmark::kMillisecond)->MinTime(1);

// The same with the freeing outside the timing: what one command of the
// helper pays, which never frees its values.
void BM_ParseStringifyKeep(benchmark::State& state) {
  const std::string& text = doc();
  for (auto _ : state) {
    auto v = Parse(text);
    if (!v) state.SkipWithError("document does not parse");
    std::string out = Stringify(*v);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    // The reset still has to happen in each round, or the values of all rounds would pile up in
    // memory. Only its time is left out; out is freed after ResumeTiming, so freeing the output
    // string does count.
    resetValues();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStringifyKeep)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_Parse(benchmark::State& state) {
  const std::string& text = doc();
  for (auto _ : state) {
    auto v = Parse(text);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    resetValues();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The reverse of BM_Parse: the parse is paused and only resetValues() is timed. Each round needs a
// fresh parse because the reset before it left nothing to free.
void BM_Reset(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto v = Parse(doc());
    benchmark::DoNotOptimize(v);
    state.ResumeTiming();
    resetValues();
  }
}
BENCHMARK(BM_Reset)->Unit(benchmark::kMillisecond);

void BM_Stringify(benchmark::State& state) {
  // One parse serves all rounds, since Stringify leaves the values usable. That is why the reset
  // stands after the loop and not in it, unlike in the parsing benchmarks.
  auto v = Parse(doc());
  for (auto _ : state) {
    std::string out = Stringify(*v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc().size()));
  resetValues();
}
BENCHMARK(BM_Stringify)->Unit(benchmark::kMillisecond);

// Same shape as BM_Stringify on the same document, so the two times can be compared directly.
void BM_Canonical(benchmark::State& state) {
  auto v = Parse(doc());
  for (auto _ : state) {
    std::string out = Canonical(*v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc().size()));
  resetValues();
}
BENCHMARK(BM_Canonical)->Unit(benchmark::kMillisecond);

void BM_JsNum(benchmark::State& state) {
  const std::vector<double>& values = randomDoubles();
  for (auto _ : state) {
    std::size_t total = 0;
    // Adding up the sizes makes each result count, so the conversions cannot be dropped as unused.
    // Making and freeing the returned strings is part of the time.
    for (double d : values) total += jsNum(d).size();
    benchmark::DoNotOptimize(total);
  }
  // Items rather than bytes: the reported rate is numbers per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_JsNum)->Unit(benchmark::kMillisecond);

// The usual parser benchmark files, each read and written whole per round,
// with the values freed inside the timing.
void BM_ParseStringifyFile(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = Parse(text);
    if (!v) state.SkipWithError("file does not parse");
    std::string out = Stringify(*v);
    benchmark::DoNotOptimize(out.data());
    resetValues();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Opens at the end so that tellg() gives the size, then goes back to read the whole file at once.
// A missing file, a failed read and an empty file all give an empty string, which both callers
// take as nothing to work on.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return in ? text : std::string();
}

void registerFiles() {
  for (const char* name : {"canada.json", "citm_catalog.json", "twitter.json"}) {
    std::string text = readFile(std::string(VESK_JSON_BENCH_FILES) + "/" + name);
    // A file that is not there is passed over, so the other benchmarks run without it.
    if (text.empty()) continue;
    // The library keeps its own copy of text for the later run, so the reference that the
    // benchmark function takes stays valid after this loop's string is gone.
    benchmark::RegisterBenchmark((std::string("BM_ParseStringifyFile/") + name).c_str(),
                                 BM_ParseStringifyFile, text)
        ->Unit(benchmark::kMillisecond);
  }
}

bool writeFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// The doubles go out as raw memory, 8 bytes each in the byte order of this machine, and the reader
// has to take them the same way. If doc.json fails, doubles.bin is not tried and the exit status
// is 1.
int writeInputs(const std::string& dir) {
  const std::string& d = doc();
  const std::vector<double>& values = randomDoubles();
  bool ok = writeFile(dir + "/doc.json", d.data(), d.size()) &&
            writeFile(dir + "/doubles.bin", values.data(), values.size() * sizeof(double));
  return ok ? 0 : 1;
}

int peak(const std::string& path) {
  std::string text = readFile(path);
  if (text.empty()) return 1;
  // The clock starts after the file is read, so the time covers Parse and Stringify only.
  auto start = std::chrono::steady_clock::now();
  auto v = Parse(text);
  if (!v) return 1;
  std::string out = Stringify(*v);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  // ru_maxrss is the highest value over the whole process, in kilobytes on Linux. It includes the
  // input text, the values and the output, as nothing is freed before this point; one file per
  // process keeps the figure from mixing inputs.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("ms %.1f peak_kb %ld out_bytes %zu\n", ms.count(), usage.ru_maxrss, out.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both own modes are handled before benchmark::Initialize, since ReportUnrecognizedArguments
  // would refuse their flags.
  if (argc == 3 && std::strcmp(argv[1], "--write-inputs") == 0) return writeInputs(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peak(argv[2]);
  registerFiles();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
