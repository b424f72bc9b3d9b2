/*
 * Builds the ZIP records around the members' data and tells their lengths without building them. A
 * member's local header comes before its data and its descriptor after; the central headers, which
 * need each member's offset and CRC, follow all members, and the end records close the archive.
 * Each length function must agree with its builder byte for byte, since the archive's size is
 * promised from the lengths. Both sides therefore take their ZIP64 decisions from the same
 * helpers.
 */
#include "zip/layout.hpp"

namespace zip {

namespace {

constexpr std::uint32_t max32 = 0xFFFFFFFF;
constexpr std::uint16_t max16 = 0xFFFF;
constexpr std::uint16_t utf8Names = 1 << 11;
constexpr std::uint16_t sizesAfterData = 1 << 3;
constexpr std::uint16_t version20 = 20;
constexpr std::uint16_t version45 = 45; // ZIP64
// Made by: Unix (3) in the high byte, so that readers take the mode bits in the
// external attributes; version 4.5.
constexpr std::uint16_t madeBy = 3 << 8 | version45;

// Low byte first, as ZIP stores numbers; the wider forms build on this one.
void put16(std::string& out, std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, std::uint16_t(v & 0xFFFF));
    put16(out, std::uint16_t(v >> 16));
}

void put64(std::string& out, std::uint64_t v) {
    put32(out, std::uint32_t(v & max32));
    put32(out, std::uint32_t(v >> 32));
}

std::uint32_t field32(std::uint64_t v) {
    // The largest value is itself the mark for "see the ZIP64 field", so a real value equal to it
    // must move there too.
    return v >= max32 ? max32 : std::uint32_t(v);
}

bool zip64Member(const Member& member) {
    return member.size >= max32;
}

std::uint16_t flags(const Member& member) {
    // Folders have no descriptor, so the bit that announces one must stay clear for them.
    return isFolder(member) ? utf8Names : utf8Names | sizesAfterData;
}

// The ZIP64 fields of a central header: the two sizes (stored: both the same) when the
// member is ZIP64, the local header's offset when it does not fit.
int centralZip64Fields(const Member& member, std::uint64_t offset) {
    // A 5 GiB member at offset 6 GiB has 3 fields, a small one at that offset 1, and a small one
    // near the start 0.
    return (zip64Member(member) ? 2 : 0) + (offset >= max32 ? 1 : 0);
}

bool zip64Directory(std::uint64_t count, std::uint64_t directoryOffset,
                    std::uint64_t directorySize) {
    return count >= max16 || directoryOffset >= max32 || directorySize >= max32;
}

} // namespace

bool isFolder(const Member& member) {
    return member.source.empty();
}

std::uint64_t localHeaderSize(const Member& member) {
    // The extra 20 bytes are a 4-byte field header and two 8-byte sizes.
    return 30 + member.name.size() + (zip64Member(member) ? 20 : 0);
}

std::string localHeader(const Member& member) {
    std::string out;
    out.reserve(std::size_t(localHeaderSize(member)));
    const bool zip64 = zip64Member(member);
    put32(out, 0x04034b50);
    put16(out, zip64 ? version45 : version20);
    put16(out, flags(member));
    put16(out, 0); // stored
    put16(out, member.dosTime);
    put16(out, member.dosDate);
    // The CRC and sizes follow the data (bit 3); a folder has nothing to follow.
    put32(out, 0);
    // The marks send the reader to the ZIP64 field, whose sizes are zero because the real ones
    // come in the descriptor.
    put32(out, zip64 ? max32 : 0);
    put32(out, zip64 ? max32 : 0);
    put16(out, std::uint16_t(member.name.size()));
    put16(out, zip64 ? 20 : 0);
    out += member.name;
    if (zip64) {
        put16(out, 0x0001);
        put16(out, 16);
        put64(out, 0);
        put64(out, 0);
    }
    return out;
}

