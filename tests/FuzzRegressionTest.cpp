/*
 * Replays the input files kept for the fuzz targets as ordinary tests. Each test names a folder
 * and an entry point: keptInputs gathers the files of that folder from regressions and corpus,
 * readBytes loads them one by one, and the target returns a text that must be empty for the input
 * to pass.
 */
#include "fuzz/FuzzTargets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
    namespace fs = std::filesystem;

    std::vector<fs::path> keptInputs (const char* target)
    {
        std::vector<fs::path> files;
        const auto fuzzFolder = fs::path (VASKGRUN_SOURCE_DIR) / "tests" / "fuzz";

        // directory_iterator throws for a missing folder, so both kinds need one for each target.
        // Subfolders are not searched.
        for (const auto* kind : { "regressions", "corpus" })
            for (const auto& entry : fs::directory_iterator (fuzzFolder / kind / target))
                if (entry.is_regular_file())
                    files.push_back (entry.path());

        return files;
    }

    std::vector<uint8_t> readBytes (const fs::path& file)
    {
        std::ifstream stream (file, std::ios::binary);
        return { std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char>() };
    }

    using Target = std::string (*) (const uint8_t*, size_t);

    void replayEveryKeptInput (const char* folder, Target target)
    {
        const auto files = keptInputs (folder);
        // Without this, a test that found no files would pass without running anything.
        EXPECT_FALSE (files.empty());

        for (const auto& file : files)
        {
            const auto bytes = readBytes (file);
            EXPECT_EQ (target (bytes.data(), bytes.size()), "") << file;
        }
    }
} // namespace

// Crashing inputs the fuzzers found, the cases reported against the plug-in
// and the seed corpus, through the same entry points as the fuzzers.
TEST (FuzzRegressions, ModelDocuments)
{
    replayEveryKeptInput ("model", FuzzTargets::loadModelDocument);
}

TEST (FuzzRegressions, SavedStates)
{
    replayEveryKeptInput ("state", FuzzTargets::restoreStateAndPlay);
}
