// processBlock under RealtimeSanitizer: the calling thread is marked
// real-time, so any allocation, free, lock or blocking system call made on it
// (by our code, JUCE's or the C++ library's) stops the program with a report.

#include "LstmKernels.h"
#include "PluginProcessor.h"
#include "RealtimeContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

// Runs the plug-in's audio callback on threads marked real-time, so that a forbidden call ends the
// program, and checks that the output stays finite. One test sweeps sample rates, block sizes and
// layouts on a single thread; another runs audio against automation, state restores and an open
// editor; the last proves that the sanitizer does stop the program. Each combination picks a
// kernel path first, then sets the layout, then calls prepareToPlay, and only then processes
// blocks. Buffers, processors and parameter changes stay outside ScopedRealtimeContext, because
// they may allocate or lock.
bool prepareXServerForHosting();

namespace
{
    using vaskgrun::lstm::KernelPath;

    const double sampleRates[] = { 8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 352800.0, 384000.0 };

    // Keeps just the paths this machine can run, so the number of process calls reported differs
    // between machines. It allocates, so call it outside a real-time context.
    std::vector<KernelPath> availableKernelPaths()
    {
        std::vector<KernelPath> paths;

        for (auto path : { KernelPath::reference, KernelPath::sse2, KernelPath::avx2, KernelPath::avx512, KernelPath::neon })
            if (vaskgrun::lstm::isAvailable (path))
                paths.push_back (path);

        return paths;
    }

    // Networks take the preferred path when they load weights, in prepareToPlay.
    struct ScopedKernelPath
    {
        // Must be alive before prepareToPlay. The destructor goes back to the best path, not to
        // the one set before, so nested scopes would not restore each other.
        explicit ScopedKernelPath (KernelPath path) { EXPECT_TRUE (vaskgrun::lstm::setPreferredPath (path)); }
        ~ScopedKernelPath() { vaskgrun::lstm::setPreferredPath (vaskgrun::lstm::getBestPath()); }
    };

    // Control values are in each parameter's own range, not 0 to 1. hostBypass comes last with a
    // default, so most rows can leave it out.
    struct Settings
    {
        bool on;
        float sustain, tone, mode, level;
        bool hostBypass = false;
    };

    void setFromHost (VaskGrunProcessor& processor, const char* id, float raw)
    {
        // The id must name an existing parameter, as the pointer is used unchecked.
        // setValueNotifyingHost expects a normalised value, hence the conversion from the raw one.
        auto* parameter = processor.parameterState.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (raw));
    }

    // Leaves hostBypass alone: that is no parameter here, and the caller acts on it by choosing
    // processBlockBypassed.
    void apply (VaskGrunProcessor& processor, const Settings& settings)
    {
        setFromHost (processor, "ONOFF", settings.on ? 1.0f : 0.0f);
        setFromHost (processor, "SUSTAIN", settings.sustain);
        setFromHost (processor, "TONE", settings.tone);
        setFromHost (processor, "MODE", settings.mode);
        setFromHost (processor, "LEVEL", settings.level);
    }

    void setLayout (VaskGrunProcessor& processor, int channels)
    {
        // One channel gives mono and two give stereo, the same on input and output. Call it before
        // prepareToPlay, so that the processor is prepared for this layout.
        const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        EXPECT_TRUE (processor.setBusesLayout (layout));
    }

    // A plucked 110 Hz string, continuing from `position`; only arithmetic, so
    // it may run on the real-time thread.
    void fillWithString (juce::AudioBuffer<float>& buffer, int numSamples, double sampleRate, juce::int64 position)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            auto* samples = buffer.getWritePointer (ch);

            for (int i = 0; i < numSamples; ++i)
            {
                // Time comes from the running position, not the block's start, so the wave has no
                // jump where blocks meet, whatever their sizes.
                const auto t = (double) (position + i) / sampleRate;
                // A new pluck every two seconds: the factor falls from 1 to about 0.22 after one
                // second and 0.05 just before two, then jumps back to 1.
                const auto decay = std::exp (-1.5 * std::fmod (t, 2.0));
                // The two partials sum to at most 1.3, so the peak stays within 0.65.
                samples[i] = (float) (0.5 * decay * (std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t) + 0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * t)));
            }
        }
    }

    // Looks at the whole buffer, not just the last block, so the samples beyond that block must
    // have been initialised too.
    bool allFinite (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;

        return true;
    }

    void reportProcessCalls (const char* what, long calls)
    {
        ::testing::Test::RecordProperty ("processCalls", (int) calls);
        std::cout << what << ": " << calls << " process calls" << std::endl;
    }
} // namespace

