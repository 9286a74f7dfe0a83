// The command-line probe of the rendezvous wire codec, checked from outside: its text form and
// error lines, and envelopes encoded by protoc (Debian's protobuf-compiler, from the message
// declarations the benchmark uses) that it writes back as protoc reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/command.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace lumavane::common {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::ShellRun;

// Both paths come from definitions given at compile time, so the tests work from whatever
// directory they are started in. The probe is a separate program run through the shell, so it has
// to be built beforehand.
const fs::path kProbe = fs::path(LUMAVANE_BINARY_DIR) / "tests" / "rendezvous_probe";
const fs::path kProtoDir = fs::path(LUMAVANE_SOURCE_DIR) / "bench";

class RendezvousProbeTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so a missing probe shows up as one
    // clear message instead of a failed comparison per case.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kProbe)) << "build the rendezvous_probe target first";
        ASSERT_FALSE(dir_.path().empty());
    }

    // Each call overwrites the same file, so a returned path holds its text only until the next
    // call. The temporary stream is destroyed at the end of its statement, which flushes and
    // closes the file before a command reads it. Binary mode keeps the raw bytes that
    // protoc_decoded passes through here.
    fs::path input(const std::string& text) {
        const fs::path file = dir_.path() / "input";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return file;
    }
    // Standard error is dropped, so the error texts the tests expect have to arrive on standard
    // output.
    ShellRun probe(const std::string& hex) {
        return run_shell(kProbe.string() + " < '" + input(hex).string() + "' 2>/dev/null");
    }
    // The envelope that protoc encodes from its text format, as hexadecimal.
    std::optional<std::string> protoc_encoded(const std::string& text) {
        ShellRun r =
            run_shell("protoc --proto_path='" + kProtoDir.string() +
                      "' --encode=rendezvous_bench.RendezvousEnvelope rendezvous_wire.proto < '" +
                      input(text).string() + "' 2>/dev/null");
        // protoc exits with a nonzero status when it cannot encode the text, and the caller sees
        // that as an empty optional.
        if (r.status != 0) return std::nullopt;
        return test::to_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(r.out.data()), r.out.size()));
    }
    // protoc's text format of the envelope in `hex`.
    std::optional<std::string> protoc_decoded(const std::string& hex) {
        // Text that is not hexadecimal gives an empty optional without starting protoc.
        const auto bytes = test::from_hex(hex);
        if (!bytes) return std::nullopt;
        const std::string file = input(std::string(bytes->begin(), bytes->end())).string();
        ShellRun r =
            run_shell("protoc --proto_path='" + kProtoDir.string() +
                      "' --decode=rendezvous_bench.RendezvousEnvelope rendezvous_wire.proto < '" +
                      file + "' 2>/dev/null");
        if (r.status != 0) return std::nullopt;
        return r.out;
    }
    test::TempDir dir_{"rendezvous_probe_test"};
};

// Status 0 means the envelope was read, 1 that the codec refused it and 2 that the input was not
// hexadecimal. In the first case aa01 is 170, which is field 21 with wire type 2, and 0e announces
// the 14 bytes that follow. Inside, 4d is field 9 as fixed32, whose little-endian bytes 01020304
// print as 0x04030201.
TEST_F(RendezvousProbeTest, PrintsTheMessageByNameThenTheBytesWrittenBackOrTheError) {
    struct Case {
        const char* input;
        int status;
        const char* out;
    } cases[] = {
        {"aa01 0e 0805 1205 0801 1201 61 4d 01020304", 0,
         "alternative: 21 NatProbeResponse\n"
         "NatProbeResponse {\n"
         "  port: 5\n"
         "  server_list {\n"
         "    serial: 1\n"
         "    rendezvous_servers: \"a\"\n"
         "  }\n"
         "  #9 fixed32: 0x04030201\n"
         "}\n"
         "hex: aa010e0805120508011201614d01020304\n"},
        {"f801 01", 0, "alternative: none\n#31 varint: 1\nhex: f80101\n"},
        {"", 0, "alternative: none\nhex: \n"},
        {"a201050801", 1, "Unexpected EOF\n"},
        {"08 ffffffffffffffffffff01", 1, "Incorrect varint\n"},
        {"zz", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ShellRun r = probe(c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(RendezvousProbeTest, EnvelopesEncodedByProtocAreWrittenBackAsProtocReadsThem) {
    if (run_shell("command -v protoc >/dev/null").status != 0)
        GTEST_SKIP() << "protoc is not installed (scripts/bootstrap.sh installs it)";
    // An inner oneof's member is written after its message's other fields, where protoc writes
    // it in number order: those envelopes must mean the same to protoc, byte order aside.
    struct Case {
        // The text is protoc's input and also the trace label. It must not contain a '#', because
        // the check for unknown fields searches the whole output for that character.
        const char* text;
        bool same_bytes;
    } cases[] = {
        {R"(tunnelled_http_request { method: "POST" url: "https://api.example.net/api/x?y=1"
            headers { name: "Content-Type" value: "application/json" }
            headers { name: "Authorization" value: "Bearer t" } body: "{\"a\":1}" })",
         true},
        {R"(tunnelled_http_response { status: 503 headers { name: "Retry-After" value: "5" }
            body: "\000\377" error: "gone" })",
         true},
        {R"(key_exchange_msg { keys: "\001\002\003" keys: "" version: 1 signed_params: "x" })",
         true},
        {R"(nat_probe_response { port: -5 server_list { serial: 3
            rendezvous_servers: "a:21116" rendezvous_servers: "" } })",
         true},
        {R"(nat_probe_request {})", true},
        {R"(server_list_update { serial: -2147483648 })", true},
        {R"(message9 { f5: true f8 { value: -1 } f9 { } })", true},
        {R"(message18 { f9 { value: 9223372036854775807 } f10 { value: "z" } })", true},
        {R"(message23 { f1: "a" f2: "" f2: "b" })", true},
        {R"(message7 { })", true},
        {R"(message11 { f5: 0 f12: "x" })", false},
        {R"(message11 { f1: "k" f6: false f9: true f10: 2147483647 })", false},
        {R"(message19 { f3: "s" f5: "" f9: -7 })", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto hex = protoc_encoded(c.text);
        ASSERT_TRUE(hex) << "protoc refused the text";
        ShellRun r = probe(*hex);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find('#'), std::string::npos) << "a declared field read as unknown";
        // The search runs from the end because a string value printed earlier could itself contain
        // the label.
        const auto last = r.out.rfind("hex: ");
        ASSERT_NE(last, std::string::npos) << r.out;
        // The 5 skips the label, and the 6 is the label plus the final newline. For "alternative:
        // none\nhex: f80101\n", 30 characters with the label at 18, this takes 6 characters from
        // 23: f80101.
        const std::string written = r.out.substr(last + 5, r.out.size() - last - 6);
        if (c.same_bytes) {
            EXPECT_EQ(written, *hex);
        }
        const auto theirs = protoc_decoded(*hex);
        // Without this check two failed decodings would compare equal as empty optionals and the
        // case would pass.
        ASSERT_TRUE(theirs);
        EXPECT_EQ(protoc_decoded(written), theirs);
    }
}

}  // namespace
}  // namespace lumavane::common
