#include "platform/files.hpp"
#include "zip/archive.hpp"
#include "zip/crc32.hpp"
#include "zip/error.hpp"
#include "zip/layout.hpp"

#include <algorithm>
#include <vector>

namespace zip {

namespace {

enum class Step { memberHeader, memberData, memberDescriptor, central, end, done };

// The piece in which a member is read past when only its CRC is wanted.
constexpr std::size_t kSkipPiece = 64 * 1024;

} // namespace

// Where the read is: which member or record, the bytes of the record being given out
// (a header is at most a few hundred bytes), and the one member file open now. The
// CRCs wait for the central directory: four bytes a member. Every local header's
// offset follows from the plan alone, so it is known before the first read, which is
// what lets a seek land anywhere.
struct ArchiveReader::State {
    const Plan& plan;
    Step step = Step::memberHeader;
    std::size_t index = 0;
    std::string record;
    std::size_t recordAt = 0;
    platform::File file;
    std::uint64_t left = 0; // of the current member's bytes
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;           // of the next byte, in the archive
    std::vector<std::uint64_t> offsets; // of each local header; then the directory's
    std::vector<std::uint32_t> crcs;
    // The members whose CRC is in `crcs`: always the first ones, since a member's is
    // taken only once every member before it has one.
    std::size_t known = 0;
    std::uint64_t total = 0; // the archive's length
    std::error_code failed;

    explicit State(const Plan& p) : plan(p), crcs(p.members.size()) {
        offsets.reserve(p.members.size() + 1);
        std::uint64_t at = 0;
        std::uint64_t directory = 0;
        for (const auto& member : p.members) {
            offsets.push_back(at);
            directory += centralHeaderSize(member, at);
            at += localHeaderSize(member) + member.size + descriptorSize(member);
        }
        offsets.push_back(at);
        total = at + directory + endRecordsSize(p.members.size(), at, directory);
    }

    std::uint64_t directoryOffset() const { return offsets.back(); }

    void give(std::string bytes, std::size_t at = 0) {
        record = std::move(bytes);
        recordAt = at;
    }

    void takeCrc(std::size_t member) {
        crcs[member] = crc;
        known = std::max(known, member + 1);
    }

    // Moves to the next record once the current one is given out; false on failure.
    bool advance() {
        switch (step) {
        case Step::memberHeader:
            if (index == plan.members.size()) {
                step = Step::central;
                index = 0;
                return advance();
            }
            give(localHeader(plan.members[index]));
            step = Step::memberData;
            return open(index);
        case Step::memberData:
            takeCrc(index);
            give(descriptor(plan.members[index], crc));
            step = Step::memberDescriptor;
            return true;
        case Step::memberDescriptor:
            ++index;
            step = Step::memberHeader;
            return advance();
        case Step::central:
            if (index == plan.members.size()) {
                give(
                    endRecords(plan.members.size(), directoryOffset(), offset - directoryOffset()));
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

    bool open(std::size_t member) {
        const Member& m = plan.members[member];
        crc = 0;
        left = m.size;
        file.reset();
        if (isFolder(m)) {
            return true;
        }
        file = platform::openForReading(m.source, failed);
        return !failed;
    }

    // A member read a second time, whose first bytes have gone out already: the file
    // must be the one the plan saw, or its CRC would not be that of those bytes.
    bool openUnchanged(std::size_t member) {
        const Member& m = plan.members[member];
        if (!isFolder(m)) {
            const platform::FileStamp now = platform::fileStamp(m.source, failed);
            if (failed) {
                return false;
            }
            if (now != platform::FileStamp{m.size, m.modified}) {
                failed = Error::changed;
                return false;
            }
        }
        return open(member);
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
            if (grew) {
                failed = Error::member_grew;
            } else if (broken) {
                failed = std::make_error_code(std::errc::io_error);
            }
            return 0;
        }
        const auto want = std::size_t(std::min<std::uint64_t>(left, size));
        const std::size_t got = std::fread(out, 1, want, file.get());
        if (got == 0) {
            failed = std::ferror(file.get()) ? std::make_error_code(std::errc::io_error)
                                             : make_error_code(Error::member_shrank);
            file.reset();
            return 0;
        }
        crc = crc32(crc, out, got);
        left -= got;
        return got;
    }

    // Reads the open member on, for its CRC alone, until `keep` of its bytes are left;
    // with none left, to its end and the check that it ends there.
    bool skipTo(std::uint64_t keep, std::vector<char>& scratch) {
        scratch.resize(kSkipPiece);
        while (!failed && left > keep) {
            readData(scratch.data(), std::size_t(std::min<std::uint64_t>(left - keep, kSkipPiece)));
        }
        if (!failed && keep == 0) {
            readData(scratch.data(), 1);
        }
        return !failed;
    }

    // The CRCs of every member before `count`, reading whole those not known yet.
    bool knowCrcsBefore(std::size_t count, std::vector<char>& scratch) {
        while (known < count) {
            const std::size_t member = known;
            if (!openUnchanged(member) || !skipTo(0, scratch)) {
                return false;
            }
            takeCrc(member);
        }
        return true;
    }

    // Puts the read at `at` (at most the archive's length); false on failure.
    bool moveTo(std::uint64_t at) {
        file.reset();
        give({});
        failed.clear();
        offset = at;
        std::vector<char> scratch;
        if (at == total) {
            step = Step::done;
            return true;
        }
        if (at >= directoryOffset()) {
            return knowCrcsBefore(plan.members.size(), scratch) && moveIntoDirectory(at);
        }
        const auto next = std::upper_bound(offsets.begin(), offsets.end(), at);
        index = std::size_t(next - offsets.begin()) - 1;
        const Member& member = plan.members[index];
        const std::uint64_t into = at - offsets[index];
        const std::uint64_t header = localHeaderSize(member);
        // At the first byte of its data none of it has gone out: read as it comes
        // (an empty file's next byte is its descriptor's, which needs its CRC).
        if (into < header || (into == header && member.size > 0)) {
            if (!knowCrcsBefore(index, scratch)) {
                return false;
            }
            give(localHeader(member), std::size_t(into));
            step = Step::memberData;
            return open(index);
        }
        if (into < header + member.size) {
            step = Step::memberData;
            return knowCrcsBefore(index, scratch) && openUnchanged(index) &&
                   skipTo(member.size - (into - header), scratch);
        }
        if (!knowCrcsBefore(index + 1, scratch)) {
            return false;
        }
        give(descriptor(member, crcs[index]), std::size_t(into - header - member.size));
        step = Step::memberDescriptor;
        return true;
    }

    bool moveIntoDirectory(std::uint64_t at) {
        std::uint64_t into = at - directoryOffset();
        for (index = 0; index < plan.members.size(); ++index) {
            const std::uint64_t size = centralHeaderSize(plan.members[index], offsets[index]);
            if (into < size) {
                give(centralHeader(plan.members[index], offsets[index], crcs[index]),
                     std::size_t(into));
                ++index;
                step = Step::central;
                return true;
            }
            into -= size;
        }
        const std::uint64_t directorySize = at - into - directoryOffset();
        give(endRecords(plan.members.size(), directoryOffset(), directorySize), std::size_t(into));
        step = Step::end;
        return true;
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
            std::copy_n(s.record.data() + s.recordAt, n, out + given);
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

std::error_code ArchiveReader::seek(std::uint64_t offset) {
    State& s = *state_;
    if (offset > s.total) {
        return Error::beyond_end;
    }
    s.moveTo(offset);
    return s.failed;
}

} // namespace zip
