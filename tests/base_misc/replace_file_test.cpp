// The new file of a write and the sweep of those that killed writes left: a sweep that
// runs while writes run (in another process, or here another thread) makes none of
// them fail, whatever step it meets them in. (It may remove a new file in the moment
// between its making and its locking; the write then makes another.)

#include "base/replace_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& file)
{
    std::stringstream text;
    text << std::ifstream(file, std::ios::binary).rdbuf();
    return text.str();
}

TEST(ReplaceFile, ASweepDuringWritesTakesNoNewFileFromUnderThem)
{
    qm::test::TempDir folder;
    const fs::path file = folder.path() / ".cookies";
    std::atomic<bool> writing {true};
    std::thread sweeper([&] {
        while (writing)
            qm::base::remove_abandoned_new_files(file);
    });
    std::string failure;
    int written = 0;
    for (; written < 300 && failure.empty(); ++written)
        if (auto replaced = qm::base::replace_file(file, "write " + std::to_string(written) + "\n"); !replaced)
            failure = replaced.error_message();
    writing = false;
    sweeper.join();

    EXPECT_EQ(failure, "") << "write " << written - 1 << " failed";
    EXPECT_EQ(text_of(file), "write " + std::to_string(written - 1) + "\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
        << "a new file is left beside the file";
}

} // namespace