// Every rate, block size and layout, with the foot-switch, the host's bypass
// and the other four controls changed between runs of blocks: the switches'
// and Mode's crossfades and Tone's glide run over blocks of every size.
TEST (RealtimeProcessBlock, EveryRateBlockSizeAndLayoutOnEveryKernelPath)
{
    // Blocks longer than this are sent on purpose: the largest, 8191, is nearly sixteen times the
    // prepared size.
    constexpr int preparedBlockSize = 512;
    // 0 and 1, odd sizes up to 8192, the prepared size, and larger ones.
    const int blockSizes[] = { 0, 1, 3, 17, 63, 255, 511, 512, 1023, 2047, 4095, 8191 };
    // The order matters, since each row is a change from the one before: Mode goes 0, 2, 1, 0, 2,
    // so it switches between all the runs.
    const Settings runs[] = {
        { true, 0.2f, 2.0f, 0.0f, -6.0f },
        { false, 0.9f, 8.0f, 2.0f, 6.0f }, // switched off
        { true, 1.0f, 10.0f, 1.0f, 18.0f }, // and on again
        { true, 0.4f, 3.0f, 0.0f, 0.0f, true }, // bypassed by the host
        { true, 0.4f, 5.0f, 2.0f, 0.0f }, // and back
    };

    // Each kernel path adds 13 rates x 2 layouts x 5 runs x 12 block sizes = 1560 calls.
    long processCalls = 0;

    for (const auto path : availableKernelPaths())
    {
        ScopedKernelPath kernelPath (path);

        for (const auto sampleRate : sampleRates)
        {
            for (const auto channels : { 1, 2 })
            {
                // A fresh processor for each combination, so no state carries over and the weights
                // are loaded on the path chosen above.
                VaskGrunProcessor processor;
                setLayout (processor, channels);
                processor.prepareToPlay (sampleRate, preparedBlockSize);

                // Allocated once at the largest block size, before the thread is marked real-time.
                juce::AudioBuffer<float> buffer (channels, 8191);
                buffer.clear(); // a new buffer holds whatever the heap held
                juce::MidiBuffer midi;
                juce::int64 position = 0;
                bool finite = true;

                for (const auto& settings : runs)
                {
                    apply (processor, settings);

                    for (const auto blockSize : blockSizes)
                    {
                        {
                            const ScopedRealtimeContext audioCallback;
                            fillWithString (buffer, blockSize, sampleRate, position);
                            // A view onto the first blockSize samples of buffer; no samples are
                            // copied, so the results land in buffer for the check below.
                            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), channels, 0, blockSize);

                            if (settings.hostBypass)
                                processor.processBlockBypassed (block, midi);
                            else
                                processor.processBlock (block, midi);
                        }

                        ++processCalls;
                        position += blockSize;
                        // Gathered here and expected once per combination, so one bad sample does
                        // not print a failure for every later block.
                        finite = finite && allFinite (buffer);
                    }
                }

                EXPECT_TRUE (finite) << vaskgrun::lstm::getName (path) << ", " << sampleRate << " Hz, " << channels << " channels";
            }
        }
    }

    reportProcessCalls ("rates x block sizes x layouts x kernel paths", processCalls);
}

