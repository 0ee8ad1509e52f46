/*
 * Takes input peaks from the audio thread to a small bar meter. measure raises a stored peak per
 * channel, and each timer look takes it and puts zero back, so a short peak between two looks
 * still shows. The look turns peaks into decibels, lets the bars rise at once and fall at a steady
 * rate, and asks for a repaint only when something visible changes; paint draws what the last look
 * stored. Because taking a value resets it, two meters on one InputPeaks would split the peaks
 * between them.
 */
#include "InputMeter.h"

#include <cmath>

namespace
{
    constexpr int activeIntervalMilliseconds = 33;
    constexpr int restingIntervalMilliseconds = 250;
    constexpr int clipLightHeight = 10;
    constexpr int labelHeight = 14;
    constexpr int gap = 3;
    constexpr int columnWidth = 16;
} // namespace

void InputPeaks::measure (const float* const* channels, int channelCount, int numSamples) noexcept
{
    const auto count = juce::jlimit (0, maxChannels, channelCount);
    numChannels.store (count, std::memory_order_relaxed);
    auto clippedHere = false;

    for (int channel = 0; channel < count; ++channel)
    {
        const auto* samples = channels[channel];

        // A channel without a buffer still counts as in use but adds no peak.
        if (samples == nullptr)
            continue;

        auto peak = 0.0f;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto size = std::abs (samples[i]);

            // Written so that NaN, failing every comparison, clips too.
            if (! (size < clipLevel))
            {
                clippedHere = true;
                peak = 1.0f;
            }
            else if (size > peak)
            {
                peak = size;
            }
        }

        auto& stored = peaks[(size_t) channel];
        auto previous = stored.load (std::memory_order_relaxed);

        // The meter may take the peak between the load and the exchange. The exchange then fails
        // and reloads previous: with 0.3 stored, 0.5 measured and 0 put back meanwhile, the next
        // try compares with 0 and stores 0.5. A stored value at least as large ends the loop.
        while (peak > previous && ! stored.compare_exchange_weak (previous, peak, std::memory_order_relaxed))
        {
        }
    }

    if (clippedHere)
        clipped.store (true, std::memory_order_relaxed);
}

void InputPeaks::setNumChannels (int channelCount) noexcept
{
    numChannels.store (juce::jlimit (0, maxChannels, channelCount), std::memory_order_relaxed);
}

float InputPeaks::takePeak (int channel) noexcept
{
    return peaks[(size_t) juce::jlimit (0, maxChannels - 1, channel)].exchange (0.0f, std::memory_order_relaxed);
}

bool InputPeaks::takeClipped() noexcept
{
    return clipped.exchange (false, std::memory_order_relaxed);
}

InputMeter::InputMeter (InputPeaks& peaksToShow)
    : peaks (peaksToShow)
{
    shownDecibels.fill (floorDecibels);
    setOpaque (false);
    setInterceptsMouseClicks (false, false);
}

InputMeter::~InputMeter()
{
    stopTimer();
}

void InputMeter::setMuted (bool shouldBeMuted)
{
    if (muted != shouldBeMuted)
    {
        muted = shouldBeMuted;
        repaint();
    }
}

void InputMeter::updateRunning()
{
    if (isShowing())
    {
        if (! isTimerRunning())
        {
            // Starts the clock afresh, so that time spent hidden does not count towards the fall.
            lastLook = juce::Time::getMillisecondCounterHiRes();
            startTimer (activeIntervalMilliseconds);
        }
    }
    else
    {
        stopTimer();
    }
}

void InputMeter::timerCallback()
{
    if (! isShowing())
    {
        stopTimer();
        return;
    }

    const auto now = juce::Time::getMillisecondCounterHiRes();
    // Scaled by the time really passed, so the rate holds at both timer intervals: 33 ms gives
    // 0.99 dB, 250 ms gives 7.5 dB.
    const auto fall = (float) ((now - lastLook) / 1000.0) * fallDecibelsPerSecond;
    lastLook = now;

    const auto channels = peaks.getNumChannels();
    auto changed = channels != shownChannels;
    auto moving = false;

    // Covers channels not in use too, so their old peaks are cleared and their bars sink to the
    // floor.
    for (int channel = 0; channel < InputPeaks::maxChannels; ++channel)
    {
        const auto peak = peaks.takePeak (channel);
        // The logarithm of 0 is minus infinity, so silence is mapped to the floor by hand; a peak
        // of 0.5 gives about -6 dB.
        const auto measured = peak > 0.0f ? juce::jmax (floorDecibels, 20.0f * std::log10 (peak)) : floorDecibels;
        auto& shown = shownDecibels[(size_t) channel];
        const auto next = juce::jmax (measured, shown - fall);

        // Compared in whole pixels, so a fall too small to see costs no repaint.
        if (litHeight (next) != litHeight (shown))
            changed = true;

        shown = next;
        moving = moving || shown > floorDecibels;
    }

    // A new clip during the hold starts the full time again.
    if (peaks.takeClipped())
        clipShownUntil = juce::Time::getMillisecondCounter() + (juce::uint32) clipHoldMilliseconds;

    const auto clipLit = juce::Time::getMillisecondCounter() < clipShownUntil;
    changed = changed || clipLit != clipShown;
    clipShown = clipLit;
    shownChannels = channels;

    if (changed)
        repaint();

    // At rest, a slow look is enough to see a note start.
    const auto interval = (moving || clipLit) ? activeIntervalMilliseconds : restingIntervalMilliseconds;

    if (getTimerInterval() != interval)
        startTimer (interval);
}

juce::Rectangle<int> InputMeter::barArea() const
{
    return column().withTrimmedTop (clipLightHeight + gap).withTrimmedBottom (labelHeight + gap);
}

juce::Rectangle<int> InputMeter::column() const
{
    return getLocalBounds().withSizeKeepingCentre (columnWidth, getHeight());
}

int InputMeter::litHeight (float decibels) const
{
    // Linear in decibels: -60 gives 0, -30 gives 0.5 and 0 gives 1. The 2 taken off the height
    // below matches the one-pixel border that paint leaves around the bars.
    const auto proportion = (decibels - floorDecibels) / -floorDecibels;
    return juce::roundToInt (juce::jlimit (0.0f, 1.0f, proportion) * (float) (barArea().getHeight() - 2));
}

void InputMeter::paint (juce::Graphics& g)
{
    const auto light = column().removeFromTop (clipLightHeight);
    const auto label = getLocalBounds().removeFromBottom (labelHeight);
    const auto bars = barArea();

    g.setColour (juce::Colour (clipShown ? clipColour : 0xff3a2624));
    g.fillRect (light);

    g.setColour (juce::Colour (troughColour));
    g.fillRect (bars);

    // With no channels the count stays at 1 to avoid a division by zero, and the loop below draws
    // no bar. Two bars share the 14 inner pixels as 6 + 1 + 6, with one left over.
    const auto count = juce::jmax (1, shownChannels);
    const auto inner = bars.reduced (1);
    const auto barWidth = (inner.getWidth() - (count - 1)) / count;

    g.setColour (juce::Colour (muted ? mutedLevelColour : levelColour));

    for (int channel = 0; channel < shownChannels; ++channel)
    {
        const auto height = litHeight (shownDecibels[(size_t) channel]);
        g.fillRect (inner.getX() + channel * (barWidth + 1), inner.getBottom() - height, barWidth, height);
    }

    g.setColour (juce::Colours::white.withAlpha (0.7f));
    g.setFont (11.0f);
    g.drawText (muted ? "MUTED" : "INPUT", label, juce::Justification::centred, false);
}
