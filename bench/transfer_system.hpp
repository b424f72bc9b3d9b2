// One way of moving a file from a sender to a receiver, measured one transfer
// at a time: wall time, bytes, and the CPU time of each process involved.
#pragma once

#include <cstdint>
#include <string>

namespace benchsupport {

struct Sample {
    double seconds = 0;      // wall time of the transfer
    std::uint64_t bytes = 0; // bytes that arrived, checked against the file's size
    double senderCpu = 0;    // CPU seconds (user + system) of each process
    double middleCpu = 0;    // proxy or relay; 0 where there is none
    double receiverCpu = 0;
};

class TransferSystem {
public:
    virtual ~TransferSystem() = default;
    virtual std::string name() const = 0;
    // Whether something stands between sender and receiver.
    virtual bool hasMiddle() const { return true; }
    // One whole transfer; throws when it fails or the bytes do not all arrive.
    virtual Sample measure() = 0;
};

} // namespace benchsupport
