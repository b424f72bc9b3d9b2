// A file its reader cannot open fails the plan, naming it. Root opens every file
// whatever its mode, so as root the plan is made in a child that has become the
// unprivileged user "nobody" (uid 65534), for whom mode 000 is a real refusal.
#include "support/temp_dir.hpp"
#include "zip/archive.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// 0 when the plan failed on `locked` for want of permission; why not otherwise.
int planFailsOn(const fs::path& tree, const fs::path& locked) {
    zip::PlanFailure failure;
    if (zip::planArchive({tree}, failure)) {
        return 1;
    }
    if (failure.path != locked) {
        return 2;
    }
    return failure.error == std::errc::permission_denied ? 0 : 3;
}

TEST(Plan, failsOnAFileTheUserCannotRead) {
    testsupport::TempDir dir;
    dir.write("tree/readable.txt", "readable");
    const fs::path locked = dir.write("tree/locked.txt", "locked");
    fs::permissions(locked, fs::perms::none);
    if (geteuid() != 0) {
        EXPECT_EQ(planFailsOn(dir / "tree", locked), 0);
        return;
    }
    // Let the child reach the tree: the test's folder is the owner's alone.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        _exit(planFailsOn(dir / "tree", locked));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: planned anyway, 2: another path, 3: another "
                                         "error, 10: could not become nobody";
}

} // namespace
