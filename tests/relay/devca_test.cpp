// Development certificates land only where they were asked to, as new files
// with their own modes, and never in a directory someone else can change.
#include "devca/devca.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::TempDir;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

TEST(DevCa, writesNewFilesWithTheirOwnModesWhateverWasThere) {
    TempDir dir("ferrovane-devca");
    const auto certs = dir / "certs";
    std::filesystem::create_directory(certs);
    ::chmod(certs.c_str(), 0755);
    // A link planted where the key goes, pointing at a file the key must not reach,
    // and an old certificate readable by all that stays so if it is reused.
    const auto victim = dir / "victim";
    testsupport::writeFile(victim, "precious\n");
    std::filesystem::create_symlink(victim, certs / "key.pem");
    testsupport::writeFile(certs / "cert.pem", "old\n");
    ::chmod((certs / "cert.pem").c_str(), 0666);
    const mode_t oldMask = ::umask(0);
    devca::Files files;
    const auto error = devca::create(certs, files);
    ::umask(oldMask);
    ASSERT_FALSE(error) << error.message();

    EXPECT_EQ(testsupport::readFile(victim), "precious\n") << "the key went through the link";
    const struct {
        std::filesystem::path path;
        mode_t mode;
    } expected[] = {{files.key, 0600}, {files.cert, 0644}, {files.ca, 0644}};
    for (const auto& [path, mode] : expected) {
        SCOPED_TRACE(path);
        const mode_t got = modeOf(path);
        EXPECT_TRUE(S_ISREG(got));
        EXPECT_EQ(got & 07777, mode);
    }
    EXPECT_NE(testsupport::readFile(files.key).find("PRIVATE KEY"), std::string::npos);
    // Nothing of the temporary names is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(certs))
        ++entries;
    EXPECT_EQ(entries, 3u);

    // An old key readable by all is replaced, not rewritten in place.
    ::chmod(files.key.c_str(), 0644);
    ASSERT_FALSE(devca::create(certs, files));
    EXPECT_EQ(modeOf(files.key) & 07777, 0600u);
}

TEST(DevCa, refusesDirectoriesOthersCanChangeAndSaysWhy) {
    TempDir dir("ferrovane-devca");
    const auto real = dir / "real";
    std::filesystem::create_directory(real);
    ::chmod(real.c_str(), 0700);
    std::filesystem::create_directory_symlink(real, dir / "link");
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* why; // empty: accepted
    } cases[] = {
        {"private", 0700, ::geteuid(), ""},
        {"readable", 0755, ::geteuid(), ""},
        {"group-writable", 0775, ::geteuid(), "mode 0775 lets group or others write"},
        {"world-writable", 0777, ::geteuid(), "mode 0777 lets group or others write"},
        {"sticky-ours", 01777, ::geteuid(), ""},
        {"someone-elses", 0755, 54321, "belongs to user 54321"},
        {"sticky-someone-elses", 01777, 54321, "belongs to user 54321"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        std::filesystem::create_directory(path);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.owner != ::geteuid() && ::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)) != 0)
            GTEST_SKIP() << "changing an owner needs root";
        devca::Files files;
        const auto error = devca::create(path, files);
        if (*c.why == '\0') {
            EXPECT_FALSE(error) << error.message();
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_NE(error.message().find(path.string()), std::string::npos) << error.message();
        EXPECT_NE(error.message().find(c.why), std::string::npos) << error.message();
        EXPECT_FALSE(std::filesystem::exists(path / "key.pem"));
    }
    devca::Files files;
    const auto error = devca::create(dir / "link", files);
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find("symbolic link"), std::string::npos) << error.message();
    EXPECT_TRUE(std::filesystem::is_empty(real));
}

} // namespace