std::uint64_t descriptorSize(const Member& member) {
    if (isFolder(member)) {
        return 0;
    }
    // Signature and CRC take 8 bytes; the two sizes take 4 or 8 bytes each. The width must follow
    // the same test as the local header's ZIP64 field, from which a reader learns it.
    return zip64Member(member) ? 24 : 16;
}

std::string descriptor(const Member& member, std::uint32_t crc) {
    std::string out;
    if (isFolder(member)) {
        return out;
    }
    put32(out, 0x08074b50);
    put32(out, crc);
    if (zip64Member(member)) {
        put64(out, member.size);
        put64(out, member.size);
    } else {
        put32(out, std::uint32_t(member.size));
        put32(out, std::uint32_t(member.size));
    }
    return out;
}

std::uint64_t centralHeaderSize(const Member& member, std::uint64_t offset) {
    const int fields = centralZip64Fields(member, offset);
    // With a 5-byte name and 3 fields: 46 + 5 + 4 + 24 = 79 bytes.
    return 46 + member.name.size() + (fields ? 4 + 8 * fields : 0);
}

std::string centralHeader(const Member& member, std::uint64_t offset, std::uint32_t crc) {
    std::string out;
    out.reserve(std::size_t(centralHeaderSize(member, offset)));
    const int fields = centralZip64Fields(member, offset);
    const bool folder = isFolder(member);
    put32(out, 0x02014b50);
    put16(out, madeBy);
    put16(out, fields ? version45 : version20);
    put16(out, flags(member));
    put16(out, 0);
    put16(out, member.dosTime);
    put16(out, member.dosDate);
    put32(out, crc);
    put32(out, field32(member.size));
    put32(out, field32(member.size));
    put16(out, std::uint16_t(member.name.size()));
    put16(out, std::uint16_t(fields ? 4 + 8 * fields : 0));
    put16(out, 0); // comment
    put16(out, 0); // disk
    put16(out, 0); // internal attributes
    // Unix mode in the high half; the MS-DOS folder bit in the low byte for readers
    // that look only there.
    put32(out, folder ? (040755u << 16 | 0x10) : 0100644u << 16);
    put32(out, field32(offset));
    out += member.name;
    if (fields) {
        put16(out, 0x0001);
        put16(out, std::uint16_t(8 * fields));
        // The order is fixed, sizes before offset, and nothing labels the values: a reader tells
        // which are present from the marks in the 32-bit fields above.
        if (zip64Member(member)) {
            put64(out, member.size);
            put64(out, member.size);
        }
        if (offset >= max32) {
            put64(out, offset);
        }
    }
    return out;
}

std::uint64_t endRecordsSize(std::uint64_t count, std::uint64_t directoryOffset,
                             std::uint64_t directorySize) {
    return 22 + (zip64Directory(count, directoryOffset, directorySize) ? 56 + 20 : 0);
}

std::string endRecords(std::uint64_t count, std::uint64_t directoryOffset,
                       std::uint64_t directorySize) {
    std::string out;
    if (zip64Directory(count, directoryOffset, directorySize)) {
        // The ZIP64 record starts where the directory ends; the locator after it points back here.
        const std::uint64_t recordOffset = directoryOffset + directorySize;
        put32(out, 0x06064b50);
        // The whole record is 56 bytes, less the 4-byte signature and this 8-byte field.
        put64(out, 44); // the record's size after this field
        put16(out, madeBy);
        put16(out, version45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, directorySize);
        put64(out, directoryOffset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, recordOffset);
        put32(out, 1); // disks
    }
    // With 70,000 members in a small archive the count becomes 65,535, while size and offset below
    // keep their real values; the ZIP64 record holds the true count.
    const auto count16 = std::uint16_t(count >= max16 ? max16 : count);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count16);
    put16(out, count16);
    put32(out, field32(directorySize));
    put32(out, field32(directoryOffset));
    put16(out, 0); // comment
    return out;
}

} // namespace zip
