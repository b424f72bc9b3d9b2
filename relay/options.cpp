/*
 * Turns the command line into checked `Options`, a request for help or an error message.
 * `parseOptions()` looks each option up in a table of handlers that write straight into one
 * `Options` object, and then checks the rules that involve several options. The address helpers
 * serve two ends: `parseAddressRange()` brings a network into a normal form while parsing, and
 * `AddressRange::contains()` brings a client address into the same form before comparing the two.
 */
#include "relay/options.hpp"

#include "relay/metrics_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <unistd.h>

namespace relay {

namespace {

// Accepts plain decimal digits filling the whole text, with both bounds included. `out` is written
// only on success, so a caller's default survives a refusal.
bool parseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max,
                   std::uint64_t& out) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
        return false;
    if (v < min || v > max)
        return false;
    out = v;
    return true;
}

constexpr std::size_t kNodeIdMax = 32;

// Both `validNodeId()` and `nodeIdFromHostName()` rely on this set, so an ID made from a host name
// also passes the check for a given one.
bool nodeIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// ^[a-z0-9][a-z0-9-]{0,31}$
bool validNodeId(const std::string& id) {
    return !id.empty() && id.size() <= kNodeIdMax && id.front() != '-' &&
           std::all_of(id.begin(), id.end(), nodeIdCharacter);
}

std::string hostName() {
    std::array<char, 256> name{};
    // One byte less than the array is offered, so the last one stays zero and ends the string even
    // when the name was cut.
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return name.data();
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
    namespace ip = boost::asio::ip;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// The address's bytes, whatever its family; no allocation, as every accepted
// connection is looked up.
struct AddressBytes {
    std::array<unsigned char, 16> data{};
    // 4 for IPv4 and 16 for IPv6; the bytes of `data` beyond it stay zero.
    std::size_t size = 0;
};

AddressBytes bytesOf(const boost::asio::ip::address& a) {
    AddressBytes out;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.data.begin());
        out.size = b.size();
    } else {
        const auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.data.begin());
        out.size = b.size();
    }
    return out;
}

// Whether the first `bits` bits of `a` and `b` (of one family) agree.
bool samePrefix(const AddressBytes& a, const AddressBytes& b, unsigned bits) {
    // A /20 compares two whole bytes and then the upper four bits of the third, with the mask
    // 0xF0. With zero bits nothing is compared and any two addresses agree.
    for (std::size_t i = 0; i < a.size && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
        if ((a.data[i] & mask) != (b.data[i] & mask))
            return false;
        bits -= take;
    }
    return true;
}

} // namespace

bool AddressRange::contains(const boost::asio::ip::address& address) const {
    const auto a = unmapped(address);
    // Needed before the comparison, which goes by the size of one side only: without it a /0
    // network of one family would also take in the other.
    if (a.is_v4() != network.is_v4())
        return false;
    return samePrefix(bytesOf(a), bytesOf(network), prefix);
}

// Without a slash the range is the single address, at full width. A slash with nothing behind it
// is refused, as the empty text is not a number.
std::optional<AddressRange> parseAddressRange(const std::string& text) {
    const auto slash = text.find('/');
    boost::system::error_code ec;
    const auto given = boost::asio::ip::make_address(text.substr(0, slash), ec);
    // An IPv6 address with a scope is refused, because ranges are compared by the address bytes
    // alone and the scope would be lost.
    if (ec || (given.is_v6() && given.to_v6().scope_id() != 0))
        return std::nullopt;
    const unsigned width = given.is_v4() ? 32 : 128;
    std::uint64_t prefix = width;
    if (slash != std::string::npos && !parseUnsigned(text.substr(slash + 1), 0, width, prefix))
        return std::nullopt;
    AddressRange range{unmapped(given), static_cast<unsigned>(prefix)};
    if (range.network.is_v4() && given.is_v6()) { // "::ffff:10.0.0.0/104"
        // The first 96 bits of a mapped address are the fixed mapping prefix. A /104 becomes /8 of
        // the IPv4 address, a missing prefix goes from 128 to 32, and anything under 96 would
        // cover more than the mapped addresses.
        if (prefix < 96)
            return std::nullopt;
        range.prefix -= 96;
    }
    // Host bits set ("10.1.2.3/8") are more likely a slip than a network.
    const auto bytes = bytesOf(range.network);
    for (std::size_t bit = range.prefix; bit < bytes.size * 8; ++bit)
        if (bytes.data[bit / 8] & (0x80u >> (bit % 8)))
            return std::nullopt;
    return range;
}

// Lowers ASCII capitals and drops whatever an ID may not hold, without a substitute: "Relay-1.lan"
// becomes "relay-1lan". Hyphens are skipped until another character has been kept, and the result
// stops at 32 characters. Different hosts can end up with the same ID, above all those that fall
// back to "relay".
std::string nodeIdFromHostName(std::string_view hostName) {
    std::string id;
    for (char c : hostName) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (nodeIdCharacter(c) && !(id.empty() && c == '-'))
            id += c;
        if (id.size() == kNodeIdMax)
            break;
    }
    return id.empty() ? "relay" : id;
}

