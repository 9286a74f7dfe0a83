// The rendezvous envelope reader and writer beside libprotobuf on the same messages, in one run:
// a tunnelled API request as the switch-sides grant sends it, a twelve-field message of mixed
// scalars, strings and bytes, and the client's key-exchange reply.
#include <benchmark/benchmark.h>

#include <string>

#include "common/rendezvous_messages.hpp"
#include "rendezvous_wire.pb.h"

namespace {

using lumavane::common::RendezvousEnvelope;
namespace wire = lumavane::common::wire;

const std::string kGrantBody =
    R"({"id":"123456789","signature":"3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",)"
    R"("switch_code_verifier":"n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=","timestamp":"1767225600"})";

RendezvousEnvelope tunnelled_request() {
    lumavane::common::TunnelledHttpRequest r;
    r.method = "POST";
    r.url = "/api/switch-grant";
    r.headers.push_back({"Content-Type", "application/json"});
    r.headers.push_back({"Authorization", "Bearer 0123456789abcdef0123456789abcdef"});
    r.body = wire::SharedBytes(std::string_view(kGrantBody));
    return RendezvousEnvelope::holding(std::move(r));
}

RendezvousEnvelope mixed_fields() {
    lumavane::common::Message8 m;
    m.f1 = "123456789";
    m.f2 = 21116;
    m.f3 = "192.168.1.20:21118";
    m.f4 = 3;
    m.f5 = "a-device-name";
    m.f6 = "macOS 14.2";
    m.f7 = -1;
    m.f8 = true;
    m.f9 = 1800;
    m.f10 = wire::SharedBytes(std::string(32, '\x5a'));
    m.f11 = "1.5.0";
    m.f12 = "x86_64";
    return RendezvousEnvelope::holding(std::move(m));
}

RendezvousEnvelope key_exchange_reply() {
    lumavane::common::KeyExchangeMsg k;
    k.keys.push_back(wire::SharedBytes(std::string(32, '\x11')));
    k.keys.push_back(wire::SharedBytes(std::string(48, '\x22')));
    k.version = 1;
    return RendezvousEnvelope::holding(std::move(k));
}

RendezvousEnvelope sample(int which) {
    switch (which) {
        case 0:
            return tunnelled_request();
        case 1:
            return mixed_fields();
        default:
            return key_exchange_reply();
    }
}

const char* kNames[] = {"tunnelled_request", "mixed_fields", "key_exchange_reply"};

zel_common::Bytes encoding(int which) {
    return *sample(which).write_to_bytes();
}

void Ours_Parse(benchmark::State& state) {
    const auto bytes = encoding(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto envelope = RendezvousEnvelope::parse_from_bytes(bytes);
        benchmark::DoNotOptimize(envelope);
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Libprotobuf_Parse(benchmark::State& state) {
    const auto bytes = encoding(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rendezvous_bench::RendezvousEnvelope envelope;
        bool ok = envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(envelope);
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Ours_Write(benchmark::State& state) {
    const auto envelope = sample(static_cast<int>(state.range(0)));
    std::size_t n = 0;
    for (auto _ : state) {
        auto bytes = envelope.write_to_bytes();
        n = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void Libprotobuf_Write(benchmark::State& state) {
    const auto bytes = encoding(static_cast<int>(state.range(0)));
    rendezvous_bench::RendezvousEnvelope envelope;
    if (!envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        state.SkipWithError("libprotobuf cannot read the sample");
    for (auto _ : state) {
        std::string out = envelope.SerializeAsString();
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(Ours_Parse)->DenseRange(0, 2);
BENCHMARK(Libprotobuf_Parse)->DenseRange(0, 2);
BENCHMARK(Ours_Write)->DenseRange(0, 2);
BENCHMARK(Libprotobuf_Write)->DenseRange(0, 2);

}  // namespace
