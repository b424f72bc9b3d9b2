// The chaos run's traffic: pairs of scripted clients, each on its own thread,
// going through rounds (chaos_round.hpp) one after another until stopped. It can
// be held between rounds, so that the nodes' memory is read while no client is
// connected.
#pragma once

#include "chaos_round.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace benchsupport {

class ChaosJournal;
class ChaosTally;

struct TrafficSettings {
    std::size_t pairs = 6;
    std::size_t maxFileBytes = 4 << 20;
    unsigned long long seed = 1;
    std::vector<Place> nodes;
    Place proxy;
    std::filesystem::path folder; // for each pair's file
};

class ChaosTraffic {
public:
    ChaosTraffic(TrafficSettings settings, ChaosTally& tally, ChaosJournal& journal);
    // Stops and waits for every pair to end its round.
    ~ChaosTraffic();
    ChaosTraffic(const ChaosTraffic&) = delete;
    ChaosTraffic& operator=(const ChaosTraffic&) = delete;

    // Every pair ends its round and waits; returns once none is in a round.
    void hold();
    void resume();
    void stop();

private:
    void pair(std::size_t index, const std::stop_token& stop);
    // Waits while held; false once stopped.
    bool mayGoOn(const std::stop_token& stop);

    const TrafficSettings settings_;
    ChaosTally& tally_;
    ChaosJournal& journal_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool held_ = false;
    std::size_t inRound_ = 0;
    std::vector<std::jthread> pairs_;
};

} // namespace benchsupport
