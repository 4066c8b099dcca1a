// CBOR decode and encode: a WebAuthn attestation object of the usual size
// (packed format with one certificate, P-256 credential key in the
// authenticator data) and a 1 MB array; memory (decode/encode) and stream
// (read/write) paths side by side.

#include "common/Cbor.h"

#include <benchmark/benchmark.h>

#include <sstream>

namespace {

cbor::binary attestationObject()
{
    cbor coseKey(cbor::map{{cbor(1), cbor(2)}, {cbor(3), cbor(-7)}, {cbor(-1), cbor(1)},
        {cbor(-2), cbor(cbor::binary(32, 0x5a))}, {cbor(-3), cbor(cbor::binary(32, 0xa5))}});
    cbor::binary authData(37 + 16 + 2 + 64, 0x11); // rpIdHash, flags, counter, aaguid, id length, credential id
    cbor::binary key = cbor::encode(coseKey);
    authData.insert(authData.end(), key.begin(), key.end());
    cbor object(cbor::map{
        {cbor("fmt"), cbor("packed")},
        {cbor("attStmt"), cbor(cbor::map{{cbor("alg"), cbor(-7)}, {cbor("sig"), cbor(cbor::binary(71, 0x30))},
                              {cbor("x5c"), cbor(cbor::array{cbor(cbor::binary(720, 0x82))})}})},
        {cbor("authData"), cbor(authData)},
    });
    return cbor::encode(object);
}

cbor::binary megabyteArray()
{
    // Integers of every head size, some texts and byte strings: about 1 MB.
    cbor::array items;
    std::size_t size = 0;
    for (std::uint64_t i = 0; size < (1u << 20); ++i) {
        cbor item;
        switch (i % 5) {
        case 0:
            item = cbor(i % 24);
            break;
        case 1:
            item = cbor(std::int64_t(-static_cast<std::int64_t>(i)));
            break;
        case 2:
            item = cbor(i * 2654435761u);
            break;
        case 3:
            item = cbor("item-" + std::to_string(i));
            break;
        default:
            item = cbor(cbor::binary(16, static_cast<std::uint8_t>(i)));
        }
        size += cbor::encode(item).size();
        items.push_back(item);
    }
    return cbor::encode(cbor(items));
}

void decode(benchmark::State& state, const cbor::binary& bytes)
{
    for (auto _ : state) {
        cbor value = cbor::decode(bytes);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void encode(benchmark::State& state, const cbor::binary& bytes)
{
    cbor value = cbor::decode(bytes);
    for (auto _ : state) {
        cbor::binary out = cbor::encode(value);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void readStream(benchmark::State& state, const cbor::binary& bytes)
{
    std::string text(bytes.begin(), bytes.end());
    for (auto _ : state) {
        std::istringstream in(text);
        cbor value;
        value.read(in);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void writeStream(benchmark::State& state, const cbor::binary& bytes)
{
    cbor value = cbor::decode(bytes);
    for (auto _ : state) {
        std::ostringstream out;
        value.write(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

const cbor::binary& attestation()
{
    static const cbor::binary bytes = attestationObject();
    return bytes;
}
const cbor::binary& megabyte()
{
    static const cbor::binary bytes = megabyteArray();
    return bytes;
}

void BM_DecodeAttestation(benchmark::State& s) { decode(s, attestation()); }
void BM_EncodeAttestation(benchmark::State& s) { encode(s, attestation()); }
void BM_ReadStreamAttestation(benchmark::State& s) { readStream(s, attestation()); }
void BM_DecodeMegabyteArray(benchmark::State& s) { decode(s, megabyte()); }
void BM_EncodeMegabyteArray(benchmark::State& s) { encode(s, megabyte()); }
void BM_ReadStreamMegabyteArray(benchmark::State& s) { readStream(s, megabyte()); }
void BM_WriteStreamMegabyteArray(benchmark::State& s) { writeStream(s, megabyte()); }

} // namespace

BENCHMARK(BM_DecodeAttestation);
BENCHMARK(BM_EncodeAttestation);
BENCHMARK(BM_ReadStreamAttestation);
BENCHMARK(BM_DecodeMegabyteArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMegabyteArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStreamMegabyteArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteStreamMegabyteArray)->Unit(benchmark::kMillisecond);
