// The built VST3 and LV2 bundles created, played and destroyed over and over,
// as a host does all day (open a session, automate, close it), and left
// alone: what the plug-in's own threads and timers do around a teardown, and
// what they cost when nothing happens.
//
// The cycles are many so that a race between a teardown on the host's
// thread and a callback on the plug-in's message thread is met; the sanitized
// builds of these tests (ASan, TSan) report such a race where a plain build
// may survive it. VASKGRUN_LIFECYCLE_CYCLES sets the number of cycles.

#include <juce_audio_processors/juce_audio_processors.h>

#include "HostedInstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

bool prepareXServerForHosting();

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;

    int cyclesToRun (int byDefault)
    {
        if (const auto* text = std::getenv ("VASKGRUN_LIFECYCLE_CYCLES"))
            if (const auto cycles = std::atoi (text); cycles > 0)
                return cycles;

        return byDefault;
    }

    // Whether the tests were given a display, read before any test runs.
    const bool displayGiven = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();

    bool haveDisplay() { return displayGiven; }

    // JUCE in the plug-in opens display :0 when DISPLAY is empty, which may
    // be another program's Xvfb that goes away mid-run: without a display of
    // their own the tests name one that does not exist.
    void keepThePlugInOffOtherDisplays()
    {
        if (! displayGiven)
            setenv ("DISPLAY", ":7931", 1);
    }

    std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormat& format,
                                                               const juce::String& fileOrIdentifier)
    {
        return createHostedInstance (format, fileOrIdentifier, sampleRate, blockSize);
    }

    // Four blocks of a plucked string with every parameter moving between
    // them, as automation reaches a plug-in with its audio.
    void playWithMovingParameters (juce::AudioPluginInstance& instance, int cycle)
    {
        instance.prepareToPlay (sampleRate, blockSize);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int block = 0; block < 4; ++block)
        {
            for (auto* parameter : instance.getParameters())
                parameter->setValue ((float) ((cycle * 7 + block * 3 + parameter->getParameterIndex()) % 11) / 10.0f);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (ch, i, 0.4f * std::sin (0.0288f * (float) (block * blockSize + i)));

            instance.processBlock (buffer, midi);
        }

        instance.releaseResources();
    }

    void openAndCloseTheEditor (juce::AudioPluginInstance& instance)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->addToDesktop (0);
        editor->setVisible (true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        editor->setVisible (false);
        editor->removeFromDesktop();

        // JUCE's XEmbedComponent, which shows an LV2 plug-in's window in this
        // host, posts calls to itself (not guarded against its deletion) as it
        // handles that window's X events: they run before it goes.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    //==============================================================================
    // The threads of this process, by id, with what the kernel counts of
    // each: how often it was switched out (it slept, or was preempted) and
    // its time on a CPU.
    struct ThreadCounts
    {
        std::string name;
        long long wakeups = 0;
        long long cpuNanoseconds = 0;
    };

    std::string readFirstLine (const std::string& path)
    {
        std::ifstream file (path);
        std::string line;
        std::getline (file, line);
        return line;
    }

    std::map<int, ThreadCounts> threadsOfThisProcess()
    {
        std::map<int, ThreadCounts> threads;

        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        {
            const auto tid = entry.getFile().getFileName().getIntValue();
            const auto folder = entry.getFile().getFullPathName().toStdString();
            ThreadCounts counts;
            counts.name = readFirstLine (folder + "/comm");
            counts.cpuNanoseconds = std::atoll (readFirstLine (folder + "/schedstat").c_str());

            std::ifstream status (folder + "/status");

            for (std::string line; std::getline (status, line);)
                if (line.rfind ("voluntary_ctxt_switches:", 0) == 0 || line.rfind ("nonvoluntary_ctxt_switches:", 0) == 0)
                    counts.wakeups += std::atoll (line.substr (line.find (':') + 1).c_str());

            threads[tid] = counts;
        }

        return threads;
    }

    struct IdleCost
    {
        double wakeupsPerSecond = 0;
        double shareOfACore = 0;
        int threads = 0;
    };

    // What the threads that the plug-in started cost over a few seconds in
    // which nothing happens: the host neither plays nor shows the editor.
    IdleCost measureIdleCost (juce::AudioPluginFormat& format, const juce::String& plugin)
    {
        // The host's own timer thread, started before the plug-in's.
        struct HostTimer final : juce::Timer
        {
            void timerCallback() override {}
        } hostTimer;
        hostTimer.startTimer (1000);
        hostTimer.stopTimer();
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

        const auto before = threadsOfThisProcess();
        auto instance = createInstance (format, plugin);

        if (instance == nullptr)
            return {};

        instance->prepareToPlay (sampleRate, blockSize);
        juce::AudioBuffer<float> buffer (2, blockSize);
        buffer.clear();
        juce::MidiBuffer midi;
        instance->processBlock (buffer, midi);

        // Whatever the first moments start (timers slowing down) settles.
        std::this_thread::sleep_for (std::chrono::seconds (1));

        const auto start = threadsOfThisProcess();
        const auto startTime = std::chrono::steady_clock::now();
        std::this_thread::sleep_for (std::chrono::seconds (4));
        const auto end = threadsOfThisProcess();
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - startTime).count();

        IdleCost cost;
        long long wakeups = 0, cpu = 0;

        // JUCE names the threads it starts (and a name of up to 15
        // characters shows); JUCE's LV2 hosting here starts a worker thread
        // of its own for each plug-in, a std::thread, which keeps the
        // program's name.
        const auto hostThreadName = readFirstLine ("/proc/self/comm");

        for (const auto& [tid, atEnd] : end)
        {
            const auto atStart = start.find (tid);

            if (before.count (tid) != 0 || atStart == start.end() || atEnd.name == hostThreadName)
                continue;

            const auto threadWakeups = atEnd.wakeups - atStart->second.wakeups;
            const auto threadCpu = atEnd.cpuNanoseconds - atStart->second.cpuNanoseconds;
            std::cout << "  thread " << tid << " \"" << atEnd.name << "\": " << (double) threadWakeups / seconds
                      << " wakeups/s, " << 100.0 * (double) threadCpu * 1e-9 / seconds << " % of a core\n";
            wakeups += threadWakeups;
            cpu += threadCpu;
            ++cost.threads;
        }

        cost.wakeupsPerSecond = (double) wakeups / seconds;
        cost.shareOfACore = (double) cpu * 1e-9 / seconds;
        instance.reset();
        return cost;
    }

    //==============================================================================
    class Vst3Lifecycle : public ::testing::Test
    {
    protected:
        void SetUp() override { keepThePlugInOffOtherDisplays(); }

        juce::VST3PluginFormat format;
        const juce::String plugin { VASKGRUN_VST3_BUNDLE };
    };

    class Lv2Lifecycle : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            keepThePlugInOffOtherDisplays();
            format.searchPathsForPlugins (juce::FileSearchPath (juce::File (VASKGRUN_LV2_BUNDLE).getParentDirectory().getFullPathName()), false, false);
        }

        juce::LV2PluginFormat format;
        const juce::String plugin { VASKGRUN_LV2_URI };
    };

    void createPlayAndDestroy (juce::AudioPluginFormat& format, const juce::String& plugin, int cycles, bool withEditor)
    {
        for (int cycle = 0; cycle < cycles; ++cycle)
        {
            auto instance = createInstance (format, plugin);
            ASSERT_NE (instance, nullptr);

            if (withEditor && cycle % 4 == 0)
                openAndCloseTheEditor (*instance);

            playWithMovingParameters (*instance, cycle);
        }
    }

    void expectIdleCostWithinBounds (const IdleCost& cost)
    {
        std::cout << "idle: " << cost.threads << " plug-in threads, " << cost.wakeupsPerSecond << " wakeups/s, "
                  << 100.0 * cost.shareOfACore << " % of a core\n";

        // A plug-in left alone sleeps: at most a few timer ticks a second.
        EXPECT_LE (cost.wakeupsPerSecond, 20.0);
    }
} // namespace

