// The JSON writer of every `Data` variant: one pass straight into the output text, by the
// codecs the catalogue declares for the payloads.
#include "ipc/catalogue_codecs.hpp"

namespace lumavane::ipc {

void write_data(std::string& out, const Data& data) {
    codec::DataCodec::write(out, data.value());
}

std::string write_data(const Data& data) {
    std::string out;
    out.reserve(128);
    write_data(out, data);
    return out;
}

}  // namespace lumavane::ipc