std::optional<ListenAddress> parseListenAddress(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    std::string host = text.substr(0, colon);
    // Remembered before the brackets are stripped, because the check after parsing compares it
    // with the address family.
    const bool bracketed = host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    std::uint64_t port = 0;
    if (!parseUnsigned(text.substr(colon + 1), 0, 65535, port))
        return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    // An IPv6 address needs its brackets, so that its last group is never a port.
    if (ec || address.is_v6() != bracketed)
        return std::nullopt;
    return ListenAddress{address, static_cast<std::uint16_t>(port)};
}

// A raw string, printed with its line breaks and spaces as they stand. Defaults and limits are
// written out by hand, so a change to an option or its default has to be made here too.
std::string usageText() {
    return R"(Usage: ferrovane-relay [options]

Serves the Ferrovane relay: the WebSocket on /ws and downloads on
/download/<key>/<name>, both on one TLS port.

  --listen ADDR           address to listen on (default: all, IPv6 and IPv4)
  --port N                TLS port (default 443; 0 picks a free port, logged)
  --cert FILE             certificate chain in PEM
  --key FILE              private key in PEM
  --dev-ca DIR            development mode: create a local CA and a certificate
                          for localhost and 127.0.0.1 in DIR; clients trust
                          DIR/ca.pem through SSL_CERT_FILE
  --threads N             I/O threads (default: one per core, fewer under a small
                          descriptor limit)
  --drain-timeout SECONDS after SIGQUIT, how long open connections may go on
                          before they are closed (default 3600)
  --max-message BYTES     largest WebSocket message (default 65536)
  --max-channels N        live channels (default 4096)
  --max-channels-per-address N
                          live channels created from one IPv4 address or
                          IPv6 /64 (default 8)
  --max-connections N     open connections in all (default 4096)
  --max-per-address N     open connections from one IPv4 address or IPv6 /64
                          (default 32; downloads of accepted offers aside)
  --pin-attempts N        wrong PINs before a channel is closed (default 3)
  --idle-timeout SECONDS  a channel without traffic ends (default 600)
  --pin-timeout SECONDS   an unanswered PIN request ends (default 120)
  --transfer-wait SECONDS a transfer without progress ends (default 60)
  --log-rate N            log lines a second about one address, after a
                          burst of four seconds' worth; all addresses together
                          get forty times that (default 5)
  --trusted-proxy ADDR[/PREFIX]
                          a load balancer (IPv4 or IPv6, one address or a
                          network; repeatable) whose connections must start
                          with a PROXY protocol v2 header; the client it names
                          is then counted, logged and shown instead
  --plain-listen ADDR:PORT
                          a second listener in plain text (no TLS) for the
                          --trusted-proxy addresses alone, each connection
                          with its PROXY header: for a balancer that ends TLS,
                          on a private network or loopback only
  --allow-create ADDR[/PREFIX]
                          a private relay: only clients from these networks
                          (IPv4 or IPv6; repeatable) may create channels; the
                          others may still join with an ID and PIN and download
                          (default: everyone may create)
  --log-format text|json  log lines as text, or one JSON object each
                          (default text)
  --redis URL             cluster mode: the Redis server the relays share,
                          redis://[:PASSWORD@]HOST[:PORT][/DB] or unix:PATH
                          (default: none, a single relay)
  --node-id ID            this relay's name in a cluster, [a-z0-9][a-z0-9-]*,
                          at most 32 characters, unique in the cluster; it
                          leads the download keys (default: from the host name)
  --metrics ADDR:PORT     serve Prometheus metrics over plain HTTP at
                          http://ADDR:PORT/metrics ([ADDR]:PORT for IPv6; port 0
                          picks a free one, logged); keep it private (default:
                          off)
  --without-extensions    announce no extension and refuse the messages of
                          end-to-end encryption (e2e/1) and of resuming
                          (resume/1) as unknown, and ignore a download's
                          Range; clients then move files as plain ones,
                          readable here, and a cut download does not resume
  --help                  this text

Signals: SIGHUP reads --cert and --key again for new connections; SIGQUIT
stops accepting (a newer relay on the same port takes over) and exits once
the open connections have ended; SIGINT or SIGTERM closes them all and exits.
)";
}

