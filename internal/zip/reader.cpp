#include "platform/files.hpp"
#include "zip/archive.hpp"
#include "zip/crc32.hpp"
#include "zip/layout.hpp"

#include <algorithm>
#include <cstring>

namespace zip {

namespace {

enum class Step { memberHeader, memberData, memberDescriptor, central, end, done };

} // namespace

// Where the read is: which member or record, the bytes of the record being given out
// (a header is at most a few hundred bytes), and the one member file open now. The
// CRCs wait for the central directory: four bytes a member.
struct ArchiveReader::State {
    const Plan& plan;
    Step step = Step::memberHeader;
    std::size_t index = 0;
    std::string record;
    std::size_t recordAt = 0;
    platform::File file;
    std::uint64_t left = 0; // of the current member's bytes
    std::uint32_t crc = 0;
    std::uint64_t offset = 0; // of the next byte, in the archive
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> crcs;
    std::uint64_t directoryOffset = 0;
    std::error_code failed;

    explicit State(const Plan& p) : plan(p) {
        offsets.reserve(p.members.size());
        crcs.reserve(p.members.size());
    }

    void give(std::string bytes) {
        record = std::move(bytes);
        recordAt = 0;
    }

    // Moves to the next record once the current one is given out; false on failure.
    bool advance() {
        switch (step) {
        case Step::memberHeader:
            if (index == plan.members.size()) {
                step = Step::central;
                index = 0;
                directoryOffset = offset;
                return advance();
            }
            offsets.push_back(offset);
            give(localHeader(plan.members[index]));
            step = Step::memberData;
            return open();
        case Step::memberData:
            give(descriptor(plan.members[index], crc));
            crcs.push_back(crc);
            step = Step::memberDescriptor;
            return true;
        case Step::memberDescriptor:
            ++index;
            step = Step::memberHeader;
            return advance();
        case Step::central:
            if (index == plan.members.size()) {
                give(endRecords(plan.members.size(), directoryOffset, offset - directoryOffset));
                step = Step::end;
                return true;
            }
            give(centralHeader(plan.members[index], offsets[index], crcs[index]));
            ++index;
            return true;
        case Step::end:
        case Step::done:
            step = Step::done;
            return true;
        }
        return true;
    }

    bool open() {
        const Member& member = plan.members[index];
        crc = 0;
        left = member.size;
        if (isFolder(member)) {
            return true;
        }
        file = platform::openForReading(member.source, failed);
        return !failed;
    }

    // A member's bytes straight into the caller's buffer; at its planned end one more
    // byte is asked for, so that a file that grew is caught as well as one that shrank.
    std::size_t readData(char* out, std::size_t size) {
        if (!file) {
            return 0;
        }
        if (left == 0) {
            char extra;
            const bool grew = std::fread(&extra, 1, 1, file.get()) == 1;
            const bool broken = std::ferror(file.get()) != 0;
            file.reset();
            if (grew || broken) {
                failed =
                    std::make_error_code(grew ? std::errc::file_too_large : std::errc::io_error);
            }
            return 0;
        }
        const auto want = std::size_t(std::min<std::uint64_t>(left, size));
        const std::size_t got = std::fread(out, 1, want, file.get());
        if (got == 0) {
            failed = std::make_error_code(std::ferror(file.get()) ? std::errc::io_error
                                                                  : std::errc::result_out_of_range);
            file.reset();
            return 0;
        }
        crc = crc32(crc, out, got);
        left -= got;
        return got;
    }
};

ArchiveReader::ArchiveReader(const Plan& plan) : state_(std::make_unique<State>(plan)) {}

ArchiveReader::~ArchiveReader() = default;

std::size_t ArchiveReader::read(char* out, std::size_t size, std::error_code& error) {
    State& s = *state_;
    error.clear();
    std::size_t given = 0;
    while (given < size && !s.failed && s.step != Step::done) {
        if (s.recordAt < s.record.size()) {
            const std::size_t n = std::min(size - given, s.record.size() - s.recordAt);
            std::memcpy(out + given, s.record.data() + s.recordAt, n);
            s.recordAt += n;
            given += n;
            s.offset += n;
            continue;
        }
        if (s.step == Step::memberData) {
            const std::size_t n = s.readData(out + given, size - given);
            given += n;
            s.offset += n;
            if (n > 0 || s.failed || s.file) {
                continue;
            }
        }
        s.advance();
    }
    if (s.failed) {
        error = s.failed;
        return 0;
    }
    return given;
}

} // namespace zip
