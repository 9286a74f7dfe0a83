# Generates the built-in trust anchors of the self-contained TLS client from a PEM bundle
# (Debian's ca-certificates): cmake -DBUNDLE=... -DOUTPUT=... -P gen_trust_anchors.cmake
file(READ ${BUNDLE} pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
set(body "")
foreach(cert ${certs})
  string(APPEND body "    R\"PEM(${cert})PEM\",\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from ${BUNDLE}; do not edit.
#include <cstddef>
#include <string_view>
namespace zel_common::tls::detail {
extern const std::string_view kBuiltinAnchors[];
extern const std::size_t kBuiltinAnchorCount;
const std::string_view kBuiltinAnchors[] = {
${body}};
const std::size_t kBuiltinAnchorCount = ${count};
}  // namespace zel_common::tls::detail
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