// Stops at the first problem and returns its message. Options may come in any order, and a
// repeated one replaces its earlier value, except `--trusted-proxy` and `--allow-create`, which
// add to their lists.
ParseResult parseOptions(const std::vector<std::string>& args) {
    Options o;
    const std::uint64_t big = 1u << 30;
    // Builds a handler that holds a reference to its target, so the table must not outlive `o`.
    // The cast narrows to the target's type, so `max` has to fit in it; that is what keeps a
    // `--port` of 70000 from wrapping.
    auto number = [](auto& target, std::uint64_t min, std::uint64_t max) {
        return [&target, min, max](const std::string& v) {
            std::uint64_t n = 0;
            if (!parseUnsigned(v, min, max, n))
                return false;
            target = static_cast<std::remove_reference_t<decltype(target)>>(n);
            return true;
        };
    };
    // At least one second and at most 365 days, 31536000 seconds; zero is refused, so it cannot be
    // used to switch a timeout off.
    auto seconds = [](std::chrono::seconds& target) {
        return [&target](const std::string& v) {
            std::uint64_t n = 0;
            if (!parseUnsigned(v, 1, 365ull * 24 * 3600, n))
                return false;
            target = std::chrono::seconds(n);
            return true;
        };
    };
    // The target is overwritten even when the value is empty, which does no harm: the refusal ends
    // parsing and `o` is dropped.
    auto text = [](std::string& target) {
        return [&target](const std::string& v) {
            target = v;
            return !v.empty();
        };
    };
    auto path = [](std::filesystem::path& target) {
        return [&target](const std::string& v) {
            target = v;
            return !v.empty();
        };
    };

    std::map<std::string, std::function<bool(const std::string&)>> withValue{
        {"--listen", text(o.listen)},
        {"--port", number(o.port, 0, 65535)},
        {"--cert", path(o.cert)},
        {"--key", path(o.key)},
        {"--dev-ca", path(o.devCaDir)},
        {"--threads", number(o.threads, 1, 256)},
        {"--drain-timeout", seconds(o.drainTimeout)},
        {"--max-message", number(o.limits.maxMessage, 1024, big)},
        {"--max-channels", number(o.limits.maxChannels, 1, big)},
        {"--max-channels-per-address", number(o.limits.maxChannelsPerAddress, 1, big)},
        {"--max-connections", number(o.limits.maxConnections, 1, big)},
        {"--max-per-address", number(o.limits.maxPerAddress, 1, big)},
        {"--pin-attempts", number(o.limits.pinAttempts, 1, 1000)},
        {"--log-rate", number(o.limits.logLinesPerSecond, 1, 1000000)},
        {"--idle-timeout", seconds(o.limits.idle)},
        {"--pin-timeout", seconds(o.limits.pinWait)},
        {"--transfer-wait", seconds(o.limits.transferWait)},
        {"--trusted-proxy",
         [&o](const std::string& v) {
             auto range = parseAddressRange(v);
             if (range)
                 o.limits.trustedProxies.push_back(*range);
             return range.has_value();
         }},
        {"--plain-listen",
         [&o](const std::string& v) {
             o.plainListen = parseListenAddress(v);
             return o.plainListen.has_value();
         }},
        {"--allow-create",
         [&o](const std::string& v) {
             auto range = parseAddressRange(v);
             if (range)
                 o.limits.allowCreate.push_back(*range);
             return range.has_value();
         }},
        {"--log-format",
         [&o](const std::string& v) {
             // Assigned either way, so a later "text" undoes an earlier "json".
             o.jsonLog = v == "json";
             return v == "json" || v == "text";
         }},
        {"--redis", text(o.redis)},
        {"--metrics",
         [&o](const std::string& v) {
             o.metrics = parseListenEndpoint(v);
             return o.metrics.has_value();
         }},
        {"--node-id",
         [&o](const std::string& v) {
             o.nodeId = v;
             return validNodeId(v);
         }},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Seen only where an option is expected: in "--cert --help" the second word is taken as
        // the file name. Anything wrong before it is reported instead of the help.
        if (arg == "--help" || arg == "-h")
            return ShowHelp{};
        // Handled ahead of the table because it takes no value; "--without-extensions=1" therefore
        // ends up as an unknown option.
        if (arg == "--without-extensions") {
            o.limits.extensions = false;
            continue;
        }
        std::string value;
        bool inlineValue = false;
        // Splits at the first '=' only, so a value may contain more of them:
        // "--redis=unix:/run/a=b" gives "unix:/run/a=b". The flag tells an empty value, as in
        // "--cert=", from a missing one; otherwise the next argument would be swallowed as the
        // value.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        auto it = withValue.find(arg);
        if (it == withValue.end())
            return "unknown option " + arg;
        if (!inlineValue) {
            if (i + 1 >= args.size())
                return "option " + arg + " needs a value";
            // Steps past the value, so the loop does not read it as an option.
            value = args[++i];
        }
        if (!it->second(value))
            return "bad value for " + arg + ": " + value;
    }

    // These checks wait until all arguments are read, because each involves options that may come
    // in either order.
    if (!o.devCaDir.empty() && (!o.cert.empty() || !o.key.empty()))
        return "--dev-ca cannot be combined with --cert or --key";
    if (o.devCaDir.empty() && (o.cert.empty() || o.key.empty()))
        return "a certificate is needed: --cert FILE and --key FILE, or --dev-ca DIR";
    if (o.plainListen && o.limits.trustedProxies.empty())
        return "--plain-listen serves only trusted proxies: give them with --trusted-proxy";
    // Only the ports are compared, so the same port on a different address is refused too. Port 0
    // is exempt, since the system then picks a free one.
    if (o.metrics && o.metrics->port() != 0 && o.metrics->port() == o.port)
        return "--metrics needs a port of its own, not the TLS port";
    // An empty `--node-id` was refused above, so empty here means the option was not given.
    if (o.nodeId.empty())
        o.nodeId = nodeIdFromHostName(hostName());
    return o;
}

} // namespace relay