// The audio thread runs while another thread automates the controls (the
// foot-switch too), and the message thread saves and restores the state and
// keeps the editor open and painted.
TEST (RealtimeProcessBlock, AutomatedWhileTheStateIsSavedAndRestoredWithTheEditorOpen)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display: ctest runs it under xvfb-run";

    ASSERT_TRUE (prepareXServerForHosting());

    constexpr double sampleRate = 48000.0;
    constexpr int preparedBlockSize = 256;
    // Ten sizes add up to 2488 samples, so 4000 blocks make 995,200 samples, about 20.7 seconds of
    // audio at 48 kHz.
    constexpr int blocksPerRun = 4000;
    // Cycled; 1000 is longer than prepared.
    const int blockSizes[] = { 256, 1, 64, 255, 1000, 17, 128, 0, 256, 511 };

    long processCalls = 0, stateRestores = 0, automationSteps = 0;

    for (const auto path : availableKernelPaths())
    {
        ScopedKernelPath kernelPath (path);

        for (const auto channels : { 1, 2 })
        {
            VaskGrunProcessor processor;
            setLayout (processor, channels);
            processor.prepareToPlay (sampleRate, preparedBlockSize);

            std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
            // Has to come before the threads start: a failed ASSERT returns from the test, and
            // destroying a joinable std::thread terminates the program.
            ASSERT_NE (editor, nullptr);
            editor->addToDesktop (0);
            editor->setVisible (true);

            std::atomic<bool> audioFinished { false };
            std::atomic<long> blocksDone { 0 };
            // Not atomic: only the audio thread writes it while running, and the test reads it
            // after the join. automationSteps is handled the same way.
            bool finite = true;

            std::thread audio ([&]
                               {
                                   juce::AudioBuffer<float> buffer (channels, 1000);
                                   buffer.clear(); // a new buffer holds whatever the heap held
                                   juce::MidiBuffer midi;
                                   juce::int64 position = 0;

                                   for (int block = 0; block < blocksPerRun; ++block)
                                   {
                                       // Block 14, for example, takes entry 4, which is 1000
                                       // samples.
                                       const auto blockSize = blockSizes[block % (int) std::size (blockSizes)];

                                       {
                                           const ScopedRealtimeContext audioCallback;
                                           fillWithString (buffer, blockSize, sampleRate, position);
                                           juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, 0, blockSize);
                                           processor.processBlock (view, midi);
                                       }

                                       position += blockSize;
                                       finite = finite && allFinite (buffer);
                                       ++blocksDone;
                                   }

                                   // Ends both the automation loop and the message loop below, so
                                   // it must come after the last block.
                                   audioFinished = true; });

            std::thread automation ([&]
                                    {
                                        for (int step = 0; ! audioFinished; ++step)
                                        {
                                            // Runs from 0 to exactly 1 over 100 steps, then jumps
                                            // back. Sustain and Level rise with it while Tone
                                            // falls from 10 to 0.
                                            const auto phase = (float) (step % 100) / 99.0f;
                                            setFromHost (processor, "SUSTAIN", phase);
                                            setFromHost (processor, "TONE", 10.0f * (1.0f - phase));
                                            setFromHost (processor, "LEVEL", -18.0f + 36.0f * phase);
                                            setFromHost (processor, "MODE", (float) (step % 3));

                                            // Flips every seventh step: off at step 0, on at 7,
                                            // off at 14.
                                            if (step % 7 == 0)
                                                setFromHost (processor, "ONOFF", (step / 7) % 2 == 0 ? 0.0f : 1.0f);

                                            ++automationSteps;
                                            // This thread is not marked real-time, so it may
                                            // sleep, lock and allocate.
                                            std::this_thread::sleep_for (std::chrono::microseconds (200));
                                        } });

            juce::MemoryBlock state;

            while (! audioFinished)
            {
                processor.getStateInformation (state);
                // Restores a state saved a moment ago, while automation may have moved the
                // controls since, so values can change under the audio thread from two sides.
                processor.setStateInformation (state.getData(), (int) state.getSize());
                ++stateRestores;
                editor->repaint();
                // This is the message thread, so the repaint is only carried out while messages
                // are dispatched here, for about 5 ms a turn.
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            }

            // Both joins come before the counters and finite are read, and before the editor and
            // processor that the threads use go away.
            audio.join();
            automation.join();
            processCalls += blocksDone;

            editor->removeFromDesktop();
            // The editor has to be destroyed before its processor, which goes at the end of this
            // scope.
            editor.reset();

            EXPECT_TRUE (finite) << vaskgrun::lstm::getName (path) << ", " << channels << " channels";
        }
    }

    std::cout << stateRestores << " state saves and restores, " << automationSteps << " automation steps" << std::endl;
    reportProcessCalls ("automated, state restored, editor open", processCalls);
}

// The harness itself: a forbidden call on a real-time thread must stop the
// program with RealtimeSanitizer's report, or a broken setup would pass silently.
TEST (RealtimeSanitizerHarness, StopsOnAnAllocationOrALockInARealtimeContext)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";

    // The statement runs in a child process, so the stop does not end this test. The volatile
    // pointer keeps the compiler from removing the unused allocation.
    EXPECT_DEATH (
        {
            const ScopedRealtimeContext audioCallback;
            auto* volatile samples = new float[64];
            delete[] samples;
        },
        "Real-time violation: intercepted call to real-time unsafe function `malloc`");

    // Created outside the context, so that the lock is the call reported. Only the child tries to
    // take it, so it is still free for the lock at the end.
    std::mutex mutex;

    EXPECT_DEATH (
        {
            const ScopedRealtimeContext audioCallback;
            const std::lock_guard<std::mutex> lock (mutex);
        },
        "Real-time violation: intercepted call to real-time unsafe function `pthread_mutex_lock`");

    // Outside the context the same calls are fine.
    auto* volatile samples = new float[64];
    delete[] samples;
    const std::lock_guard<std::mutex> lock (mutex);
}
