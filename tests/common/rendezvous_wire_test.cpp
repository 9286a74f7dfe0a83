// The rendezvous message family on the wire: worked encodings, every alternative through a
// write and a read, and byte tables of the reading rules with their exact error texts.
#include <gtest/gtest.h>

#include <string>

#include "common/rendezvous_messages.hpp"
#include "support/hex.hpp"
#include "support/wire_text.hpp"

namespace lumavane::common {
namespace {

using test::from_hex;
using test::hex_bytes;
using test::to_hex;

// The capacity check expects the writer to size its buffer exactly, with no spare room left. The
// checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string encoded(const RendezvousEnvelope& envelope) {
    auto bytes = envelope.write_to_bytes();
    EXPECT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->capacity(), bytes->size());
    return to_hex(*bytes);
}

// The input vector lives only in this function, so whatever the returned envelope refers to must
// be storage that it keeps alive itself.
zel_common::Result<RendezvousEnvelope> parsed(std::string_view hex) {
    auto bytes = from_hex(hex);
    EXPECT_TRUE(bytes) << hex;
    return RendezvousEnvelope::parse_from_bytes(*bytes);
}

// The tag a201 is 162, or 20 * 8 + 2: field 20, length-delimited. A serial of 5 adds 08 05, while
// 0 is the default and is left out, giving a body of length 0. A serial of -1 is sign-extended to
// 64 bits and takes ten varint bytes, so its body is 0b, or 11, bytes long.
TEST(RendezvousWireTest, WorkedEncodingsAreWrittenAndReadBack) {
    NatProbeResponse empty_list;
    // Makes the nested message present but empty, which still writes its tag and a zero length
    // (1200), unlike an absent one.
    empty_list.server_list.emplace();
    struct Case {
        RendezvousEnvelope envelope;
        const char* hex;
    } cases[] = {
        {RendezvousEnvelope::holding(NatProbeRequest{0}), "a20100"},
        {RendezvousEnvelope::holding(NatProbeRequest{5}), "a201020805"},
        {RendezvousEnvelope::holding(NatProbeRequest{-1}), "a2010b08ffffffffffffffffff01"},
        {RendezvousEnvelope::holding(empty_list), "aa01021200"},
        {RendezvousEnvelope(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(encoded(c.envelope), c.hex);
        auto back = parsed(c.hex);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(back->alternative_number(), c.envelope.alternative_number());
        EXPECT_EQ(test::envelope_text(*back), test::envelope_text(c.envelope));
    }
}

// Fills every field of a message through its table: each value differs from its default and
// from the others, repeated fields get two elements, nested messages are filled in turn.
void fill(const wire::MessageTable& table, void* message, int seed) {
    // The loop follows the table, so a field added to a message is covered without a change here,
    // provided its kind has a case below.
    for (const wire::Field& f : table.field_list()) {
        const int n = f.repeated ? 2 : 1;
        for (int i = 0; i < n; ++i) {
            // The slot is asked for on each pass because a repeated field has to supply a new
            // element each time. Asking once before the inner loop would write both values to the
            // same place.
            void* v = f.slot(message);
            // The factor 3 leaves room for two elements per field: with seed 1, field 2 gets 106
            // and 107 and field 3 starts at 109.
            const int k = seed * 100 + static_cast<int>(f.number) * 3 + i;
            switch (f.kind) {
                // Negative values take the ten-byte, sign-extended varint form.
                case wire::Kind::Int32:
                    *static_cast<std::int32_t*>(v) = -k;
                    break;
                // The shift moves the value above the low 32 bits, so a path that cuts it to 32
                // bits would lose it. It stays positive while k is below 2^23.
                case wire::Kind::Int64:
                    *static_cast<std::int64_t*>(v) = std::int64_t{k} << 40;
                    break;
                // These values lie above the largest int32, so treating the field as signed would
                // change them.
                case wire::Kind::UInt32:
                    *static_cast<std::uint32_t*>(v) = 4000000000u - static_cast<unsigned>(k);
                    break;
                // True is the one value that differs from the default, so bool fields cannot be
                // told apart by value.
                case wire::Kind::Bool:
                    *static_cast<bool*>(v) = true;
                    break;
                // The last two bytes are one valid two-byte UTF-8 character, which the check on
                // strings must let through.
                case wire::Kind::String:
                    *static_cast<std::string*>(v) = "s" + std::to_string(k) + "\xc3\xa9";
                    break;
                // The zero would end a C string early and 0xff never occurs in valid UTF-8, so a
                // bytes field treated as text would fail. The middle byte is k modulo 256.
                case wire::Kind::Bytes:
                    *static_cast<wire::SharedBytes*>(v) =
                        wire::SharedBytes{0, static_cast<std::uint8_t>(k), 0xff};
                    break;
                case wire::Kind::Message:
                    // The value becomes the seed of the nested message, so two elements of a
                    // repeated message differ inside as well. The recursion has no depth limit, so
                    // a message type that contained itself would never finish.
                    fill(*f.nested, v, k);
                    break;
            }
        }
    }
}

TEST(RendezvousWireTest, EveryAlternativeIsWrittenUnderItsTagAndReadBackWhole) {
    // Each entry is number * 8 + 2 as a varint, for fields 6 to 29. Field 15 gives 122, the single
    // byte 7a; field 16 gives 130, which needs two bytes, 8201.
    const char* tags[] = {"32",   "3a",   "42",   "4a",   "52",   "5a",   "62",   "6a",
                          "72",   "7a",   "8201", "8a01", "9201", "9a01", "a201", "aa01",
                          "b201", "ba01", "c201", "ca01", "d201", "da01", "e201", "ea01"};
    const auto& envelope_table = RendezvousEnvelope::wire_table;
    // Fields 6 to 29 are 24 alternatives, so one added to the table fails here until the tags and
    // the loop cover it.
    ASSERT_EQ(envelope_table.field_count, 24u);
    for (std::uint32_t number = 6; number <= 29; ++number) {
        const wire::Field* f = envelope_table.find(number);
        ASSERT_NE(f, nullptr);
        SCOPED_TRACE(f->name);
        RendezvousEnvelope envelope;
        // Asking for the slot also makes this alternative the current one, as the next check
        // confirms.
        fill(*f->nested, f->slot(&envelope), 1);
        EXPECT_EQ(envelope.alternative_number(), number);
        const std::string hex = encoded(envelope);
        EXPECT_TRUE(hex.starts_with(tags[number - 6])) << hex;

        auto back = RendezvousEnvelope::parse_from_bytes(hex_bytes(hex));
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(back->alternative_number(), number);
        EXPECT_EQ(test::envelope_text(*back), test::envelope_text(envelope));
        // Writing the parsed envelope again catches a loss that its text form might not show.
        EXPECT_EQ(encoded(*back), hex);
    }
}

// A round trip would still succeed if two fields of the same type swapped numbers, since writer
// and reader share one table. Literal bytes catch that. The request's length 38 is 56: 6 for the
// method, 12 for the url, 34 for the header and 4 for the body.
TEST(RendezvousWireTest, TheMessagesThisClientUsesHaveTheirFieldsWhereThePeersExpectThem) {
    TunnelledHttpRequest request;
    request.method = "POST";
    request.url = "/api/x?a=1";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = wire::SharedBytes(std::string_view("{}"));
    EXPECT_EQ(encoded(RendezvousEnvelope::holding(request)),
              to_hex(hex_bytes("da0138"
                               "0a04 504f5354"                          // method
                               "120a 2f6170692f783f613d31"              // url
                               "1a20 0a0c 436f6e74656e742d54797065"     // one header: its name
                               "1210 6170706c69636174696f6e2f6a736f6e"  // and its value
                               "2202 7b7d")));                          // body

    TunnelledHttpResponse response;
    response.status = 500;
    response.body = wire::SharedBytes(std::string_view("x"));
    response.error = "e";
    // The status 500 is 3 * 128 + 116, written low group first as f403. The empty header list
    // writes nothing, so the body is 3 + 3 + 3 = 9 bytes.
    EXPECT_EQ(encoded(RendezvousEnvelope::holding(response)), "e2010908f4031a0178220165");

    ServerListUpdate list{7, {"a", ""}};
    // The second server is an empty string and still writes 1200, because dropping it would change
    // the number of elements.
    EXPECT_EQ(encoded(RendezvousEnvelope::holding(list)),
              "72070807120161"
              "1200");
}

// When an error is given the reading must fail with exactly that text, and the rewritten bytes are
// not looked at.
struct ReadCase {
    const char* name;
    const char* input;
    const char* error;      // empty: reads
    const char* rewritten;  // the writer's bytes for what was read
};

// Which error a bad length gives depends on the boundary it crosses: 0a0561 runs past the input,
// an EOF, while da010312056162636465 has the bytes but leaves its 3-byte message, so it is
// truncated. In 5a07300128006201 78, field 5 is read after field 6 and replaces it in their oneof.
// It is then written after field 12, and at 0, because being chosen has to survive.
TEST(RendezvousWireTest, ReadingRulesByteByByte) {
    const ReadCase cases[] = {
        {"empty input", "", "", ""},
        {"alternative with an empty body", "a20100", "", "a20100"},
        {"a repeated alternative replaces the first whole", "aa0106080512020801 aa01020807", "",
         "aa01020807"},
        {"another alternative replaces the first", "a201020805 aa01020807", "", "aa01020807"},
        {"an alternative's number with another wire type is unknown, written after",
         "a00105 a201020805", "", "a201020805a00105"},
        {"top-level fields 5 and 30 are kept", "2807 f00109", "", "2807f00109"},
        {"int32 above its range", "a2010608ffffffff0f", "Value too large for i32: 4294967295", ""},
        {"int32 below its range", "a2010b08fffffffff7ffffffff01",
         "Value too large for i32: -2147483649", ""},
        {"uint32 of more than 5 bytes", "ca01071080808080 8001", "Incorrect varint", ""},
        {"a bool of 2 reads true and is written 1", "3a021002", "", "3a021001"},
        {"invalid UTF-8 in a string", "da01041202c328", "Invalid UTF-8 sequence", ""},
        {"the same bytes in a bytes field", "da01042202c328", "", "da01042202c328"},
        {"an unused number inside a message is unknown", "9a01024007", "", "9a01024007"},
        {"the oneof member read last is set, written last and even at 0", "5a07300128006201 78", "",
         "5a056201782800"},
        {"an absent optional message writes nothing", "aa01020805", "", "aa01020805"},
        {"a present empty one writes its tag", "aa01021200", "", "aa01021200"},
        {"a later optional message replaces the earlier", "aa010812020801120208 02", "",
         "aa0104120208 02"},
        {"empty repeated elements are kept", "720412001200", "", "720412001200"},
        {"a group at the top level is skipped with its contents", "0b08010c a20100", "", "a20100"},
        {"a group inside a message is skipped", "a201040b10010c", "", "a20100"},
        {"a group left open ends with its message", "a201030b0801", "", "a20100"},
        {"a lone end-group tag", "0c", "Unexpected wire type", ""},
        {"an end-group tag inside a message", "a201010c", "Unexpected wire type", ""},
        {"field number 0", "00", "Incorrect tag", ""},
        {"wire type 6", "0e", "Incorrect tag", ""},
        {"wire type 7 inside a group", "0b0f", "Incorrect tag", ""},
        {"a tag of more than 5 bytes", "ffffffff7f", "Incorrect varint", ""},
        {"a tag cut by the end of the input", "a2", "Unexpected EOF", ""},
        {"a varint cut by the end of the input", "08ffff", "Unexpected EOF", ""},
        {"a varint cut by a declared end", "a20102 0880 01", "Unexpected EOF", ""},
        {"a varint of 11 bytes", "08ffffffffffffffffffff01", "Incorrect varint", ""},
        {"a tenth varint byte above 1", "08ffffffffffffffffff02", "Incorrect varint", ""},
        {"fixed32 cut", "0d010203", "Unexpected EOF", ""},
        {"fixed64 cut inside a message", "a201050901020304", "Unexpected EOF", ""},
        {"an alternative longer than the input", "a201050801", "Unexpected EOF", ""},
        {"a length past the end of the input", "0a0561", "Unexpected EOF", ""},
        {"a length past the declared end", "da010312056162636465", "Truncated message", ""},
        {"a nested end past the declared end", "da01031a050a",
         "New limit must not be greater than current limit", ""},
        {"a length that overflows the position", "a201ffffffffffffffffff01", "Limit overflow", ""},
        {"a string length of more than 5 bytes", "0a8080808080 01", "Incorrect varint", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parsed(c.input);
        if (*c.error) {
            // The streamed text is evaluated only when the assertion fails, that is, when there is
            // an envelope to print.
            ASSERT_FALSE(r.ok()) << test::envelope_text(*r);
            EXPECT_EQ(r.error().message(), c.error);
            // A refused input leaves no envelope to write back.
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        // The expected text goes through bytes and back to hexadecimal, which removes the spaces
        // that group it in the table.
        EXPECT_EQ(encoded(*r), to_hex(hex_bytes(c.rewritten)));
    }
}

// The two depths mark both sides of the limit: 101 nested groups are read and 102 are refused. The
// accepted chain writes back as nothing, because groups are skipped and not kept as unknown
// fields.
TEST(RendezvousWireTest, GroupsNestUpToTheRecursionLimit) {
    // Builds n start tags of field 1 (0b) followed by n matching end tags (0c); for 2 this is
    // 0b0b0c0c.
    auto chain = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "0b";
        for (int i = 0; i < n; ++i) s += "0c";
        return s;
    };
    auto ok = parsed(chain(101));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(encoded(*ok), "");
    auto deep = parsed(chain(102));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "Over recursion limit");
}

TEST(RendezvousWireTest, UnknownFieldsOfEveryWireTypeAreKeptAndWrittenBackByNumber) {
    // NatProbeRequest knows field 1 only. In: 9 bytes, 9 varint, 9 fixed32, 9 fixed64, 2 varint.
    const std::string body = "0805 4a017a 4807 4daabbccdd 491122334455667788 1003";
    // Field 2 moves ahead of field 9. Within field 9 the order is fixed32, fixed64, varint, then
    // bytes, whatever order they were read in.
    const std::string out = "0805 1003 4daabbccdd 491122334455667788 4807 4a017a";
    // The body is 0x17, or 23, bytes long. Reordering does not change that, so the same prefix
    // serves for the output below.
    auto r = parsed("a20117" + body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto* request = r->get_if<NatProbeRequest>();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->serial, 5);
    // The list keeps the order of reading, with field 2 last at index 4; the sorting shows only in
    // the written bytes.
    const auto fields = request->unknown_fields.fields();
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0].wire_type, wire::WireType::LengthDelimited);
    EXPECT_EQ(fields[0].bytes, wire::SharedBytes{0x7a});
    // Fixed-width values are little-endian, so the bytes aabbccdd read as 0xddccbbaa.
    EXPECT_EQ(fields[2].value, 0xddccbbaau);
    EXPECT_EQ(fields[3].value, 0x8877665544332211u);
    EXPECT_EQ(encoded(*r), to_hex(hex_bytes("a20117" + out)));

    // The envelope's own unknown fields follow its alternative.
    auto top = parsed("1d01000000 a20100 1001");
    ASSERT_TRUE(top.ok());
    // Here too the order is by number: 1001 is field 2 and 1d01000000 is field 3, although field 3
    // was read first.
    EXPECT_EQ(encoded(*top), "a2010010011d01000000");
}

