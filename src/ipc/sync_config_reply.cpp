#include "ipc/sync_config_reply.hpp"

#include <type_traits>

#include "ipc/catalogue_codecs.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_store.hpp"

namespace lumavane::ipc {

namespace cfg = zel_common::config;

namespace {

constexpr auto kSyncConfig = static_cast<std::size_t>(DataKind::SyncConfig);

// The content written below is this codec's form of a present pair: the pair's array of the
// two records, each by its own codec.
using Content = std::tuple_element_t<kSyncConfig, codec::DataDecl::contents>;
static_assert(
    std::is_same_v<Content, codec::DataContent<msg::SyncConfig, codec::by_name::sync_config>>);
static_assert(std::is_same_v<codec::by_name::sync_config,
                             codec::Opt<codec::Pair<codec::ConfigCodec, codec::Config2Codec>>>);

}  // namespace

void write_stored_sync_config(std::string& out) {
    codec::DataCodec::write_envelope(out, kSyncConfig, [](std::string& o) {
        o.push_back('[');
        cfg::CONFIG_STORE.read([&](const cfg::Config& c) { codec::ConfigCodec::write(o, c); });
        o.push_back(',');
        cfg::CONFIG2_STORE.read([&](const cfg::Config2& c) { codec::Config2Codec::write(o, c); });
        o.push_back(']');
    });
}

}  // namespace lumavane::ipc
