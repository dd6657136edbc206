// Glimmet codec: nanoseconds per encode and decode for each byte-order path, and for the
// dispatched entry points that the sessions call.
#include <array>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "net/packet.hpp"

namespace {

using skerrow::Glimmet;
using skerrow::kGlimmetSize;

enum class Path { scalar, avx2, dispatched };

bool skip_without_avx2(benchmark::State& state, Path path) {
  if (path != Path::avx2 || skerrow::cpu_has_avx2()) return false;
  state.SkipWithError("this CPU has no AVX2");
  return true;
}

// As in a session: the record is built from fresh values just before it is encoded.
void encode_bench(benchmark::State& state, Path path) {
  if (skip_without_avx2(state, path)) return;
  std::uint64_t sequence = 1;
  alignas(32) std::array<std::uint8_t, kGlimmetSize> out{};
  for (auto _ : state) {
    const Glimmet g{sequence++, 0x1122334455667788, 0x0102030405060708, 9000, 9031};
    switch (path) {
      case Path::scalar: skerrow::encode_scalar(g, out); break;
      case Path::avx2: skerrow::encode_avx2(g, out); break;
      case Path::dispatched: skerrow::encode(g, out); break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// As in a session: the bytes arrived a while ago; the inputs are read in turn, never rewritten,
// so that no recent narrow store has to be forwarded into the loads.
void decode_bench(benchmark::State& state, Path path) {
  if (skip_without_avx2(state, path)) return;
  alignas(32) std::array<std::array<std::uint8_t, kGlimmetSize>, 64> inputs{};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    skerrow::encode_scalar({i + 1, 0x1122334455667788, 0x0102030405060708, 9000, 9031}, inputs[i]);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& in = inputs[next++ % inputs.size()];
    const Glimmet g = path == Path::scalar ? skerrow::decode_scalar(in)
                      : path == Path::avx2 ? skerrow::decode_avx2(in)
                                           : skerrow::decode(in).value();
    // Read the fields, as the session does.
    benchmark::DoNotOptimize(g.sequence ^ g.key ^ g.payload ^ g.first_port ^ g.last_port);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(encode_bench, scalar, Path::scalar);
BENCHMARK_CAPTURE(encode_bench, avx2, Path::avx2);
BENCHMARK_CAPTURE(encode_bench, dispatched, Path::dispatched);
BENCHMARK_CAPTURE(decode_bench, scalar, Path::scalar);
BENCHMARK_CAPTURE(decode_bench, avx2, Path::avx2);
BENCHMARK_CAPTURE(decode_bench, dispatched, Path::dispatched);

}  // namespace
