// The client's two URLs of the relay: the endpoint's WebSocket URL, and the
// download URL of an offered file. The key and the file name come from the
// relay and may hold any byte; each travels as one path segment encoded with
// httptext::encodeSegment, and the relay takes them apart with the same
// library's decodeSegment (relay/download_path.cpp).
#pragma once

#include <string>
#include <string_view>

namespace app {

// The endpoint URL: scheme "wss", host = the relay endpoint (host:port), path "/ws".
struct Url {
    std::string scheme = "wss";
    std::string host; // host and port, e.g. "relay.example.org:443"
    std::string path = "/ws";

    std::string hostname() const; // without the port
    std::string port() const;     // "443" when none is given
    std::string text() const { return scheme + "://" + host + path; }
};

// The URL for a relay endpoint given as "host:port".
Url endpointUrl(std::string_view endpoint);

// "https://" + endpoint + "/download/" + encodeSegment(key) + "/" +
// encodeSegment(fileName). The endpoint is host:port, taken as it is.
std::string downloadUrl(std::string_view endpoint, std::string_view key, std::string_view fileName);

} // namespace app
