// The HTTP client's reading of a response (interim answers, framing, zstd bodies, redirects)
// against any bytes, delivered in pieces whose size the first byte picks; every connection
// the client opens, redirect hops included, answers the same bytes. No crash, and a response
// it returns keeps within the body cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_stream.hpp"
#include "support/memory_stream.hpp"
#include "zels_http/http_client/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace lumavane::zels_http;
using Streams = std::vector<std::unique_ptr<lumavane::test::MemoryStream>>;

// Each connection the client opens reads `reply` and then ends.
asio::awaitable<zel_common::Result<zel_common::ByteStream>> open_memory(Streams& streams,
                                                                        const std::string& reply,
                                                                        std::size_t read_size) {
    streams.push_back(std::make_unique<lumavane::test::MemoryStream>(
        co_await asio::this_coro::executor, lumavane::test::MemoryStreamOptions{read_size}));
    streams.back()->append(reply);
    streams.back()->close_peer();
    co_return streams.back()->stream();
}

asio::awaitable<void> fetch(const AsyncHttpClient& client, HttpRequest request) {
    auto r = co_await client.execute(std::move(request));
    if (!r) {
        (void)r.error().detailed();
        co_return;
    }
    if (r.value().body.size() > client.settings().max_body_bytes) std::abort();
    if (r.value().status > 999) std::abort();  // three digits, "001" included
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = data[0] < 0xe0 ? (data[0] & 0x1f) + 1 : SIZE_MAX;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

    Streams streams;
    ClientSettings settings;
    settings.max_redirects = 2;
    settings.max_body_bytes = 1 << 20;
    settings.https_only_redirects = data[0] & 0x20;
    settings.opener = [&](const std::string&, std::uint16_t, bool) {
        return open_memory(streams, reply, read_size);
    };
    const AsyncHttpClient client(std::move(settings));
    HttpRequest request{data[0] & 0x40 ? "HEAD" : "GET", "https://h.test/a/b?c", {}, {}};

    lumavane::fuzz::run_to_end(fetch(client, std::move(request)));
    return 0;
}
