/*
 * Checks how facts about the machine become text fields in a DeviceInfo, and how named parts of it
 * become the fingerprint bytes. The fixture replaces what device_info() would read with fixed
 * processors, a fixed device ID and shell scripts posing as system tools, so the expected bytes
 * can be constants. fingerprint_of() is then fed either that result or a hand-filled DeviceInfo.
 * The MAC text checks and the AES block cipher are tested apart, without the fixture. The
 * overrides are global to the process, so each test has to leave them cleared.
 */
#include "zel_common/fingerprint.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "os/sysinfo.hpp"
#include "os/tools.hpp"
#include "support/config_fixture.hpp"

namespace zel_common {
namespace {

// Two lower-case digits per byte, zero-padded, so a 96-byte fingerprint gives 192 characters and
// can be compared with a literal.
std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// SHA-512 of no input. It is the digest whenever the selected parts total 32 bytes or fewer,
// because the last 32 bytes go to the two cipher blocks instead.
const char* kEmptySha512 =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";

// A machine as the fixture describes it: processor facts, the device ID and stand-ins for
// route and networksetup printing the given outputs.
class FingerprintTest : public config::testing::ConfigTest {
  protected:
    // The base set-up runs first because the tools directory is placed under its home_.
    void SetUp() override {
        ConfigTest::SetUp();
        tools_ = home_ + "/tools";
        std::filesystem::create_directories(tools_);
        os::set_tools_dir(tools_);
        // Twelve logical processors against six physical cores, so swapping the two counts would
        // show. 3200000000 Hz must come out as "3200".
        os::set_sysinfo_override(
            {std::vector<os::Processor>(
                 12, {"Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz", 3200000000ull}),
             std::optional<std::int32_t>(6)});
        config::Config::put_id("123456789");
    }
    // Also clears the identity override, which SetUp never sets but a test may. GoogleTest runs
    // this after a failed assertion too, so nothing leaks into the next test.
    void TearDown() override {
        os::set_tools_dir("");
        os::set_sysinfo_override({});
        os::reset_identity_override();
        ConfigTest::TearDown();
    }
    // The output becomes the printf format inside single quotes: a backslash and n reach the
    // script as two characters and printf turns them into a line feed. A percent sign or single
    // quote in the output would change or break the script. It ignores its arguments and prints
    // the same for any interface.
    void tool(const std::string& name, const std::string& output) {
        std::string path = tools_ + "/" + name;
        write_file(path, "#!/bin/sh\nprintf '" + output + "'\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::string tools_;
};

// The ID and address come last and take 16 bytes each, so with all parts selected they fill the
// two cipher blocks exactly and the other nine go into the digest.
const std::vector<std::string> kAllParts{
    "eol",       "endianness", "brand", "speed_max", "cores", "physical_cores",
    "mem_total", "platform",   "arch",  "id",        "addr"};

TEST_F(FingerprintTest, MachineFactsGiveTheExactBytes) {
    tool("route", "   route to: default\\n  interface: en0\\r\\n      flags: <UP>\\n");
    tool("networksetup", "Ethernet Address: 00:11:22:33:44:55 (Device: en0)\\n");
    DeviceInfo info = device_info();
    EXPECT_EQ(info.brand, "Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz");
    EXPECT_EQ(info.speed_max, "3200");
    EXPECT_EQ(info.cores, "12");
    EXPECT_EQ(info.physical_cores, "6");
    // Nine digits are padded with seven spaces to 16 bytes.
    EXPECT_EQ(info.id, "123456789       ");
    // The colons are dropped, leaving 12 digits, and four '0' characters fill the field to 16.
    EXPECT_EQ(info.addr, "0011223344550000");
    // Worked out independently: SHA-512 of the first nine parts, then the ID and the MAC
    // address each encrypted as one AES-128 block under the build's key.
    EXPECT_EQ(hex(fingerprint_of(kAllParts, info)),
              "debec079c91d337d141a16524b76b3383fe38e595917da3158980ec1dd209901"
              "c5d3b7216a53aac0c3bb9ecd716e23c1e913b710e6a0534a3d43a197ed1fb558"
              "c8cf4f35124b385600d15ea54be09ae4007c596cb2b2417d1087ac0e0a38b091");
    // Alone, the address is the first block, so its ciphertext 007c…b091 directly follows the
    // digest; with all parts selected the same 16 bytes come last.
    EXPECT_EQ(hex(fingerprint_of({"addr"}, info)),
              std::string(kEmptySha512) +
                  "007c596cb2b2417d1087ac0e0a38b091bdba8658b38dfe64a7d6067d022680c4");
}

TEST_F(FingerprintTest, PartSelectionAndBlockLayout) {
    DeviceInfo info;
    info.id = "123456789       ";
    EXPECT_EQ(hex(fingerprint_of({}, info)), kEmptySha512);
    // Part names match by exact case, and unknown ones are skipped without an error. Nothing is
    // selected here, so the result is the bare 64-byte digest with no cipher blocks.
    EXPECT_EQ(hex(fingerprint_of({"Arch", "ADDR", "nope"}, info)), kEmptySha512);
    // 21 bytes: block A is "macos" and zeros, block B the padded ID; each single part makes
    // its own block A, which shows the two blocks are encrypted apart.
    Bytes two = fingerprint_of({"platform", "id"}, info);
    // 64 digest bytes plus two blocks of 16.
    ASSERT_EQ(two.size(), 96u);
    Bytes platform = fingerprint_of({"platform"}, info);
    Bytes id = fingerprint_of({"id"}, info);
    EXPECT_EQ(hex(Bytes(two.begin(), two.begin() + 64)), kEmptySha512);
    EXPECT_EQ(Bytes(two.begin() + 64, two.begin() + 80),
              Bytes(platform.begin() + 64, platform.begin() + 80));
    EXPECT_EQ(Bytes(two.begin() + 80, two.end()), Bytes(id.begin() + 64, id.begin() + 80));
    // 33 bytes: the digest covers the first byte only.
    DeviceInfo long_id = info;
    long_id.addr = std::string(16, 'x');
    Bytes b33 = fingerprint_of({"eol", "id", "addr"}, long_id);
    Bytes b1 = fingerprint_of({"eol"}, long_id);
    // On its own the line feed lands in a cipher block and the digest is that of no input. With 32
    // bytes after it, the same byte moves into the digest.
    EXPECT_NE(std::vector<std::uint8_t>(b33.begin(), b33.begin() + 64),
              std::vector<std::uint8_t>(b1.begin(), b1.begin() + 64));
    unsigned char digest[64];
    crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>("\n"), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(b33.begin(), b33.begin() + 64),
              std::vector<std::uint8_t>(digest, digest + 64));
    // "eol" twice selects the line feed twice.
    EXPECT_NE(fingerprint_of({"eol", "eol"}, info), fingerprint_of({"eol"}, info));
}

TEST_F(FingerprintTest, FallsBackToThePrimaryMacInUpperCase) {
    // The all-zero address must be passed over, so the second one is taken, in upper case.
    os::set_identity_override({.mac_addresses = std::vector<os::MacAddress>{
                                   {0, 0, 0, 0, 0, 0}, {0x0a, 0xbb, 0x2c, 0x3d, 0x4e, 0x5f}}});
    tool("route", "destination: default\\n");  // no interface line
    // A valid address is on offer here, but without an interface name from route it must not be
    // used.
    tool("networksetup", "Ethernet Address: 00:11:22:33:44:55\\n");
    EXPECT_EQ(device_info().addr, "0ABB2C3D4E5F0000");
    tool("route", "  interface: en0\\n");
    tool("networksetup", "en0 is not a hardware port.\\n");
    EXPECT_EQ(device_info().addr, "0ABB2C3D4E5F0000");
    // With no address from either source the field is sixteen '0' characters, not empty.
    os::set_identity_override({.mac_addresses = std::vector<os::MacAddress>{}});
    EXPECT_EQ(device_info().addr, "0000000000000000");
    std::filesystem::remove(tools_ + "/route");  // cannot be started
    os::set_identity_override({.mac_addresses = std::vector<os::MacAddress>{{1, 2, 3, 4, 5, 6}}});
    EXPECT_EQ(device_info().addr, "0102030405060000");
}

TEST_F(FingerprintTest, LongIdsAreCutAndUnreadableFactsTakeTheirFallbacks) {
    config::Config::put_id("12345678901234567890");
    // The outer optional says the core count is overridden, the inner one that it could not be
    // read; that case must give "1".
    os::set_sysinfo_override(
        {std::vector<os::Processor>{},
         std::optional<std::optional<std::int32_t>>(std::in_place, std::nullopt)});
    DeviceInfo info = device_info();
    EXPECT_EQ(info.id, "1234567890123456");
    EXPECT_EQ(info.brand, "");
    EXPECT_EQ(info.speed_max, "");
    EXPECT_EQ(info.cores, "0");
    EXPECT_EQ(info.physical_cores, "1");
    // A processor without a known speed gives "0", whereas an empty processor list gives an empty
    // string.
    os::set_sysinfo_override(
        {std::vector<os::Processor>{{"cpu", std::nullopt}}, std::optional<std::int32_t>(2)});
    EXPECT_EQ(device_info().speed_max, "0");
}

TEST(MacTextTest, Validation) {
    EXPECT_TRUE(is_valid_mac_text("00:1a:2b:3c:4d:5e"));
    EXPECT_TRUE(is_valid_mac_text("00:1A:2B:3C:4D:5E"));
    EXPECT_FALSE(is_valid_mac_text("00:1a:2b:3c:4d:5"));
    EXPECT_FALSE(is_valid_mac_text("00-1a-2b-3c-4d-5e"));
    EXPECT_FALSE(is_valid_mac_text("00:1a:2b:3c:4d:5g"));
    // This has the right length of 17 and five colons, so only a check of each colon's place
    // rejects it.
    EXPECT_FALSE(is_valid_mac_text("000:1:2b:3c:4d:5e"));
}

TEST(MacTextTest, FirstMatchInAToolsOutput) {
    struct Case {
        std::string text;
        std::optional<std::string> mac;
    } cases[] = {
        {"Ethernet Address: 00:11:22:33:44:55 (Device: en0)", "00:11:22:33:44:55"},
        {"aB:cD:eF:01:23:45", "aB:cD:eF:01:23:45"},
        {"000:11:22:33:44:55:66", "00:11:22:33:44:55"},  // the leftmost window
        {"x00:11:22:33:44:5", std::nullopt},
        {"00:11:22:33:44:5g 10:20:30:40:50:60", "10:20:30:40:50:60"},
        {"00-11-22-33-44-55", std::nullopt},
        {"", std::nullopt},
    };
    // In "000:11:22:33:44:55:66" the window at offset 0 fails on its third character, and the one
    // at offset 1 matches. A failed window must not end the search: the "5g" case still finds the
    // address after it.
    for (const auto& c : cases) EXPECT_EQ(find_mac_text(c.text), c.mac) << c.text;

    // A megabyte of near misses: no two digits ever stand together, so no window matches. The
    // search has to get through it without running out of stack, and still find an address at the
    // very end.
    std::string noise;
    while (noise.size() < 1 << 20) noise += "0:";
    EXPECT_EQ(find_mac_text(noise), std::nullopt);
    EXPECT_EQ(find_mac_text(noise + "de:ad:be:ef:00:01"), "de:ad:be:ef:00:01");
}

// The standard's published example checks the cipher by itself, so a wrong fingerprint can be
// traced either to the cipher or to the block layout.
TEST(AesBlockTest, Fips197Example) {
    Block key{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    Block plain{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    Block want{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
               0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    EXPECT_EQ(aes128_encrypt_block(plain, key), want);
}

}  // namespace
}  // namespace zel_common