TEST_F (Vst3Lifecycle, CreatedPlayedAndDestroyedOverAndOver)
{
    createPlayAndDestroy (format, plugin, cyclesToRun (300), false);
}

TEST_F (Lv2Lifecycle, CreatedPlayedAndDestroyedOverAndOver)
{
    createPlayAndDestroy (format, plugin, cyclesToRun (300), false);
}

TEST_F (Vst3Lifecycle, CreatedPlayedAndDestroyedWithTheEditorOpenedAndClosedBetween)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display: ctest runs it under xvfb-run";

    ASSERT_TRUE (prepareXServerForHosting());
    createPlayAndDestroy (format, plugin, cyclesToRun (300) / 3, true);
}

TEST_F (Lv2Lifecycle, CreatedPlayedAndDestroyedWithTheEditorOpenedAndClosedBetween)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display: ctest runs it under xvfb-run";

    ASSERT_TRUE (prepareXServerForHosting());
    createPlayAndDestroy (format, plugin, cyclesToRun (300) / 3, true);
}

TEST_F (Vst3Lifecycle, SleepsWhenLeftAlone)
{
    expectIdleCostWithinBounds (measureIdleCost (format, plugin));
}

TEST_F (Lv2Lifecycle, SleepsWhenLeftAlone)
{
    expectIdleCostWithinBounds (measureIdleCost (format, plugin));
}
