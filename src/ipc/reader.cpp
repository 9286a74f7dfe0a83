// The top-level reading of one frame's text into `Data`: the envelope in its object form
// (either member order, other members skipped) or its [tag, payload] array form, then white
// space only. The payloads are read by the codecs the catalogue declares for them.
#include "ipc/catalogue_codecs.hpp"

namespace lumavane::ipc {

ReadResult read_data(std::string_view text) {
    read::Reader r(text);
    Data data(msg::Close{});
    bool ok = codec::DataCodec::json(r, data.value());
    if (ok && r.peek_ws() != -1) ok = r.syntax("trailing characters");
    if (!ok) return r.finish_error();
    return data;
}

}  // namespace lumavane::ipc