TEST(RendezvousWireTest, BytesReadShareOneCopyOfTheInput) {
    auto r = parsed("ca010a0a02aaaa0a02bbbb1a00");
    ASSERT_TRUE(r.ok());
    auto* kex = r->get_if<KeyExchangeMsg>();
    ASSERT_NE(kex, nullptr);
    ASSERT_EQ(kex->keys.size(), 2u);
    // The two payload bytes aaaa plus the next key's tag and length make 4, so both keys point
    // into one block laid out like the input. Separate allocations would not give this distance.
    EXPECT_EQ(kex->keys[1].data() - kex->keys[0].data(), 4);
    KeyExchangeMsg copy = *kex;
    // Copying the message shares the bytes instead of duplicating them.
    EXPECT_EQ(copy.keys[0].data(), kex->keys[0].data());
    EXPECT_TRUE(kex->signed_params.empty());
}

TEST(RendezvousWireTest, AlternativeAccessSetsReplacesAndTakes) {
    RendezvousEnvelope envelope;
    EXPECT_EQ(envelope.alternative_number(), 0u);
    envelope.set(NatProbeRequest{3});
    EXPECT_EQ(envelope.alternative_number(), 20u);
    // An empty message still counts as a chosen alternative, and setting it drops the request held
    // before.
    envelope.set(KeyExchangeMsg{});
    EXPECT_EQ(envelope.get_if<NatProbeRequest>(), nullptr);
    EXPECT_EQ(envelope.alternative_number(), 25u);
    // Taking a type that is not current gives nothing and must leave the envelope as it was, which
    // the next line relies on.
    EXPECT_FALSE(envelope.take<NatProbeRequest>());
    EXPECT_TRUE(envelope.take<KeyExchangeMsg>());
    // A successful take leaves the envelope without an alternative.
    EXPECT_EQ(envelope.alternative_number(), 0u);
}

}  // namespace
}  // namespace lumavane::common
