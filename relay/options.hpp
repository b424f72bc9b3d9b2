// The relay's command line: where to listen, which certificate to serve, and
// the limits that keep one client from taking the whole server.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relay {

// An IPv4 or IPv6 network: an address and how many of its leading bits count.
struct AddressRange {
    boost::asio::ip::address network;
    unsigned prefix = 0;
    // IPv4-mapped IPv6 addresses count as the IPv4 address they map.
    bool contains(const boost::asio::ip::address& address) const;
};

// "ADDR" (the one address) or "ADDR/PREFIX", IPv4 or IPv6; none when malformed.
std::optional<AddressRange> parseAddressRange(const std::string& text);

// An address and port to listen on, "ADDR:PORT" or "[IPv6]:PORT".
struct ListenAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
};
std::optional<ListenAddress> parseListenAddress(const std::string& text);

struct Limits {
    std::size_t maxMessage = 64 * 1024;      // bytes in one WebSocket message
    std::size_t maxChannels = 4096;          // live channels on the whole relay
    std::size_t maxChannelsPerAddress = 8;   // live channels created from one address
    std::size_t maxConnections = 4096;       // open connections on the whole relay
    std::size_t maxPerAddress = 32;          // open connections from one IP address
    unsigned pinAttempts = 3;                // wrong PINs before a channel is closed
    std::chrono::seconds idle{600};          // a channel with no traffic ends
    std::chrono::seconds pinWait{120};       // an unanswered PIN request ends
    std::chrono::seconds transferWait{60};   // a transfer that makes no progress ends
    std::chrono::seconds handshakeWait{10};  // TLS handshake and HTTP request
    std::size_t transferBuffer = 512 * 1024; // bytes held per transfer before the
                                             // uploader is paused
    unsigned logLinesPerSecond = 5;          // log lines a second per address
    std::size_t maxRefusals = 32;            // refused messages before a connection
                                             // is dropped
    // Peers that speak for others: each of their connections starts with a PROXY
    // header naming the client, who is then counted, logged and shown instead.
    std::vector<AddressRange> trustedProxies;
    // A private relay: only clients from these networks may create channels;
    // anyone may still join one with its ID and PIN. Empty: everyone may create.
    std::vector<AddressRange> allowCreate;
    // The extensions (e2e/1): announced in the handshake answer, their messages
    // passed on. Without them the relay is one built to the plain protocol, to
    // which their messages are unknown.
    bool extensions = true;
};

struct Options {
    std::string listen; // empty: all addresses (IPv6 and IPv4)
    std::uint16_t port = 443;
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path devCaDir; // non-empty: development mode
    unsigned threads = 0;           // 0: one per core
    // After SIGQUIT: how long open connections may go on before they are closed.
    std::chrono::seconds drainTimeout{3600};
    Limits limits;
    // Cluster mode: the Redis server the relays share; empty: a single relay.
    std::string redis;
    // This relay's name in a cluster, ^[a-z0-9][a-z0-9-]{0,31}$.
    std::string nodeId;
    // A second listener in plain text, for the trusted proxies only (they end TLS).
    std::optional<ListenAddress> plainListen;
    // One JSON object per log line instead of the text lines.
    bool jsonLog = false;
    // Where plain-HTTP /metrics is served; none: nowhere.
    std::optional<boost::asio::ip::tcp::endpoint> metrics;
};

struct ShowHelp {};

// The parsed options, a request for help, or the text of what was wrong.
using ParseResult = std::variant<Options, ShowHelp, std::string>;

ParseResult parseOptions(const std::vector<std::string>& args);

std::string usageText();

// The default node ID made from a host name: lower-cased, characters other than
// a-z, 0-9 and '-' left out, no leading '-', at most 32 characters; "relay" when
// nothing is left.
std::string nodeIdFromHostName(std::string_view hostName);

} // namespace relay
