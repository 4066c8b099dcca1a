// JWS signing and checking against the raw OpenSSL operations underneath,
// and against `openssl speed` on the same machine. The figure of interest is
// the ratio of the Jws rates to the openssl speed rates (ops/s counters):
// what JSON serialization, Base64url and the r||s conversion cost on top.

#include "BenchSmoke.h"
#include "libtessel/Util/Jwk.h"
#include "libtessel/Util/Jws.h"
#include "libtessel/Util/TlsKey.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

struct Keys {
    TlsKeyEc ec{TlsKeyEc::P256};
    TlsKeyRsa rsa{static_cast<unsigned short>(2048)};
    Jwk ecJwk{ec};
    Jwk rsaJwk{rsa};
};

Keys& keys()
{
    static Keys k;
    return k;
}

Jws request(Jws::alg_t alg)
{
    Jws jws(alg);
    jws.addProtectedHeader("url", "https://ca.example/acme/order/1");
    jws.addProtectedHeader("nonce", "oFvnlFP1wIhRlYS2jTaXbA");
    jws.addProtectedHeader("kid", "https://ca.example/acme/acct/1");
    jws.setPayload(json{{"identifiers", {{{"type", "dns"}, {"value", "www.example.org"}}}}});
    return jws;
}

std::string compact(Jws& jws)
{
    json out = jws.dump();
    return out["protected"].get<std::string>() + "." + out["payload"].get<std::string>() + "."
           + out["signature"].get<std::string>();
}

void jwsSign(benchmark::State& state, Jws::alg_t alg, Jwk& key)
{
    Jws jws = request(alg);
    long nonce = 0;
    for (auto _ : state) {
        // A new nonce per request, as in real use: serialization is included.
        jws.addProtectedHeader("nonce", ++nonce);
        benchmark::DoNotOptimize(jws.sign(key, false));
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void jwsCheck(benchmark::State& state, Jws::alg_t alg, Jwk& key)
{
    Jws signer = request(alg);
    signer.sign(key, false);
    Jws received(compact(signer));
    for (auto _ : state) {
        if (!received.check(key))
            state.SkipWithError("signature did not verify");
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The bare EVP operation over a SHA-256 digest, as openssl speed measures it.
void rawSignVerify(benchmark::State& state, EVP_PKEY* key, bool sign)
{
    unsigned char digest[32];
    memset(digest, 0x42, sizeof(digest));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    unsigned char sig[512];
    size_t sigLen = sizeof(sig);
    EVP_PKEY_sign(ctx.get(), sig, &sigLen, digest, sizeof(digest));
    if (!sign) {
        EVP_PKEY_verify_init(ctx.get());
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
        if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    }
    for (auto _ : state) {
        if (sign) {
            size_t len = sizeof(sig);
            benchmark::DoNotOptimize(EVP_PKEY_sign(ctx.get(), sig, &len, digest, sizeof(digest)));
        } else if (EVP_PKEY_verify(ctx.get(), sig, sigLen, digest, sizeof(digest)) != 1) {
            state.SkipWithError("signature did not verify");
        }
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Runs `openssl speed` once and reports its sign and verify rates, so that
// the ratios can be read from one run on one machine.
void BM_OpensslSpeed(benchmark::State& state)
{
    std::string out;
    for (auto _ : state) {
        FILE* p = popen("openssl speed -mr -seconds 1 ecdsap256 rsa2048 2>/dev/null", "r");
        if (!p) {
            state.SkipWithError("cannot run openssl speed");
            return;
        }
        char buf[512];
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        pclose(p);
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // +F2:<index>:<bits>:<sign/s>:<verify/s> (RSA), +F4:... (ECDSA)
        unsigned index = 0, bits = 0;
        double sign = 0, verify = 0;
        if (sscanf(line.c_str(), "+F2:%u:%u:%lf:%lf", &index, &bits, &sign, &verify) == 4 && bits == 2048) {
            state.counters["rs256_sign/s"] = sign;
            state.counters["rs256_verify/s"] = verify;
        } else if (sscanf(line.c_str(), "+F4:%u:%u:%lf:%lf", &index, &bits, &sign, &verify) == 4 && bits == 256) {
            state.counters["es256_sign/s"] = sign;
            state.counters["es256_verify/s"] = verify;
        }
    }
}

} // namespace

BENCHMARK_CAPTURE(jwsSign, ES256, Jws::ES256, keys().ecJwk);
BENCHMARK_CAPTURE(jwsCheck, ES256, Jws::ES256, keys().ecJwk);
BENCHMARK_CAPTURE(jwsSign, RS256, Jws::RS256, keys().rsaJwk);
BENCHMARK_CAPTURE(jwsCheck, RS256, Jws::RS256, keys().rsaJwk);
BENCHMARK_CAPTURE(rawSignVerify, P256_sign, keys().ec.pkey(), true);
BENCHMARK_CAPTURE(rawSignVerify, P256_verify, keys().ec.pkey(), false);
BENCHMARK_CAPTURE(rawSignVerify, RSA2048_sign, keys().rsa.pkey(), true);
BENCHMARK_CAPTURE(rawSignVerify, RSA2048_verify, keys().rsa.pkey(), false);
BENCHMARK(BM_OpensslSpeed)->Iterations(1)->Unit(benchmark::kSecond);
