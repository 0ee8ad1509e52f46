/*
 * Feeds short blocks to a peak meter and checks what it hands back: the largest absolute value
 * since the last read, held to 1.0, and whether a sample clipped. Reading clears both, so the
 * order of the take calls matters in these tests. The last test also requires that measuring
 * allocates nothing and copes with a null channel and an empty block.
 */
#include "AllocationCounter.h"
#include "InputMeter.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace
{
    // The length of the first channel is passed for the whole block, so there must be at least one
    // channel and none may be shorter than the first.
    void measure (InputPeaks& peaks, std::vector<std::vector<float>> channels)
    {
        std::vector<const float*> pointers;

        for (auto& channel : channels)
            pointers.push_back (channel.data());

        peaks.measure (pointers.data(), (int) pointers.size(), (int) channels.front().size());
    }
} // namespace

TEST (InputPeaks, KeepTheLargestSizeOfEachChannelUntilRead)
{
    InputPeaks peaks;
    measure (peaks, { { 0.1f, -0.5f, 0.25f }, { 0.0f, 0.05f, -0.02f } });
    measure (peaks, { { 0.3f, 0.2f, -0.1f }, { -0.4f, 0.0f, 0.0f } });

    EXPECT_EQ (peaks.getNumChannels(), 2);
    EXPECT_FLOAT_EQ (peaks.takePeak (0), 0.5f);
    EXPECT_FLOAT_EQ (peaks.takePeak (1), 0.4f);
    EXPECT_FALSE (peaks.takeClipped());

    // Read: silence until the next block says otherwise.
    EXPECT_EQ (peaks.takePeak (0), 0.0f);
    EXPECT_EQ (peaks.takePeak (1), 0.0f);
}

TEST (InputPeaks, ClipOnFullScaleAndOnWhatIsNoNumber)
{
    const auto infinity = std::numeric_limits<float>::infinity();
    const auto notANumber = std::numeric_limits<float>::quiet_NaN();

    const struct
    {
        float sample;
        bool clips;
        float peak;
    } cases[] = {
        { 0.98f, false, 0.98f },
        { InputPeaks::clipLevel, true, 1.0f },
        { -1.0f, true, 1.0f },
        { 3.0f, true, 1.0f },
        { notANumber, true, 1.0f },
        { -infinity, true, 1.0f },
    };

    for (const auto& example : cases)
    {
        // A meter of its own for each case, so that no peak or clip carries over. NaN and infinity
        // must read back as 1.0, which keeps the peak a finite number.
        InputPeaks peaks;
        measure (peaks, { { 0.1f, example.sample, 0.2f } });
        EXPECT_EQ (peaks.takeClipped(), example.clips) << example.sample;
        EXPECT_FLOAT_EQ (peaks.takePeak (0), example.peak) << example.sample;
        EXPECT_FALSE (peaks.takeClipped()) << "a clip is told once";
    }
}

TEST (InputPeaks, MeasureTheFirstTwoChannelsWithoutAllocating)
{
    InputPeaks peaks;
    std::array<float, 64> loud {}, quiet {};
    loud.fill (0.7f);
    quiet.fill (0.1f);
    const std::array<const float*, 4> channels { quiet.data(), nullptr, loud.data(), loud.data() };

    {
        const ScopedAllocationCounter allocations;
        peaks.measure (channels.data(), (int) channels.size(), (int) quiet.size());
        // One channel and no samples: the channel count drops to 1, but the 0.1 measured by the
        // call before stays to be read.
        peaks.measure (channels.data(), 1, 0);
        EXPECT_EQ (allocations.getCount(), 0u);
    }

    EXPECT_EQ (peaks.getNumChannels(), 1);
    EXPECT_FLOAT_EQ (peaks.takePeak (0), 0.1f);
    EXPECT_EQ (peaks.takePeak (1), 0.0f) << "a missing channel measures nothing";
    EXPECT_FALSE (peaks.takeClipped()) << "the third and fourth channels are not the meter's";
}
