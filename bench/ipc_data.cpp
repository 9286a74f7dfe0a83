// Reading and writing IPC messages: a realistic configuration pair (about 2 KB), a 1 MiB
// byte-vector message, a file-transfer block of 64 KiB and a burst of 1000 mouse moves,
// beside general JSON libraries working on the same texts. SyncConfigReply/* builds the
// framed answer to a `SyncConfig` query from the stores holding that pair (on a temporary
// HOME), through copies of the records and straight from the stores.
#include <benchmark/benchmark.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "ipc/data.hpp"
#include "ipc/sync_config_reply.hpp"
#include "median.hpp"
#include "zel_common/bytes_codec.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_store.hpp"

namespace {

using namespace lumavane::ipc;

// Builds the configuration pair that the SyncConfig benchmarks read, write and store. The
// generator's seed is fixed and the texts are literals, so runs work on equal data and their times
// can be compared.
Data make_sync_config() {
    std::mt19937 rng(7);
    // Takes the low 8 bits of one generator step per byte. The capture is by reference, so
    // successive calls go on through the same sequence instead of repeating it.
    auto bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    Config c;
    c.id = "1234567890";
    c.enc_id = "00dGhpcyBpcyB0aGUgc2VhbGVkIGRldmljZSBpZGVudGlmaWVyIHRleHQ=";
    c.password = "00i7MveOSrXTHgji4qkcRfnLOaPUXlh28cNRThzH3sFWdn";
    c.salt = "k3j9xq";
    // Braced initialisers are evaluated left to right, so the 64 bytes are drawn before the 32 and
    // both halves stay the same from run to run.
    c.key_pair = {bytes(64), bytes(32)};
    c.key_confirmed = true;
    c.keys_confirmed = {{"rs-ny.example:21116", true}, {"rs-sg.example:21116", false}};
    Config2 c2;
    c2.rendezvous_server = "rs-ny.example:21116";
    c2.nat_type = 1;
    c2.serial = 3;
    c2.unlock_pin = "00dW5sb2NrIHBpbg==";
    c2.trusted_devices = "00W3siaHdpZCI6IkFBQUEiLCJ0aW1lIjoxNzAwMDAwMDAwfV0=";
    c2.socks = Socks5Server{"socks5://10.0.0.1:1080", "user", "secret"};
    // options as a configured installation holds them: flags, hosts, ports and a few texts
    c2.options = {
        {"allow-auto-update", "Y"},
        {"allow-websocket", "N"},
        {"allow-insecure-tls-fallback", "N"},
        {"stop-service", "N"},
        {"disable-udp", "N"},
        {"api-server", "https://api.example.net"},
        {"custom-rendezvous-server", "rs-ny.example.net"},
        {"relay-server", "relay-ny.example.net"},
        {"key", "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw="},
        {"audio-input", "Built-in Microphone"},
        {"voice-call-input", ""},
        {"enable-keyboard", "Y"},
        {"enable-clipboard", "Y"},
        {"enable-file-transfer", "Y"},
        {"enable-audio", "Y"},
        {"enable-tunnel", "N"},
        {"enable-remote-restart", "Y"},
        {"enable-record-session", "N"},
        {"enable-block-input", "Y"},
        {"allow-remote-config-modification", "N"},
        {"enable-lan-discovery", "Y"},
        {"direct-server", "Y"},
        {"direct-access-port", "21118"},
        {"whitelist", "10.0.0.0/8,192.168.1.20"},
        {"approve-mode", "password"},
        {"verification-method", "use-permanent-password"},
        {"temporary-password-length", "8"},
        {"proxy-url", ""},
        {"theme", "dark"},
        {"lang", "default"},
        {"local-ip-addr", "192.168.1.23"},
        {"av1-test", "N"},
        {"enable-hwcodec", "Y"},
        {"allow-remove-wallpaper", "N"},
        {"preset-address-book-name", "Office machines"},
        {"preset-device-group-name", "Front desk"},
    };
    // Both records are moved into the message, which spares copies of the option map and the long
    // texts.
    return msg::SyncConfig{SyncConfigPair{std::move(c), std::move(c2)}};
}

// A message of 1 << 20 = 1,048,576 pseudo-random bytes. Random values mix one-, two- and
// three-digit numbers, so a reader of the decimal text can't settle on one length.
Data make_bytes() {
    std::mt19937 rng(11);
    Bytes b(1 << 20);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return msg::RawMessage{std::move(b)};
}

// A block of 65,536 pseudo-random bytes with its own seed. The vector is moved into `SharedBytes`,
// and the block sits two tags deep: `FS` outside, `WriteBlock` inside.
Data make_file_block() {
    std::mt19937 rng(13);
    Bytes b(64 * 1024);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return msg::FS{fs::WriteBlock{7, 3, SharedBytes(std::move(b)), false}};
}

// Pointer positions as a drag across a 2560x1440 screen sends them.
std::vector<Data> make_mouse_burst() {
    std::vector<Data> burst;
    // x steps by 7 and wraps at 2560: move 365 gives 2555 and move 366 gives 2. y falls by 3 from
    // 1440 to 3 at move 479, then starts again at 1440. The coordinates therefore have one to four
    // digits, and the texts differ in length.
    for (int i = 0; i < 1000; ++i)
        burst.emplace_back(msg::Mouse{mouse::MoveTo{(i * 7) % 2560, 1440 - (i * 3) % 1440}});
    return burst;
}

// This and the accessors below build their value on the first call and hand out the same object
// afterwards. The benchmarks call them before their timed loops, so the building isn't measured,
// and repeated runs of a benchmark don't pay for it again.
const Data& file_block() {
    static const Data d = make_file_block();
    return d;
}
const std::string& file_block_text() {
    // The text comes from our own writer, so the readers of all three libraries get identical
    // input. Calling `file_block()` in the initialiser also makes sure that the message exists
    // first, whichever accessor is used first.
    static const std::string t = write_data(file_block());
    return t;
}
const std::vector<Data>& mouse_burst() {
    static const std::vector<Data> b = make_mouse_burst();
    return b;
}
const std::vector<std::string>& mouse_texts() {
    // The lambda is called on the spot, so the vector is filled once, with one text per move in
    // burst order.
    static const std::vector<std::string> t = [] {
        std::vector<std::string> out;
        for (const Data& d : mouse_burst()) out.push_back(write_data(d));
        return out;
    }();
    return t;
}
// The sum of the text lengths, used after the timed loops to turn iterations of a burst into
// bytes.
std::size_t total_size(const std::vector<std::string>& texts) {
    std::size_t n = 0;
    for (const auto& t : texts) n += t.size();
    return n;
}

const Data& sync_config() {
    static const Data d = make_sync_config();
    return d;
}
const Data& big_bytes() {
    static const Data d = make_bytes();
    return d;
}
// The message as JSON text, which is both the input of the read benchmarks and the base of the
// text with its keys swapped in `BM_SyncConfig_Read_OursCFirst`.
const std::string& sync_text() {
    static const std::string t = write_data(sync_config());
    return t;
}
const std::string& bytes_text() {
    static const std::string t = write_data(big_bytes());
    return t;
}

// Times `read_data` from text to a finished message. The result lives inside the loop body, so
// releasing it is part of the measured time.
void ours_read(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto r = read_data(text);
        if (!r) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    // Throughput counts JSON text, not the payload it carries: a byte written as `255,` counts as
    // four.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Parses into nlohmann's generic tree and goes no further, so no typed message is built. There is
// no check because `parse` reports bad text by throwing.
void nlohmann_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void simdjson_dom(benchmark::State& state, const std::string& text) {
    // One parser serves the whole run, so its internal buffers are allocated early and reused by
    // later iterations.
    simdjson::dom::parser parser;
    // simdjson may read some bytes beyond the end of its input, so it needs a padded copy. Making
    // it here keeps the copying out of the measured time.
    simdjson::padded_string padded(text);
    for (auto _ : state) {
        // The document lives in the parser's buffers and is valid until the next `parse`, so it
        // must not be kept beyond the iteration.
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("simdjson failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Times `write_data` into a new string, so allocating, growing and freeing the output are measured
// too. `size` carries the last output's length out of the loop for the throughput figure.
void ours_write(benchmark::State& state, const Data& data) {
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = write_data(data);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The same texts through RapidJSON's writer, from the same in-memory values.
template <class W>
void rj_bytes(W& w, const Bytes& b) {
    // A JSON array of decimal numbers. A byte takes one to three digits and usually a comma, on
    // average about 3.6 characters for evenly spread values, so 1 MiB of payload becomes roughly
    // 3.7 MB of text.
    w.StartArray();
    for (auto x : b) w.Uint(x);
    w.EndArray();
}
// One message of the benchmark through RapidJSON's writer.
template <class W>
void rj_message(W& w, const Data& data) {
    // Messages have the shape {"t":kind,"c":content}, and the content of `FS` and `Mouse` has that
    // shape again. The second mouse move, for example, becomes
    // {"t":"Mouse","c":{"t":"MoveTo","c":[7,1437]}}. Names and order are spelled out by hand, so a
    // field added to a message must be added here as well for both writers to do equal work.
    w.StartObject();
    w.Key("t");
    if (auto* fs_block = data.get_if<msg::FS>()) {
        // `std::get` throws if the message holds another alternative, so `WriteBlock` is the one
        // file message this function can write.
        const auto& block = std::get<fs::WriteBlock>(fs_block->value);
        w.String("FS");
        w.Key("c");
        w.StartObject();
        w.Key("t");
        w.String("WriteBlock");
        w.Key("c");
        w.StartObject();
        w.Key("id");
        w.Int(block.id);
        w.Key("file_num");
        w.Int(block.file_num);
        w.Key("data");
        w.StartArray();
        for (auto x : block.data.bytes()) w.Uint(x);
        w.EndArray();
        w.Key("compressed");
        w.Bool(block.compressed);
        w.EndObject();
        w.EndObject();
    } else if (auto* move = data.get_if<msg::Mouse>()) {
        const auto& to = std::get<mouse::MoveTo>(move->value);
        w.String("Mouse");
        w.Key("c");
        w.StartObject();
        w.Key("t");
        w.String("MoveTo");
        w.Key("c");
        w.StartArray();
        w.Int(to.x);
        w.Int(to.y);
        w.EndArray();
        w.EndObject();
    } else if (auto* raw = data.get_if<msg::RawMessage>()) {
        w.String("RawMessage");
        w.Key("c");
        rj_bytes(w, raw->value);
    } else {
        // The last branch takes the message to be a `SyncConfig` and dereferences it unchecked, so
        // a further kind of message needs its own branch above. The binding is by reference: no
        // record is copied inside the timed loop.
        const auto& [c, c2] = *data.get_if<msg::SyncConfig>()->value;
        w.String("SyncConfig");
        w.Key("c");
        w.StartArray();
        w.StartObject();
        w.Key("id");
        // Passing the length spares RapidJSON a search for the terminating zero, and a zero inside
        // the text wouldn't cut it short. The same form is used for the other texts whose length
        // is known only at run time.
        w.String(c.id.data(), static_cast<unsigned>(c.id.size()));
        w.Key("enc_id");
        w.String(c.enc_id.data(), static_cast<unsigned>(c.enc_id.size()));
        w.Key("password");
        w.String(c.password.data(), static_cast<unsigned>(c.password.size()));
        w.Key("salt");
        w.String(c.salt.data(), static_cast<unsigned>(c.salt.size()));
        w.Key("key_pair");
        // The pair is written as an array of two byte arrays, secret key first, without field
        // names.
        w.StartArray();
        rj_bytes(w, c.key_pair.secret_key);
        rj_bytes(w, c.key_pair.public_key);
        w.EndArray();
        w.Key("key_confirmed");
        w.Bool(c.key_confirmed);
        w.Key("keys_confirmed");
        w.StartObject();
        // The map becomes a JSON object with its entries in the map's iteration order, as
        // `options` does below.
        for (const auto& [k, v] : c.keys_confirmed) {
            w.Key(k.data(), static_cast<unsigned>(k.size()));
            w.Bool(v);
        }
        w.EndObject();
        w.EndObject();
        w.StartObject();
        w.Key("rendezvous_server");
        w.String(c2.rendezvous_server.data(), static_cast<unsigned>(c2.rendezvous_server.size()));
        w.Key("nat_type");
        w.Int(c2.nat_type);
        w.Key("serial");
        w.Int(c2.serial);
        w.Key("unlock_pin");
        w.String(c2.unlock_pin.data(), static_cast<unsigned>(c2.unlock_pin.size()));
        w.Key("trusted_devices");
        w.String(c2.trusted_devices.data(), static_cast<unsigned>(c2.trusted_devices.size()));
        // `socks` is dereferenced without a test, so it must be set. `make_sync_config` sets it.
        w.Key("socks");
        w.StartObject();
        w.Key("proxy");
        w.String(c2.socks->proxy.data(), static_cast<unsigned>(c2.socks->proxy.size()));
        w.Key("username");
        w.String(c2.socks->username.data(), static_cast<unsigned>(c2.socks->username.size()));
        w.Key("password");
        w.String(c2.socks->password.data(), static_cast<unsigned>(c2.socks->password.size()));
        w.EndObject();
        w.Key("options");
        w.StartObject();
        for (const auto& [k, v] : c2.options) {
            w.Key(k.data(), static_cast<unsigned>(k.size()));
            w.String(v.data(), static_cast<unsigned>(v.size()));
        }
        w.EndObject();
        w.EndObject();
        w.EndArray();
    }
    w.EndObject();
}

// Buffer and writer are made anew in the loop, so RapidJSON pays for growing its output just as
// `ours_write` does for its string.
void rapidjson_write(benchmark::State& state, const Data& data) {
    std::size_t size = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        rj_message(w, data);
        size = sb.GetSize();
        benchmark::DoNotOptimize(sb.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A burst: every message read (or parsed, or written) once per iteration.
void ours_read_burst(benchmark::State& state, const std::vector<std::string>& texts) {
    // One iteration covers the whole burst, so the reported time is for 1000 messages. The item
    // count set below turns it into messages per second.
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto r = read_data(t);
            if (!r) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));
}
void nlohmann_parse_burst(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto j = nlohmann::json::parse(t);
            benchmark::DoNotOptimize(j);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));
}
void simdjson_dom_burst(benchmark::State& state, const std::vector<std::string>& texts) {
    simdjson::dom::parser parser;
    // The padded copies are made before the loop, one per message. The parser is shared by the
    // burst, so small texts don't each pay for new parser buffers.
    std::vector<simdjson::padded_string> padded;
    for (const auto& t : texts) padded.emplace_back(t);
    for (auto _ : state) {
        for (const auto& p : padded) {
            auto doc = parser.parse(p);
            if (doc.error()) state.SkipWithError("simdjson failed");
            benchmark::DoNotOptimize(doc);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));
}
void ours_write_burst(benchmark::State& state, const std::vector<Data>& burst) {
    std::size_t size = 0;
    for (auto _ : state) {
        // Reset for each burst so that `size` ends as the length of one burst. The count below
        // multiplies by the iterations, and a running sum would include them twice.
        size = 0;
        for (const Data& d : burst) {
            std::string out = write_data(d);
            size += out.size();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * burst.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
void rapidjson_write_burst(benchmark::State& state, const std::vector<Data>& burst) {
    std::size_t size = 0;
    for (auto _ : state) {
        size = 0;
        for (const Data& d : burst) {
            // A new buffer and writer per message match the new string per message in
            // `ours_write_burst`. A RapidJSON writer also takes just one root value unless it is
            // reset.
            rapidjson::StringBuffer sb;
            rapidjson::Writer<rapidjson::StringBuffer> w(sb);
            rj_message(w, d);
            size += sb.GetSize();
            benchmark::DoNotOptimize(sb.GetString());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * burst.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The stores of a temporary HOME holding the benchmark's pair, filled on first use; the
// directory goes when the program ends.
void fill_stores() {
    // The static makes the filling happen once per process, although both reply benchmarks call
    // this and the library may run each of them several times.
    static const bool filled = [] {
        // `home` is static so that the exit handler, which captures nothing, can still use it. The
        // handler is registered after the string is constructed and therefore runs before it is
        // destroyed.
        static std::string home =
            (std::filesystem::temp_directory_path() / "bench-ipc-data-XXXXXX");
        // `mkdtemp` replaces the six X characters in the string's own buffer, so `home` then holds
        // the real directory name.
        if (!::mkdtemp(home.data())) return false;
        ::setenv("HOME", home.c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(home); });
        // The stores get the same pair that the other SyncConfig benchmarks use, so the reply has
        // the same records to write.
        const auto& [c, c2] = **sync_config().sync_config();
        zel_common::config::Config::put(c);
        zel_common::config::Config2::put(c2);
        return true;
    }();
    (void)filled;
}

// The reply as a frame in a connection's write buffer, by `write` of its JSON text.
template <class Write>
void sync_config_reply(benchmark::State& state, Write write) {
    // Runs ahead of the timed loop, so creating the directory and storing the records isn't
    // measured.
    fill_stores();
    zel_common::FrameCodec codec;
    std::size_t size = 0;
    for (auto _ : state) {
        zel_common::Bytes frame;
        std::string text = write();
        // Room for the text and four bytes of frame header, so that `encode` can add both without
        // growing the buffer.
        frame.reserve(text.size() + 4);
        (void)codec.encode(text, frame);
        // The size includes the frame header, so the throughput is in framed bytes, slightly more
        // than the JSON text alone.
        size = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// Copies of both records in a message, then its text.
void BM_SyncConfigReply_CopiedRecords(benchmark::State& s) {
    // The measured time covers fetching both records, building the message around them and writing
    // it. The difference from `BM_SyncConfigReply_FromStores` is what that way costs.
    sync_config_reply(s, [] {
        const Data reply(msg::SyncConfig{
            SyncConfigPair{zel_common::config::Config::get(), zel_common::config::Config2::get()}});
        std::string text;
        text.reserve(128);
        write_data(text, reply);
        return text;
    });
}
// The text written from the stores under their read locks.
void BM_SyncConfigReply_FromStores(benchmark::State& s) {
    // No `Data` is built here: `write_stored_sync_config` puts the text straight into the string,
    // which then takes the same path through the codec as in the variant above.
    sync_config_reply(s, [] {
        std::string text;
        text.reserve(1024);
        write_stored_sync_config(text);
        return text;
    });
}

void BM_SyncConfig_Read_Ours(benchmark::State& s) {
    ours_read(s, sync_text());
}
// Our read and simdjson's DOM parse of the same text by turns, in blocks of 32 each (the order
// swapped every iteration), so that the machine's changes of speed fall on both alike.
// Counters: each side's median time per text and the median of the blocks' speed ratios.
void BM_SyncConfig_ReadPaired(benchmark::State& s) {
    using Clock = std::chrono::steady_clock;
    // Two clock readings enclose 32 runs, so their own cost is spread thin over texts that are
    // short to read.
    constexpr int kBlock = 32;
    const std::string& text = sync_text();
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    // The same work as one pass of `ours_read`, repeated to fill a block. `theirs` does likewise
    // for `simdjson_dom`, with the parser and padded text kept across blocks.
    auto ours = [&] {
        for (int i = 0; i < kBlock; ++i) {
            auto r = read_data(text);
            if (!r) s.SkipWithError("read failed");
            benchmark::DoNotOptimize(r);
        }
    };
    auto theirs = [&] {
        for (int i = 0; i < kBlock; ++i) {
            auto doc = parser.parse(padded);
            if (doc.error()) s.SkipWithError("simdjson failed");
            benchmark::DoNotOptimize(doc);
        }
    };
    // Returns nanoseconds per text: a block that takes 64,000 ns gives 64,000 / 32 = 2,000.
    auto timed = [](auto&& run) {
        const auto start = Clock::now();
        run();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBlock;
    };
    std::vector<double> ours_ns, theirs_ns, ratios;
    bool ours_first = true;
    // The library's own time for an iteration covers both blocks, 64 texts in total, so the
    // counters are the figures to read.
    for (auto _ : s) {
        double o = 0, t = 0;
        if (ours_first) {
            o = timed(ours);
            t = timed(theirs);
        } else {
            t = timed(theirs);
            o = timed(ours);
        }
        ours_first = !ours_first;
        ours_ns.push_back(o);
        theirs_ns.push_back(t);
        // Above 1 means our read was faster: 3,000 ns for simdjson against 2,000 ns for ours gives
        // 1.5. The ratio is taken within one iteration, where both blocks ran under nearly the
        // same conditions, and the median then damps single disturbed blocks.
        ratios.push_back(t / o);
    }
    s.counters["ours_ns"] = median(ours_ns);
    s.counters["simdjson_ns"] = median(theirs_ns);
    s.counters["ratio"] = median(ratios);
}
// Reads the same message with its content ahead of its kind, so the reader meets "c" before it
// knows from "t" what the content is.
void BM_SyncConfig_Read_OursCFirst(benchmark::State& s) {
    static const std::string t = [] {
        // Drops the 22 characters up to the content, and `pop_back` removes the outer closing
        // brace, which leaves the bare array. This depends on `write_data` putting "t" first and
        // using no spaces. The rebuilt text is as long as the old one, so the throughputs compare
        // directly.
        std::string c = sync_text().substr(std::string_view(R"({"t":"SyncConfig","c":)").size());
        c.pop_back();
        return "{\"c\":" + c + ",\"t\":\"SyncConfig\"}";
    }();
    ours_read(s, t);
}
void BM_SyncConfig_Parse_Nlohmann(benchmark::State& s) {
    nlohmann_parse(s, sync_text());
}
void BM_SyncConfig_Parse_SimdjsonDom(benchmark::State& s) {
    simdjson_dom(s, sync_text());
}
void BM_SyncConfig_Write_Ours(benchmark::State& s) {
    ours_write(s, sync_config());
}
void BM_SyncConfig_Write_RapidJson(benchmark::State& s) {
    rapidjson_write(s, sync_config());
}
// The large message makes the cost per number dominate, since the tags around the array are a few
// characters among millions.
void BM_Bytes1MiB_Read_Ours(benchmark::State& s) {
    ours_read(s, bytes_text());
}
void BM_Bytes1MiB_Parse_Nlohmann(benchmark::State& s) {
    nlohmann_parse(s, bytes_text());
}
void BM_Bytes1MiB_Parse_SimdjsonDom(benchmark::State& s) {
    simdjson_dom(s, bytes_text());
}
void BM_Bytes1MiB_Write_Ours(benchmark::State& s) {
    ours_write(s, big_bytes());
}
void BM_Bytes1MiB_Write_RapidJson(benchmark::State& s) {
    rapidjson_write(s, big_bytes());
}

// Like the 1 MiB case, but one sixteenth of the payload and with nested tags and further fields
// around the array.
void BM_FileBlock64KiB_Read_Ours(benchmark::State& s) {
    ours_read(s, file_block_text());
}
void BM_FileBlock64KiB_Parse_Nlohmann(benchmark::State& s) {
    nlohmann_parse(s, file_block_text());
}
void BM_FileBlock64KiB_Parse_SimdjsonDom(benchmark::State& s) {
    simdjson_dom(s, file_block_text());
}
void BM_FileBlock64KiB_Write_Ours(benchmark::State& s) {
    ours_write(s, file_block());
}
void BM_FileBlock64KiB_Write_RapidJson(benchmark::State& s) {
    rapidjson_write(s, file_block());
}
// Here the opposite holds: the texts are tiny, so the fixed cost per message outweighs the cost
// per byte.
void BM_MouseMoves1000_Read_Ours(benchmark::State& s) {
    ours_read_burst(s, mouse_texts());
}
void BM_MouseMoves1000_Parse_Nlohmann(benchmark::State& s) {
    nlohmann_parse_burst(s, mouse_texts());
}
void BM_MouseMoves1000_Parse_SimdjsonDom(benchmark::State& s) {
    simdjson_dom_burst(s, mouse_texts());
}
void BM_MouseMoves1000_Write_Ours(benchmark::State& s) {
    ours_write_burst(s, mouse_burst());
}
void BM_MouseMoves1000_Write_RapidJson(benchmark::State& s) {
    rapidjson_write_burst(s, mouse_burst());
}

// Registration order is also the default running order. Benchmarks without a unit are reported in
// nanoseconds.
BENCHMARK(BM_SyncConfig_Read_Ours);
BENCHMARK(BM_SyncConfig_Read_OursCFirst);
BENCHMARK(BM_SyncConfig_ReadPaired);
BENCHMARK(BM_SyncConfig_Parse_Nlohmann);
BENCHMARK(BM_SyncConfig_Parse_SimdjsonDom);
BENCHMARK(BM_SyncConfig_Write_Ours);
BENCHMARK(BM_SyncConfig_Write_RapidJson);
BENCHMARK(BM_SyncConfigReply_CopiedRecords);
BENCHMARK(BM_SyncConfigReply_FromStores);
// The unit changes only how times are shown, not how long a benchmark runs.
BENCHMARK(BM_Bytes1MiB_Read_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes1MiB_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes1MiB_Parse_SimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes1MiB_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes1MiB_Write_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileBlock64KiB_Read_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileBlock64KiB_Parse_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileBlock64KiB_Parse_SimdjsonDom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileBlock64KiB_Write_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileBlock64KiB_Write_RapidJson)->Unit(benchmark::kMicrosecond);
// One iteration handles 1000 moves, so a figure in microseconds reads directly as nanoseconds per
// message: 250 us per burst is 250 ns per move.
BENCHMARK(BM_MouseMoves1000_Read_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MouseMoves1000_Parse_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MouseMoves1000_Parse_SimdjsonDom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MouseMoves1000_Write_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MouseMoves1000_Write_RapidJson)->Unit(benchmark::kMicrosecond);

}  // namespace
