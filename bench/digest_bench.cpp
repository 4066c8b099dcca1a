// Throughput of the encodings and digests over one megabyte: attachments,
// dumps and uploads pass through them whole.
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t kSize = 1 << 20;

// A linear congruential generator with a fixed seed, wrapping modulo 2^32, so each benchmark and
// each run works on the same bytes.
std::vector<unsigned char> megabyte()
{
    std::vector<unsigned char> data(kSize);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator cycle quickly: the
        // lowest byte repeats after 256 steps.
        b = static_cast<unsigned char>(x >> 16);
    }
    return data;
}

void BM_Base64Encode(benchmark::State& state)
{
    const auto data = megabyte();
    // The benchmark's argument must fit eight bits: 256 would become 0.
    const auto lineLength = static_cast<std::uint8_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64::encode(data, false, lineLength));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Base64Encode)->Arg(0)->Arg(76);

void BM_Base64Decode(benchmark::State& state)
{
    const std::string text = Base64::encode(megabyte(), false, 76);
    std::vector<unsigned char> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64::decode(text, out));
        // DoNotOptimize covers just the returned value; this makes the compiler treat the bytes
        // written to `out` as read.
        benchmark::ClobberMemory();
    }
    // Counts decoded bytes, not the roughly one-third longer text, so the rate compares directly
    // with encoding.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Base64Decode);

void BM_Sha256(benchmark::State& state)
{
    const auto data = megabyte();
    for (auto _ : state) {
        Hash h(Hash::SHA256);
        h.update(data.data(), data.size());
        benchmark::DoNotOptimize(h.final());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Sha256);

} // namespace
