// Where the product's API server is: the "api-server" option, else the custom rendezvous
// server's host on its port minus 2 (21114 without one), else the built-in API server; and the
// URLs that are its own, which may be carried through the rendezvous server.
#pragma once

#include <string>
#include <string_view>

namespace lumavane::common {

// The API server address for the configured API server and custom rendezvous server texts;
// empty when this build registers no device ("register-device" is "N"). An "https" address
// loses ":21114" unless "allow-https-21114" is "Y".
std::string api_server_url(std::string_view api_server, std::string_view custom_rendezvous_server);

// The URL's host is the configured API server's host (letter case aside; scheme, port and path
// play no part), and that server is not one of the product's public servers.
bool is_api_server_url(std::string_view url);

// The URL as log lines show it: scheme, host, port when not the default, path; never the user
// name, password, query or fragment. "<invalid-url>" when it does not parse or has no host.
std::string url_for_log(std::string_view url);

}  // namespace lumavane::common
