// An HTTP CONNECT proxy on loopback that forwards tunnels and cuts chosen ones, for
// tests of a download whose connection breaks. A tunnel that has carried more than
// kBulkBytes toward the client is a bulk tunnel (a download; a WebSocket's messages
// to a client stay below that): they are numbered 0, 1, ... in the order they pass
// it. Each cut of the schedule ends one bulk tunnel as soon as exactly its `after`
// bytes have gone toward the client: the client reads those, then the end of the
// stream in the middle of an answer; the server's next kLostBytes are dropped, then
// its connection is reset. The server's side has a small window, so that little of
// what it sent is still on its way at a cut.
// Runs on threads of its own in the test's process; the destructor ends every tunnel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CuttingProxy {
public:
    static constexpr std::uint64_t kBulkBytes = 64 * 1024;
    // What a cut tunnel takes from the server after the cut and drops, before it
    // resets the server's connection: more than one write of the relay's holds.
    static constexpr std::uint64_t kLostBytes = 1024 * 1024;
    struct Cut {
        std::size_t tunnel;  // of the bulk tunnels, from 0
        std::uint64_t after; // bytes toward the client, at least kBulkBytes
    };

    explicit CuttingProxy(std::vector<Cut> schedule = {});
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // How many cuts of the schedule have been made so far.
    std::size_t cutsMade() const;
    // How many tunnels were opened.
    std::size_t tunnels() const;

private:
    struct Tunnel;
    void acceptLoop();
    void serve(int client);
    // Down the tunnel toward the client: forwards, numbers it once bulk, cuts it.
    void pumpDown(Tunnel& tunnel);
    // Which cut of the schedule applies to a tunnel that just became bulk number `n`.
    std::uint64_t cutFor(std::size_t n) const;

    std::vector<Cut> schedule_;
    int listener_ = -1;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::size_t bulkTunnels_ = 0;
    std::size_t cutsMade_ = 0;
    std::size_t tunnels_ = 0;
    std::vector<int> open_; // both connections of every tunnel still running
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace testsupport
