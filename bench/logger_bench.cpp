// The caller's cost of one log call while the consumer appends to a real file.
// The producer outruns the disk here, so most calls find the queue full and
// their line is dropped: that is the log's design, and the caller pays the
// same formatting either way.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "logger/logger.hpp"

namespace {

// The log the benchmarks write to; started by main in a folder under /tmp.
orvalis::logger::Registro* registro = nullptr;

// Runs `chamar` once per iteration and adds the counter ns_por_chamada: each
// thread's own wall time per call, averaged over the threads (a threaded run's
// Time column is instead divided by the thread count).
template <typename F>
void medir(benchmark::State& state, F chamar) {
  const auto inicio = std::chrono::steady_clock::now();
  for (auto _ : state) chamar();
  const std::chrono::duration<double, std::nano> gasto = std::chrono::steady_clock::now() - inicio;
  state.counters["ns_por_chamada"] = benchmark::Counter(
      gasto.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}

void BM_InfoLiteral(benchmark::State& state) {
  medir(state, [] { registro->Info("GET /status -> 15ms"); });
}

void BM_InfoFormatado(benchmark::State& state) {
  medir(state, [] { registro->Info("POST /sign {} -> {} ({}ms)", "identidade-a1-3f9c", 200, 15); });
}

// Reference: formatting the same message alone, the least any log call pays.
void BM_ReferenciaSoFormatar(benchmark::State& state) {
  medir(state, [] {
    auto s = fmt::format("POST /sign {} -> {} ({}ms)", "identidade-a1-3f9c", 200, 15);
    benchmark::DoNotOptimize(s);
  });
}

constexpr int kRepeticoes = 10;

BENCHMARK(BM_InfoLiteral)->Threads(1)->Threads(2)->Repetitions(kRepeticoes)->ReportAggregatesOnly();
BENCHMARK(BM_InfoFormatado)
    ->Threads(1)
    ->Threads(2)
    ->Repetitions(kRepeticoes)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ReferenciaSoFormatar)
    ->Threads(1)
    ->Threads(2)
    ->Repetitions(kRepeticoes)
    ->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string pasta = "/tmp/orvalis-bench-logger-XXXXXX";
  if (::mkdtemp(pasta.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = 0;
  {
    orvalis::logger::Registro log;
    if (auto r = log.Iniciar(pasta); !r) {
      std::fprintf(stderr, "%s\n", r.error().mensagem().c_str());
      rc = 1;
    } else {
      registro = &log;
      benchmark::AddCustomContext("pasta_do_log", pasta);
      benchmark::RunSpecifiedBenchmarks();
      log.Fechar();
      registro = nullptr;
    }
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(pasta, ec);
  return rc;
}
