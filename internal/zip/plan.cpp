#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "zip/archive.hpp"
#include "zip/dos_time.hpp"
#include "zip/file_tree.hpp"
#include "zip/layout.hpp"
#include "zip/link.hpp"

#include <algorithm>
#include <set>

namespace zip {

namespace fs = std::filesystem;

namespace {

// A name longer than this does not fit the headers' 16-bit length field.
constexpr std::size_t longestName = 0xFFFF;

struct Planner {
    Plan& plan;
    PlanFailure& failure;

    bool fail(std::error_code error, const fs::path& path) {
        failure = {error, path};
        return false;
    }

    bool add(Member member) {
        if (member.name.size() > longestName) {
            return fail(std::make_error_code(std::errc::filename_too_long), member.source);
        }
        plan.members.push_back(std::move(member));
        return true;
    }

    // Opened (and closed) now, so that a file the user cannot read fails the plan
    // before the offer rather than the transfer halfway.
    bool addFile(const fs::path& path, fs::file_time_type written, std::string name) {
        std::error_code ec;
        if (!platform::openForReading(path, ec)) {
            return fail(ec, path);
        }
        Member member;
        const platform::FileStamp stamp = platform::fileStamp(path, ec);
        if (ec) {
            return fail(ec, path);
        }
        member.size = stamp.size;
        member.modified = stamp.modified;
        const DosTime dos = dosTime(written);
        member.source = path;
        member.name = std::move(name);
        member.dosTime = dos.time;
        member.dosDate = dos.date;
        return add(std::move(member));
    }

    // Its own entry first (so that an empty folder is kept), then its entries in name
    // order, folders walked as they come.
    bool addFolder(const fs::path& path, fs::file_time_type written, const std::string& name) {
        Member folder;
        folder.name = name + '/';
        const DosTime dos = dosTime(written);
        folder.dosTime = dos.time;
        folder.dosDate = dos.date;
        if (!add(std::move(folder))) {
            return false;
        }
        std::error_code ec;
        std::vector<fs::path> entries = folderEntries(path, ec);
        if (ec) {
            return fail(ec, path);
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            if (!addItem(entry, name + '/' + platform::genericUtf8(entry.filename()))) {
                return false;
            }
        }
        return true;
    }

    // A symbolic link is left out, wherever it points: following one could take the
    // archive out of the chosen items, or round a loop. Sockets, pipes and devices
    // have no content to archive and are left out too.
    bool addItem(const fs::path& path, std::string name) {
        if (isLink(path)) {
            return true;
        }
        std::error_code ec;
        const TreeItem item = treeItem(path, ec);
        if (ec) {
            return fail(ec, path);
        }
        switch (item.kind) {
        case ItemKind::folder:
            return addFolder(path, item.written, name);
        case ItemKind::file:
            return addFile(path, item.written, std::move(name));
        case ItemKind::other:
            break;
        }
        return true;
    }
};

// The name a chosen item goes under: its last component ("a/b/" gives "b").
std::string chosenName(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    const fs::path last = normal.filename();
    if (last.empty() || last == "." || last == "..") {
        return {};
    }
    return platform::genericUtf8(last);
}

// Two chosen items of the same name (from different folders) would give two members
// of one name: the later one becomes "name (2).ext", as a download of the same name
// would.
std::string uniqueName(std::set<std::string>& taken, const std::string& name, bool folder) {
    if (taken.insert(name).second) {
        return name;
    }
    const std::size_t dot = folder ? std::string::npos : name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (int n = 2;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
        if (taken.insert(candidate).second) {
            return candidate;
        }
    }
}

} // namespace

std::uint64_t Plan::size() const {
    std::uint64_t offset = 0;
    std::uint64_t directory = 0;
    for (const auto& member : members) {
        directory += centralHeaderSize(member, offset);
        offset += localHeaderSize(member) + member.size + descriptorSize(member);
    }
    return offset + directory + endRecordsSize(members.size(), offset, directory);
}

std::unique_ptr<Plan> planArchive(const std::vector<fs::path>& chosen, PlanFailure& failure) {
    failure = {};
    if (chosen.empty()) {
        failure = {std::make_error_code(std::errc::invalid_argument), {}};
        return nullptr;
    }
    auto plan = std::make_unique<Plan>();
    Planner planner{*plan, failure};
    std::set<std::string> taken;
    std::string firstName;
    for (const auto& path : chosen) {
        std::string name = chosenName(path);
        if (name.empty()) {
            failure = {std::make_error_code(std::errc::invalid_argument), path};
            return nullptr;
        }
        std::error_code ec;
        const TreeItem item = treeItem(path, ec);
        if (ec) {
            failure = {ec, path};
            return nullptr;
        }
        name = uniqueName(taken, name, item.kind == ItemKind::folder);
        if (firstName.empty()) {
            firstName = name;
        }
        if (!planner.addItem(path, name)) {
            return nullptr;
        }
    }
    if (chosen.size() <= 1) {
        plan->archiveName = firstName + ".zip";
    } else {
        plan->archiveName = firstName + " and " + std::to_string(chosen.size() - 1) + " more.zip";
    }
    return plan;
}

} // namespace zip
