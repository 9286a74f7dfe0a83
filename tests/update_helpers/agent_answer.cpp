/*
 * Answers a single framed IPC question on a connected socket, gathering chunks in a buffer until
 * the codec yields a whole frame.
 */
#include "update_helpers/agent_answer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/data.hpp"
#include "zel_common/bytes_codec.hpp"

namespace lumavane_test {

// Leaves fd open for the caller to close. Each wait lasts at most 2000 ms; a timeout, end of
// stream, bad frame or different message returns without a reply.
void answer_active_session_question(int fd, bool idle) {
    zel_common::FrameCodec codec;
    zel_common::ByteBuffer buffer;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(std::string_view(chunk, static_cast<std::size_t>(n)));
        auto frame = codec.decode(buffer);
        if (!frame) return;
        if (!*frame) continue;
        auto read = lumavane::ipc::read_data(std::string((*frame)->begin(), (*frame)->end()));
        if (!read || !read->get_if<lumavane::ipc::msg::HasNoActiveConns>()) return;
        zel_common::Bytes out;
        if (!codec.encode(lumavane::ipc::write_data(lumavane::ipc::msg::HasNoActiveConns{idle}),
                          out))
            return;
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        return;
    }
}

}  // namespace lumavane_test
