/*
 * Answers HTTP/1.1 requests on top of LoopbackServer, with one call of serve per connection on
 * that connection's worker thread. serve reads a header, parses it, reads the body by its
 * Content-Length, records the request, writes what the handler returns and then waits for the next
 * request on the same connection. The request count is atomic and the record is kept under lock_,
 * since several connections can be served while the test reads them.
 */
#include "support/https_server.hpp"

#include <fmt/format.h>

#include <cctype>
#include <thread>

namespace lumavane::test {

bool parse_request_header(const std::string& header, ReceivedRequest& out) {
    auto line_end = header.find("\r\n");
    if (line_end == std::string::npos) return false;
    std::string line = header.substr(0, line_end);
    auto sp1 = line.find(' ');
    // Splitting at the first and the last space keeps spaces inside the target. In "GET /x
    // HTTP/1.1" they are at 3 and 6, so the target is the 2 characters from 4. A line with a
    // single space is refused.
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < header.size()) {
        auto end = header.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string field = header.substr(pos, end - pos);
        auto colon = field.find(':');
        if (colon != std::string::npos) {
            std::string name = field.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A repeated field replaces the earlier one.
            out.headers[name] = value;
        }
        pos = end + 2;
    }
    return true;
}

HttpsServer::HttpsServer(Handler handler, std::optional<TlsServerOptions> tls, bool ipv6)
    : handler_(std::move(handler)),
      tls_(tls.has_value()),
      server_([this](Conn& c) { serve(c); }, std::move(tls), ipv6) {}

std::string HttpsServer::origin(const std::string& host) const {
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, port());
}

std::vector<ReceivedRequest> HttpsServer::received() const {
    std::lock_guard g(lock_);
    return received_;
}

void HttpsServer::serve(Conn& conn) {
    std::string header;
    while (conn.read_header(header)) {
        ReceivedRequest req;
        if (!parse_request_header(header, req)) return;
        req.tls = conn.ssl() != nullptr;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
            std::size_t want = std::stoul(it->second);
            char buf[4096];
            while (req.body.size() < want) {
                // Reading no further than `want` leaves the bytes of a following request for the
                // next read_header.
                long n = conn.read(buf, std::min(sizeof buf, want - req.body.size()));
                if (n <= 0) return;
                req.body.append(buf, static_cast<std::size_t>(n));
            }
        }
        ++requests_;
        {
            // The lock is released before the handler runs, so a handler may call received().
            std::lock_guard g(lock_);
            received_.push_back(req);
        }
        CannedResponse res = handler_(req);
        std::string out = fmt::format("HTTP/1.1 {} X\r\n", res.status);
        for (auto& [k, v] : res.headers) out += fmt::format("{}: {}\r\n", k, v);
        if (!res.close_delimited) out += fmt::format("Content-Length: {}\r\n", res.body.size());
        out += "\r\n";
        // A HEAD reply still announces the body's length but carries no body.
        const bool trickle = res.trickle_bytes > 0 && req.method != "HEAD";
        if (req.method != "HEAD" && !trickle) out += res.body;
        if (!conn.write_all(out)) return;
        // The pause comes before each piece, the first included: 10 bytes at 4 a time go out as 4,
        // 4 and 2.
        for (std::size_t at = 0; trickle && at < res.body.size(); at += res.trickle_bytes) {
            std::this_thread::sleep_for(res.trickle_pause);
            if (!conn.write_all(res.body.substr(at, res.trickle_bytes))) return;
        }
        if (res.close_delimited) return;
    }
}

}  // namespace lumavane::test
