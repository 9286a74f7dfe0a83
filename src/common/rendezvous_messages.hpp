// The rendezvous message family: every message exchanged with a rendezvous server is one
// RendezvousEnvelope, which holds at most one of 24 alternatives under the field numbers 6 to
// 29. This client sends NatProbeRequest, KeyExchangeMsg and TunnelledHttpRequest and acts on
// NatProbeResponse, KeyExchangeMsg and TunnelledHttpResponse; every other alternative is read,
// kept (their fields are named by number) and written back by the same rules.
//
// Each message's field table lives in rendezvous_messages.cpp; wire_format.hpp reads and
// writes them all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/wire_format.hpp"
#include "zel_common/result.hpp"

namespace lumavane::common {

using wire::SharedBytes;
using wire::UnknownFields;

#define LUMAVANE_WIRE_MESSAGE     \
    UnknownFields unknown_fields; \
    static const wire::MessageTable wire_table

// ---- messages inside others ----

struct Int64Wrapper {
    std::int64_t value = 0;
    LUMAVANE_WIRE_MESSAGE;
};

struct StringWrapper {
    std::string value;
    LUMAVANE_WIRE_MESSAGE;
};

struct TunnelledHttpHeader {
    std::string name;
    std::string value;
    LUMAVANE_WIRE_MESSAGE;
};

// ---- the alternatives this client uses ----

struct ServerListUpdate {  // field 14, and `server_list` of NatProbeResponse
    std::int32_t serial = 0;
    std::vector<std::string> rendezvous_servers;
    LUMAVANE_WIRE_MESSAGE;
};

struct NatProbeRequest {  // field 20
    std::int32_t serial = 0;
    LUMAVANE_WIRE_MESSAGE;
};

struct NatProbeResponse {  // field 21
    std::int32_t port = 0;
    std::optional<ServerListUpdate> server_list;
    LUMAVANE_WIRE_MESSAGE;
};

struct KeyExchangeMsg {  // field 25
    std::vector<SharedBytes> keys;
    std::uint32_t version = 0;
    SharedBytes signed_params;
    LUMAVANE_WIRE_MESSAGE;
};

struct TunnelledHttpRequest {  // field 27
    std::string method;
    std::string url;
    std::vector<TunnelledHttpHeader> headers;
    SharedBytes body;
    LUMAVANE_WIRE_MESSAGE;
};

struct TunnelledHttpResponse {  // field 28
    std::int32_t status = 0;
    std::vector<TunnelledHttpHeader> headers;
    SharedBytes body;
    std::string error;
    LUMAVANE_WIRE_MESSAGE;
};

// ---- the alternatives this client only carries: fields named by their numbers ----

struct Message6 {
    std::string f1;
    std::int32_t f2 = 0;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message7 {
    bool f2 = false;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message8 {
    std::string f1;
    std::int32_t f2 = 0;
    std::string f3;
    std::int32_t f4 = 0;
    std::string f5, f6;
    std::int32_t f7 = 0;
    bool f8 = false;
    std::int32_t f9 = 0;
    SharedBytes f10;
    std::string f11, f12;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message9 {
    SharedBytes f1;
    std::string f2;
    std::int32_t f3 = 0, f4 = 0;
    bool f5 = false;
    std::int32_t f6 = 0;
    SharedBytes f7;
    std::optional<Int64Wrapper> f8;
    std::optional<StringWrapper> f9;
    std::string f10;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message10 {
    SharedBytes f1;
    std::string f2, f3;
    std::int32_t f4 = 0;
    std::string f5;
    std::int32_t f6 = 0;
    SharedBytes f7;
    std::string f8;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message11 {
    SharedBytes f1, f2;
    std::int32_t f3 = 0;
    std::string f4;
    std::variant<std::monostate, std::int32_t, bool> f5_or_f6;  // oneof: field 5 or field 6
    std::string f7;
    std::int32_t f8 = 0;
    bool f9 = false;
    std::int32_t f10 = 0;
    SharedBytes f11;
    std::string f12;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message12 {
    SharedBytes f1;
    std::string f2;
    SharedBytes f3;
    std::optional<Int64Wrapper> f4;
    std::optional<StringWrapper> f5;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message13 {
    SharedBytes f1, f2;
    std::string f3, f4, f5;
    SharedBytes f6;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message15 {
    std::string f1;
    SharedBytes f2, f3;
    std::string f4;
    bool f5 = false;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message16 {
    std::int32_t f1 = 0, f2 = 0;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message17 {
    std::string f1;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message18 {
    std::string f1, f2;
    SharedBytes f3;
    std::string f4;
    bool f5 = false;
    std::string f6;
    std::int32_t f7 = 0;
    std::string f8;
    std::optional<Int64Wrapper> f9;
    std::optional<StringWrapper> f10;
    std::string f11;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message19 {
    SharedBytes f1;
    std::string f2, f3;
    std::variant<std::monostate, std::string, SharedBytes> f4_or_f5;  // oneof: field 4 or field 5
    std::string f6, f7;
    std::int32_t f9 = 0;
    SharedBytes f10;
    std::int32_t f11 = 0;
    std::string f12;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message22 {
    std::string f1, f2, f3, f4, f5, f6, f7;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message23 {
    std::string f1;
    std::vector<std::string> f2;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message24 {
    SharedBytes f1;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message26 {
    std::string f1;
    LUMAVANE_WIRE_MESSAGE;
};
struct Message29 {
    std::string f1;
    SharedBytes f2;
    std::string f3, f4;
    LUMAVANE_WIRE_MESSAGE;
};

// ---- the envelope ----

struct RendezvousEnvelope {
    // Alternative i + 5 is field number i + 5; index 0 is none.
    using Alternative =
        std::variant<std::monostate, Message6, Message7, Message8, Message9, Message10, Message11,
                     Message12, Message13, ServerListUpdate, Message15, Message16, Message17,
                     Message18, Message19, NatProbeRequest, NatProbeResponse, Message22, Message23,
                     Message24, KeyExchangeMsg, Message26, TunnelledHttpRequest,
                     TunnelledHttpResponse, Message29>;

    Alternative alternative;
    LUMAVANE_WIRE_MESSAGE;

    RendezvousEnvelope() = default;
    template <class M>
    static RendezvousEnvelope holding(M message) {
        RendezvousEnvelope envelope;
        envelope.alternative = std::move(message);
        return envelope;
    }

    // One whole received transport message; the error carries the reader's text.
    static zel_common::Result<RendezvousEnvelope> parse_from_bytes(
        std::span<const std::uint8_t> bytes);
    // The complete encoding. Writing into memory does not fail.
    zel_common::Result<zel_common::Bytes> write_to_bytes() const;

    // The field number of the held alternative, 0 for none.
    std::uint32_t alternative_number() const {
        return alternative.index() == 0 ? 0 : static_cast<std::uint32_t>(alternative.index() + 5);
    }
    template <class M>
    M* get_if() {
        return std::get_if<M>(&alternative);
    }
    template <class M>
    const M* get_if() const {
        return std::get_if<M>(&alternative);
    }
    // Replaces whatever was held.
    template <class M>
    void set(M message) {
        alternative = std::move(message);
    }
    // The held message of that kind, moved out (the envelope then holds none).
    template <class M>
    std::optional<M> take() {
        M* held = get_if<M>();
        if (!held) return std::nullopt;
        std::optional<M> out(std::move(*held));
        alternative = std::monostate{};
        return out;
    }
};

// The parameters the server signs beside its key-exchange message.
struct SignedKeyExchangeParams {
    SharedBytes public_key;
    std::uint32_t version = 0;
    LUMAVANE_WIRE_MESSAGE;
};

#undef LUMAVANE_WIRE_MESSAGE

}  // namespace lumavane::common
