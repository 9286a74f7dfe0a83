// The top-level reading of one frame's text into `Data`: the envelope in its object form
// (either member order, other members skipped) or its [tag, payload] array form, then white
// space only. The payloads are read by the codecs the catalogue declares for them.
#include "ipc/catalogue_codecs.hpp"

namespace lumavane::ipc {

ReadResult read_data(std::string_view text) {
    read::Reader r(text);
    // read in place: the message is not moved once read
    ReadResult result(Data(msg::Close{}));
    bool ok = codec::DataCodec::json(r, result.value().value());
    if (ok && r.peek_ws() != -1) ok = r.syntax("trailing characters");
    if (!ok) result = r.finish_error();
    return result;
}

}  // namespace lumavane::ipc
