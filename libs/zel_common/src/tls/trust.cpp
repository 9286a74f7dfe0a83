#include "zel_common/tls/trust.hpp"

#include <mutex>
#include <shared_mutex>

namespace zel_common::tls {
namespace {

std::shared_mutex g_lock;
std::string g_extra[3];

}  // namespace

void set_extra_trust_anchors(TlsType kind, std::string pem) {
    std::unique_lock guard(g_lock);
    g_extra[static_cast<int>(kind)] = std::move(pem);
}

std::string extra_trust_anchors(TlsType kind) {
    std::shared_lock guard(g_lock);
    return g_extra[static_cast<int>(kind)];
}

}  // namespace zel_common::tls
