// The field tables of the rendezvous message family, one per message, in the order the
// fields are written: by number, with a oneof's members after the other fields.
#include "common/rendezvous_messages.hpp"

#include "common/wire_fields.hpp"
#include "zel_common/stream/transport_stream.hpp"

namespace lumavane::common {

// Stops the build here if the envelope no longer meets what the stream asks of its messages,
// rather than at some distant use.
static_assert(zel_common::RendezvousMessage<RendezvousEnvelope>);

// The pattern of the tables below: the member pointer binds an entry to a field of the struct, so
// removing or renaming the member breaks the build, and the number and name follow as arguments. A
// member added to a struct also needs an entry in its table. A number, once in use, has to stay,
// or peers that know the old one no longer match.
constexpr wire::Field kInt64WrapperFields[] = {
    wire::field<&Int64Wrapper::value>(1, "value"),
};
// constinit makes the compiler reject a table it cannot build at compile time, so the tables are
// ready before any dynamic initialisation runs. The field array is passed as a template argument,
// which is why it is a namespace-scope constant declared ahead of its table.
constinit const wire::MessageTable Int64Wrapper::wire_table =
    wire::make_table<Int64Wrapper, kInt64WrapperFields>("Int64Wrapper");

// Like Int64Wrapper, this message has no entry in kRendezvousEnvelopeFields, so it cannot be the
// content of an envelope.
constexpr wire::Field kStringWrapperFields[] = {
    wire::field<&StringWrapper::value>(1, "value"),
};
constinit const wire::MessageTable StringWrapper::wire_table =
    wire::make_table<StringWrapper, kStringWrapperFields>("StringWrapper");

// Also without an envelope entry; it is not sent as a message of its own.
constexpr wire::Field kTunnelledHttpHeaderFields[] = {
    wire::field<&TunnelledHttpHeader::name>(1, "name"),
    wire::field<&TunnelledHttpHeader::value>(2, "value"),
};
constinit const wire::MessageTable TunnelledHttpHeader::wire_table =
    wire::make_table<TunnelledHttpHeader, kTunnelledHttpHeaderFields>("TunnelledHttpHeader");

// Travels as envelope field 14.
constexpr wire::Field kServerListUpdateFields[] = {
    wire::field<&ServerListUpdate::serial>(1, "serial"),
    wire::field<&ServerListUpdate::rendezvous_servers>(2, "rendezvous_servers"),
};
constinit const wire::MessageTable ServerListUpdate::wire_table =
    wire::make_table<ServerListUpdate, kServerListUpdateFields>("ServerListUpdate");

// Travels as envelope field 20, with NatProbeResponse next to it at 21.
constexpr wire::Field kNatProbeRequestFields[] = {
    wire::field<&NatProbeRequest::serial>(1, "serial"),
};
constinit const wire::MessageTable NatProbeRequest::wire_table =
    wire::make_table<NatProbeRequest, kNatProbeRequestFields>("NatProbeRequest");

constexpr wire::Field kNatProbeResponseFields[] = {
    wire::field<&NatProbeResponse::port>(1, "port"),
    wire::field<&NatProbeResponse::server_list>(2, "server_list"),
};
constinit const wire::MessageTable NatProbeResponse::wire_table =
    wire::make_table<NatProbeResponse, kNatProbeResponseFields>("NatProbeResponse");

// Serves both directions of the handshake in secure_rendezvous_connection. The server's offer must
// hold exactly one entry in keys, its signed box key, and may fill signed_params. The client's
// reply holds two, its ephemeral public key and then the sealed session key, and leaves
// signed_params unset. The version is whatever the server offers one way, and 0 or 1 the other.
constexpr wire::Field kKeyExchangeMsgFields[] = {
    wire::field<&KeyExchangeMsg::keys>(1, "keys"),
    wire::field<&KeyExchangeMsg::version>(2, "version"),
    wire::field<&KeyExchangeMsg::signed_params>(3, "signed_params"),
};
constinit const wire::MessageTable KeyExchangeMsg::wire_table =
    wire::make_table<KeyExchangeMsg, kKeyExchangeMsgFields>("KeyExchangeMsg");

// The numbers differ from those of the response: headers is 3 here and 2 there, body is 4 here and
// 3 there, so entries cannot be copied from one table to the other unchanged.
constexpr wire::Field kTunnelledHttpRequestFields[] = {
    wire::field<&TunnelledHttpRequest::method>(1, "method"),
    wire::field<&TunnelledHttpRequest::url>(2, "url"),
    wire::field<&TunnelledHttpRequest::headers>(3, "headers"),
    wire::field<&TunnelledHttpRequest::body>(4, "body"),
};
constinit const wire::MessageTable TunnelledHttpRequest::wire_table =
    wire::make_table<TunnelledHttpRequest, kTunnelledHttpRequestFields>("TunnelledHttpRequest");

// body and error are ordinary fields, not members of a oneof, so the table does not keep them from
// both being set.
constexpr wire::Field kTunnelledHttpResponseFields[] = {
    wire::field<&TunnelledHttpResponse::status>(1, "status"),
    wire::field<&TunnelledHttpResponse::headers>(2, "headers"),
    wire::field<&TunnelledHttpResponse::body>(3, "body"),
    wire::field<&TunnelledHttpResponse::error>(4, "error"),
};
constinit const wire::MessageTable TunnelledHttpResponse::wire_table =
    wire::make_table<TunnelledHttpResponse, kTunnelledHttpResponseFields>("TunnelledHttpResponse");

// The number in a name of this kind is the message's field number in the envelope: Message6 is
// field 6 there, and so on up to Message29 at 29.
constexpr wire::Field kMessage6Fields[] = {
    wire::field<&Message6::f1>(1, "f1"),
    wire::field<&Message6::f2>(2, "f2"),
};
constinit const wire::MessageTable Message6::wire_table =
    wire::make_table<Message6, kMessage6Fields>("Message6");

// The number does not follow from the position: the first and only entry is number 2, and number 1
// has no entry.
constexpr wire::Field kMessage7Fields[] = {
    wire::field<&Message7::f2>(2, "f2"),
};
constinit const wire::MessageTable Message7::wire_table =
    wire::make_table<Message7, kMessage7Fields>("Message7");

// Rows read from left to right, two entries each, so the numbers run from 1 to 12 without a gap. A
// new entry belongs at the end to keep that order.
constexpr wire::Field kMessage8Fields[] = {
    wire::field<&Message8::f1>(1, "f1"),    wire::field<&Message8::f2>(2, "f2"),
    wire::field<&Message8::f3>(3, "f3"),    wire::field<&Message8::f4>(4, "f4"),
    wire::field<&Message8::f5>(5, "f5"),    wire::field<&Message8::f6>(6, "f6"),
    wire::field<&Message8::f7>(7, "f7"),    wire::field<&Message8::f8>(8, "f8"),
    wire::field<&Message8::f9>(9, "f9"),    wire::field<&Message8::f10>(10, "f10"),
    wire::field<&Message8::f11>(11, "f11"), wire::field<&Message8::f12>(12, "f12"),
};
constinit const wire::MessageTable Message8::wire_table =
    wire::make_table<Message8, kMessage8Fields>("Message8");

// Numbers 1 to 10 without a gap, read row by row.
constexpr wire::Field kMessage9Fields[] = {
    wire::field<&Message9::f1>(1, "f1"), wire::field<&Message9::f2>(2, "f2"),
    wire::field<&Message9::f3>(3, "f3"), wire::field<&Message9::f4>(4, "f4"),
    wire::field<&Message9::f5>(5, "f5"), wire::field<&Message9::f6>(6, "f6"),
    wire::field<&Message9::f7>(7, "f7"), wire::field<&Message9::f8>(8, "f8"),
    wire::field<&Message9::f9>(9, "f9"), wire::field<&Message9::f10>(10, "f10"),
};
constinit const wire::MessageTable Message9::wire_table =
    wire::make_table<Message9, kMessage9Fields>("Message9");

// Numbers 1 to 8 without a gap, read row by row.
constexpr wire::Field kMessage10Fields[] = {
    wire::field<&Message10::f1>(1, "f1"), wire::field<&Message10::f2>(2, "f2"),
    wire::field<&Message10::f3>(3, "f3"), wire::field<&Message10::f4>(4, "f4"),
    wire::field<&Message10::f5>(5, "f5"), wire::field<&Message10::f6>(6, "f6"),
    wire::field<&Message10::f7>(7, "f7"), wire::field<&Message10::f8>(8, "f8"),
};
constinit const wire::MessageTable Message10::wire_table =
    wire::make_table<Message10, kMessage10Fields>("Message10");

// Message11 does not stand before this one: it has a oneof, and its table comes further down,
// followed by that of Message19.
constexpr wire::Field kMessage12Fields[] = {
    wire::field<&Message12::f1>(1, "f1"), wire::field<&Message12::f2>(2, "f2"),
    wire::field<&Message12::f3>(3, "f3"), wire::field<&Message12::f4>(4, "f4"),
    wire::field<&Message12::f5>(5, "f5"),
};
constinit const wire::MessageTable Message12::wire_table =
    wire::make_table<Message12, kMessage12Fields>("Message12");

constexpr wire::Field kMessage13Fields[] = {
    wire::field<&Message13::f1>(1, "f1"), wire::field<&Message13::f2>(2, "f2"),
    wire::field<&Message13::f3>(3, "f3"), wire::field<&Message13::f4>(4, "f4"),
    wire::field<&Message13::f5>(5, "f5"), wire::field<&Message13::f6>(6, "f6"),
};
constinit const wire::MessageTable Message13::wire_table =
    wire::make_table<Message13, kMessage13Fields>("Message13");

// No Message14 comes before this one, as envelope field 14 is ServerListUpdate.
constexpr wire::Field kMessage15Fields[] = {
    wire::field<&Message15::f1>(1, "f1"), wire::field<&Message15::f2>(2, "f2"),
    wire::field<&Message15::f3>(3, "f3"), wire::field<&Message15::f4>(4, "f4"),
    wire::field<&Message15::f5>(5, "f5"),
};
constinit const wire::MessageTable Message15::wire_table =
    wire::make_table<Message15, kMessage15Fields>("Message15");

// The same numbers and names as in Message6, yet a table of its own, because the member pointers
// belong to one struct.
constexpr wire::Field kMessage16Fields[] = {
    wire::field<&Message16::f1>(1, "f1"),
    wire::field<&Message16::f2>(2, "f2"),
};
constinit const wire::MessageTable Message16::wire_table =
    wire::make_table<Message16, kMessage16Fields>("Message16");

constexpr wire::Field kMessage17Fields[] = {
    wire::field<&Message17::f1>(1, "f1"),
};
constinit const wire::MessageTable Message17::wire_table =
    wire::make_table<Message17, kMessage17Fields>("Message17");

// Numbers 1 to 11 without a gap, read row by row.
constexpr wire::Field kMessage18Fields[] = {
    wire::field<&Message18::f1>(1, "f1"),    wire::field<&Message18::f2>(2, "f2"),
    wire::field<&Message18::f3>(3, "f3"),    wire::field<&Message18::f4>(4, "f4"),
    wire::field<&Message18::f5>(5, "f5"),    wire::field<&Message18::f6>(6, "f6"),
    wire::field<&Message18::f7>(7, "f7"),    wire::field<&Message18::f8>(8, "f8"),
    wire::field<&Message18::f9>(9, "f9"),    wire::field<&Message18::f10>(10, "f10"),
    wire::field<&Message18::f11>(11, "f11"),
};
constinit const wire::MessageTable Message18::wire_table =
    wire::make_table<Message18, kMessage18Fields>("Message18");

// The step from 18 to 22 has two causes: Message19 stands further down because of its oneof, and
// envelope fields 20 and 21 are the NAT probe messages.
constexpr wire::Field kMessage22Fields[] = {
    wire::field<&Message22::f1>(1, "f1"), wire::field<&Message22::f2>(2, "f2"),
    wire::field<&Message22::f3>(3, "f3"), wire::field<&Message22::f4>(4, "f4"),
    wire::field<&Message22::f5>(5, "f5"), wire::field<&Message22::f6>(6, "f6"),
    wire::field<&Message22::f7>(7, "f7"),
};
constinit const wire::MessageTable Message22::wire_table =
    wire::make_table<Message22, kMessage22Fields>("Message22");

constexpr wire::Field kMessage23Fields[] = {
    wire::field<&Message23::f1>(1, "f1"),
    wire::field<&Message23::f2>(2, "f2"),
};
constinit const wire::MessageTable Message23::wire_table =
    wire::make_table<Message23, kMessage23Fields>("Message23");

constexpr wire::Field kMessage24Fields[] = {
    wire::field<&Message24::f1>(1, "f1"),
};
constinit const wire::MessageTable Message24::wire_table =
    wire::make_table<Message24, kMessage24Fields>("Message24");

// Envelope field 25, just below this one, is KeyExchangeMsg.
constexpr wire::Field kMessage26Fields[] = {
    wire::field<&Message26::f1>(1, "f1"),
};
constinit const wire::MessageTable Message26::wire_table =
    wire::make_table<Message26, kMessage26Fields>("Message26");

// Envelope fields 27 and 28, between Message26 and this one, are the tunnelled HTTP request and
// response.
constexpr wire::Field kMessage29Fields[] = {
    wire::field<&Message29::f1>(1, "f1"),
    wire::field<&Message29::f2>(2, "f2"),
    wire::field<&Message29::f3>(3, "f3"),
    wire::field<&Message29::f4>(4, "f4"),
};
constinit const wire::MessageTable Message29::wire_table =
    wire::make_table<Message29, kMessage29Fields>("Message29");

// f5 and f6 share the one member f5_or_f6, so a message holds at most one of them. The second
// template argument picks the alternative and the first call argument is the field number:
// alternative 1 is field 5, alternative 2 is field 6. Both stand last, so a message with f5 and
// f12 set is written with 12 before 5.
constexpr wire::Field kMessage11Fields[] = {
    wire::field<&Message11::f1>(1, "f1"),
    wire::field<&Message11::f2>(2, "f2"),
    wire::field<&Message11::f3>(3, "f3"),
    wire::field<&Message11::f4>(4, "f4"),
    wire::field<&Message11::f7>(7, "f7"),
    wire::field<&Message11::f8>(8, "f8"),
    wire::field<&Message11::f9>(9, "f9"),
    wire::field<&Message11::f10>(10, "f10"),
    wire::field<&Message11::f11>(11, "f11"),
    wire::field<&Message11::f12>(12, "f12"),
    wire::oneof_field<&Message11::f5_or_f6, 1>(5, "f5"),
    wire::oneof_field<&Message11::f5_or_f6, 2>(6, "f6"),
};
constinit const wire::MessageTable Message11::wire_table =
    wire::make_table<Message11, kMessage11Fields>("Message11");

// Here the oneof covers numbers 4 and 5, as alternatives 1 and 2 of f4_or_f5, and they again
// follow the higher numbers. Number 8 has no entry, so the plain fields go from 7 to 9.
constexpr wire::Field kMessage19Fields[] = {
    wire::field<&Message19::f1>(1, "f1"),
    wire::field<&Message19::f2>(2, "f2"),
    wire::field<&Message19::f3>(3, "f3"),
    wire::field<&Message19::f6>(6, "f6"),
    wire::field<&Message19::f7>(7, "f7"),
    wire::field<&Message19::f9>(9, "f9"),
    wire::field<&Message19::f10>(10, "f10"),
    wire::field<&Message19::f11>(11, "f11"),
    wire::field<&Message19::f12>(12, "f12"),
    wire::oneof_field<&Message19::f4_or_f5, 1>(4, "f4"),
    wire::oneof_field<&Message19::f4_or_f5, 2>(5, "f5"),
};
constinit const wire::MessageTable Message19::wire_table =
    wire::make_table<Message19, kMessage19Fields>("Message19");

// Has no envelope entry: it travels as bytes inside KeyExchangeMsg::signed_params, signed and
// preceded by a label, and read_signed_key_exchange_params parses it. Both fields repeat what the
// offer says, and the handshake fails unless they are equal to the box key and version found
// there.
constexpr wire::Field kSignedKeyExchangeParamsFields[] = {
    wire::field<&SignedKeyExchangeParams::public_key>(1, "public_key"),
    wire::field<&SignedKeyExchangeParams::version>(2, "version"),
};
constinit const wire::MessageTable SignedKeyExchangeParams::wire_table =
    wire::make_table<SignedKeyExchangeParams, kSignedKeyExchangeParamsFields>(
        "SignedKeyExchangeParams");

// All entries are alternatives of one member, so an envelope carries at most one message. The
// field number is the alternative's index plus 5: KeyExchangeMsg is alternative 20 and field 25,
// Message29 is 24 and 29. The index follows the order of the alternatives in the member's type, so
// one inserted in the middle would shift the indices after it, while the field numbers have to
// stay as peers know them.
constexpr wire::Field kRendezvousEnvelopeFields[] = {
    wire::oneof_field<&RendezvousEnvelope::alternative, 1>(6, "Message6"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 2>(7, "Message7"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 3>(8, "Message8"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 4>(9, "Message9"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 5>(10, "Message10"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 6>(11, "Message11"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 7>(12, "Message12"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 8>(13, "Message13"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 9>(14, "ServerListUpdate"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 10>(15, "Message15"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 11>(16, "Message16"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 12>(17, "Message17"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 13>(18, "Message18"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 14>(19, "Message19"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 15>(20, "NatProbeRequest"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 16>(21, "NatProbeResponse"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 17>(22, "Message22"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 18>(23, "Message23"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 19>(24, "Message24"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 20>(25, "KeyExchangeMsg"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 21>(26, "Message26"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 22>(27, "TunnelledHttpRequest"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 23>(28, "TunnelledHttpResponse"),
    wire::oneof_field<&RendezvousEnvelope::alternative, 24>(29, "Message29"),
};
constinit const wire::MessageTable RendezvousEnvelope::wire_table =
    wire::make_table<RendezvousEnvelope, kRendezvousEnvelopeFields>("RendezvousEnvelope");

// Bytes that do not parse come back as an error, which callers treat differently:
// secure_rendezvous_connection takes it to mean that the server does not secure the connection,
// and next_message_after_key_exchange returns nothing.
zel_common::Result<RendezvousEnvelope> RendezvousEnvelope::parse_from_bytes(
    std::span<const std::uint8_t> bytes) {
    return wire::parse<RendezvousEnvelope>(bytes);
}

// Leaves the envelope unchanged and gives the caller a buffer of its own, so the same envelope can
// be written more than once.
zel_common::Result<zel_common::Bytes> RendezvousEnvelope::write_to_bytes() const {
    return wire::write(*this);
}

}  // namespace lumavane::common
