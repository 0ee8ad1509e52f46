#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>

/** The input's peak since the window last looked, and whether it clipped:
    written by the audio thread, read by the meter, through atomics only.
*/
class InputPeaks
{
public:
    static constexpr int maxChannels = 2;

    // A converter's full scale; a non-finite sample counts as clipping too.
    static constexpr float clipLevel = 0.99f;

    /** Audio thread: takes in a block of the device's inputs (the first two). */
    void measure (const float* const* channels, int numChannels, int numSamples) noexcept;

    /** Audio thread: the device stopped or has no input. */
    void setNumChannels (int numChannels) noexcept;

    /** The peak of a channel since the last call, and resets it. */
    float takePeak (int channel) noexcept;

    /** Whether a sample clipped since the last call, and resets it. */
    bool takeClipped() noexcept;

    int getNumChannels() const noexcept { return numChannels.load (std::memory_order_relaxed); }

private:
    std::array<std::atomic<float>, maxChannels> peaks {};
    std::atomic<bool> clipped { false };
    std::atomic<int> numChannels { 0 };
};

/** A peak meter for the guitar's input beside the pedal, one bar per input
    in use, with a clip light held for a moment. It repaints at most 30
    times a second while the signal moves and only while it shows; at rest
    (silence shown as silence) it looks four times a second and paints
    nothing.
*/
class InputMeter final : public juce::Component,
                         private juce::Timer
{
public:
    static constexpr float floorDecibels = -60.0f;
    static constexpr float fallDecibelsPerSecond = 30.0f;
    static constexpr int clipHoldMilliseconds = 1500;

    // What the screenshot test looks for.
    static constexpr juce::uint32 troughColour = 0xff0b0f0d;
    static constexpr juce::uint32 levelColour = 0xff57d468;
    static constexpr juce::uint32 mutedLevelColour = 0xff7d8580;
    static constexpr juce::uint32 clipColour = 0xffff3b30;

    explicit InputMeter (InputPeaks&);
    ~InputMeter() override;

    /** The input is muted: the bars turn grey and say so. */
    void setMuted (bool);

    /** Starts or stops looking, as the window shows or not. */
    void updateRunning();

    void paint (juce::Graphics&) override;
    void visibilityChanged() override { updateRunning(); }
    void parentHierarchyChanged() override { updateRunning(); }

private:
    void timerCallback() override;
    juce::Rectangle<int> column() const;
    juce::Rectangle<int> barArea() const;
    int litHeight (float decibels) const;

    InputPeaks& peaks;
    std::array<float, InputPeaks::maxChannels> shownDecibels;
    int shownChannels = 0;
    double lastLook = 0.0;
    juce::uint32 clipShownUntil = 0;
    bool clipShown = false;
    bool muted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputMeter)
};
