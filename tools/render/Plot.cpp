/*
 * Condenses a signal into waveform extents and an averaged power spectrum while it streams past,
 * and draws two such summaries as one picture. For each signal, reset comes first, then add for
 * the blocks in order, then finish once, which scales the spectrum for drawing. Storage does not
 * grow with the signal's length, because add keeps just the slices, the peak and one frame per
 * channel. drawPlot lays out two waveform panels and a shared spectrum panel, and writePng saves
 * the image through writeAtomically.
 */
#include "Plot.h"

#include "AtomicWrite.h"

#include <numeric>

namespace
{
    const juce::Colour backgroundColour { 0xff15171c };
    const juce::Colour panelColour { 0xff1f2229 };
    const juce::Colour gridColour { 0xff373b46 };
    const juce::Colour textColour { 0xffe6e8ec };
    const juce::Colour dimTextColour { 0xffa9aeb8 };
    const juce::Colour inputColour { 0xff5aa9e6 };
    const juce::Colour outputColour { 0xffff8c42 };

    constexpr int imageWidth = 1600, imageHeight = 1000;
    constexpr int leftMargin = 90, rightMargin = 30;
    // The frequency axis is logarithmic, so its low end must stay above zero.
    constexpr double lowestFrequency = 20.0, highestFrequency = 20000.0;
    constexpr double spectrumRangeDb = 100.0;

    juce::Font font (float height, bool bold = false)
    {
        return juce::Font (height, bold ? juce::Font::bold : juce::Font::plain);
    }

    // 1, 2 or 5 times a power of ten, giving about `count` ticks over span.
    double tickStep (double span, int count)
    {
        // span must be positive, or the logarithm below has no finite value. For 3.6 s and 12
        // ticks, raw is 0.3 and decade 0.1, so the step is 0.5.
        const auto raw = span / count;
        const auto decade = std::pow (10.0, std::floor (std::log10 (raw)));

        for (auto multiple : { 1.0, 2.0, 5.0 })
            if (raw <= multiple * decade)
                return multiple * decade;

        // Reached when raw lies between 5 and 10 decades: 7 s over 12 ticks gives raw 0.583, which
        // rounds up to 1.
        return 10.0 * decade;
    }

    juce::String formatTick (double value, double step)
    {
        // Just enough decimals for the step: 0.5 needs one, 0.05 needs two. The small subtraction
        // stops rounding error in log10 from adding a digit at exact powers of ten.
        const auto decimals = step >= 1.0 ? 0 : (int) std::ceil (-std::log10 (step) - 1.0e-9);
        return juce::String (value, decimals);
    }

    juce::String formatFrequency (double frequency)
    {
        return frequency >= 1000.0 ? juce::String (frequency / 1000.0) + "k" : juce::String ((int) frequency);
    }

    void drawHeading (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, juce::Colour colour)
    {
        g.setColour (colour);
        g.setFont (font (19.0f, true));
        // The text sits in a strip from 28 to 4 pixels above the area, so a panel needs that much
        // room over it.
        g.drawText (text, area.withHeight (24).translated (0, -28), juce::Justification::bottomLeft);
    }

    void drawWaveform (juce::Graphics& g, juce::Rectangle<int> area, const SignalSummary& summary, juce::Colour colour, float scale)
    {
        g.setColour (panelColour);
        g.fillRect (area);

        const auto yFor = [area, scale] (float value)
        {
            // The source range runs from scale down to -scale, so positive samples come out at the
            // top although y grows downwards. scale must not be zero; drawPlot passes at least 1.
            return juce::jmap (value, scale, -scale, (float) area.getY(), (float) area.getBottom());
        };

        g.setFont (font (15.0f));

        for (auto fraction : { -1.0f, -0.5f, 0.0f, 0.5f, 1.0f })
        {
            const auto y = yFor (fraction * scale);
            g.setColour (gridColour);
            g.drawHorizontalLine ((int) y, (float) area.getX(), (float) area.getRight());
            g.setColour (dimTextColour);
            g.drawText (juce::String (fraction * scale, 2), juce::Rectangle<float> (0.0f, y - 10.0f, (float) area.getX() - 10.0f, 20.0f), juce::Justification::centredRight);
        }

        const auto seconds = summary.getLengthSeconds();

        // An empty signal gets no time axis, and tickStep could not handle a span of zero.
        if (seconds > 0.0)
        {
            const auto step = tickStep (seconds, 12);

            // The tolerance keeps the tick at the very end when repeated addition of step lands a
            // hair above seconds.
            for (double t = 0.0; t <= seconds + 1.0e-9; t += step)
            {
                const auto x = area.getX() + (float) (t / seconds) * (float) area.getWidth();
                g.setColour (gridColour);
                g.drawVerticalLine ((int) x, (float) area.getY(), (float) area.getBottom());
                g.setColour (dimTextColour);
                g.drawText (formatTick (t, step) + " s", juce::Rectangle<float> (x - 40.0f, (float) area.getBottom() + 3.0f, 80.0f, 20.0f), juce::Justification::centredTop);
            }
        }

        // One pixel column covers several slices: draw the whole extent they span.
        const auto& slices = summary.getSlices();
        const auto numSlices = (int) slices.size();
        g.setColour (colour);

        for (int x = 0; x < area.getWidth(); ++x)
        {
            // Integer arithmetic shares the slices out without gaps. If there were 3000 slices for
            // 1480 columns, column 1 would cover slices 2 and 3. last is at least first + 1, so a
            // column still has a slice when there are fewer slices than columns.
            const auto first = x * numSlices / area.getWidth();
            const auto last = juce::jmax (first + 1, (x + 1) * numSlices / area.getWidth());
            auto low = 0.0f, high = 0.0f;
            auto empty = true;

            for (int i = first; i < last; ++i)
            {
                // Slices that no sample fell into are skipped, so a very short signal leaves gaps
                // instead of false zeros.
                if (slices[(size_t) i].empty)
                    continue;

                // The first filled slice sets the extent outright; comparing it with the initial 0
                // would stretch a column that lies wholly above or below zero.
                low = empty ? slices[(size_t) i].low : juce::jmin (low, slices[(size_t) i].low);
                high = empty ? slices[(size_t) i].high : juce::jmax (high, slices[(size_t) i].high);
                empty = false;
            }

            if (! empty)
            {
                const auto top = yFor (high), bottom = yFor (low);
                // At least one pixel high, so silence still shows as a line.
                g.fillRect (juce::Rectangle<float> ((float) (area.getX() + x), top, 1.0f, juce::jmax (1.0f, bottom - top)));
            }
        }
    }

    // The spectrum in decibels at each pixel column of a log frequency axis:
    // columns that span several bins take their mean power, columns between
    // two bins interpolate.
    std::vector<double> spectrumColumns (const SignalSummary& summary, int width, double highFrequency)
    {
        const auto& power = summary.getPowerSpectrum();
        const auto binWidth = summary.getBinWidth();
        // -300 dB is also what the 1.0e-30 floor below gives for zero power, so missing data and
        // silence look alike.
        std::vector<double> decibels ((size_t) width, -300.0);

        if (power.empty() || binWidth <= 0.0)
            return decibels;

        const auto frequencyAt = [width, highFrequency] (double x)
        {
            // Column 0 starts at lowestFrequency and column width ends at highFrequency. On a 20
            // to 20000 Hz axis the middle is about 632 Hz.
            return lowestFrequency * std::pow (highFrequency / lowestFrequency, x / width);
        };

        const auto lastBin = (int) power.size() - 1;

        for (int x = 0; x < width; ++x)
        {
            // Picks the bins whose frequencies lie inside the column. With bins 10 Hz apart, a
            // column from 95 to 112 Hz takes bins 10 and 11, while one from 21 to 24 Hz gives
            // first 3 and end 2, so it holds none and is interpolated.
            const auto firstBin = (int) std::ceil (frequencyAt (x) / binWidth);
            const auto endBin = juce::jmin (lastBin, (int) std::floor (frequencyAt (x + 1) / binWidth));
            double value = 0.0;

            if (endBin >= firstBin)
            {
                for (int k = firstBin; k <= endBin; ++k)
                    value += power[(size_t) k];

                value /= endBin - firstBin + 1;
            }
            else
            {
                const auto position = juce::jlimit (0.0, (double) lastBin, frequencyAt (x + 0.5) / binWidth);
                // Stops one short of the last bin so that below + 1 stays a valid index. When
                // position equals lastBin, fraction becomes 1 and the last bin is used whole.
                const auto below = juce::jmin ((int) position, lastBin - 1);
                const auto fraction = position - below;
                value = power[(size_t) below] * (1.0 - fraction) + power[(size_t) below + 1] * fraction;
            }

            decibels[(size_t) x] = 10.0 * std::log10 (juce::jmax (value, 1.0e-30));
        }

        return decibels;
    }

    void drawSpectra (juce::Graphics& g, juce::Rectangle<int> area, const SignalSummary& input, const SignalSummary& output)
    {
        g.setColour (panelColour);
        g.fillRect (area);

        // The axis ends at the lower of the two Nyquist frequencies, limited to 200..20000 Hz:
        // 44.1 kHz gives 20000, 16 kHz gives 8000. The lower limit keeps the logarithmic axis
        // valid even for a sample rate of zero.
        const auto nyquist = 0.5 * juce::jmin (input.getSampleRate(), output.getSampleRate());
        const auto highFrequency = juce::jlimit (lowestFrequency * 10.0, highestFrequency, nyquist);
        const auto inputColumns = spectrumColumns (input, area.getWidth(), highFrequency);
        const auto outputColumns = spectrumColumns (output, area.getWidth(), highFrequency);

        auto loudest = -300.0;

        for (const auto* columns : { &inputColumns, &outputColumns })
            for (auto value : *columns)
                loudest = juce::jmax (loudest, value);

        // The top is the loudest column rounded up to 10 dB: -13.2 gives -10, and the bottom is
        // then -110. The -60 limit keeps a silent pair of signals from pushing the axis down to
        // -300.
        const auto top = juce::jmax (-60.0, 10.0 * std::ceil (loudest / 10.0));
        const auto bottom = top - spectrumRangeDb;
        const auto yFor = [area, top, bottom] (double decibels)
        {
            return (float) juce::jmap (juce::jlimit (bottom, top, decibels), top, bottom, (double) area.getY(), (double) area.getBottom());
        };
        const auto xFor = [area, highFrequency] (double frequency)
        {
            // The inverse of frequencyAt in spectrumColumns. The two must change together, or the
            // grid lines would no longer match the curves.
            return area.getX() + (float) (std::log (frequency / lowestFrequency) / std::log (highFrequency / lowestFrequency)) * (float) area.getWidth();
        };

        g.setFont (font (15.0f));

        for (auto decibels = top; decibels >= bottom - 1.0e-9; decibels -= 20.0)
        {
            const auto y = yFor (decibels);
            g.setColour (gridColour);
            g.drawHorizontalLine ((int) y, (float) area.getX(), (float) area.getRight());
            g.setColour (dimTextColour);
            g.drawText (juce::String ((int) decibels) + " dB", juce::Rectangle<float> (0.0f, y - 10.0f, (float) area.getX() - 10.0f, 20.0f), juce::Justification::centredRight);
        }

        // Starts below the axis so that 20 and 50 Hz are reached as multiples of 10; the range
        // test drops 10 Hz itself.
        for (auto decade = 10.0; decade < highFrequency; decade *= 10.0)
        {
            for (auto multiple : { 1.0, 2.0, 5.0 })
            {
                const auto frequency = decade * multiple;

                if (frequency < lowestFrequency || frequency > highFrequency)
                    continue;

                const auto x = xFor (frequency);
                g.setColour (gridColour);
                g.drawVerticalLine ((int) x, (float) area.getY(), (float) area.getBottom());
                g.setColour (dimTextColour);
                g.drawText (formatFrequency (frequency), juce::Rectangle<float> (x - 30.0f, (float) area.getBottom() + 3.0f, 60.0f, 20.0f), juce::Justification::centredTop);
            }
        }

        g.setFont (font (16.0f));
        g.setColour (textColour);
        g.drawText ("Frequency (Hz)", area.withY (area.getBottom() + 24).withHeight (22), juce::Justification::centredTop);

        // The clip lasts until the function returns, so the axis labels, which lie outside the
        // panel, have to be drawn before it.
        const juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (area);

        for (const auto& [columns, colour] : { std::pair { &inputColumns, inputColour }, std::pair { &outputColumns, outputColour } })
        {
            juce::Path curve;

            for (int x = 0; x < area.getWidth(); ++x)
            {
                const juce::Point<float> point ((float) (area.getX() + x) + 0.5f, yFor ((*columns)[(size_t) x]));

                if (x == 0)
                    curve.startNewSubPath (point);
                else
                    curve.lineTo (point);
            }

            g.setColour (colour);
            g.strokePath (curve, juce::PathStrokeType (1.8f));
        }

        // Legend, top right.
        auto legend = area.removeFromTop (60).removeFromRight (190).reduced (12, 10);
        // Drawn after the curves on a nearly opaque backing, so the labels stay readable where a
        // curve passes behind them. area has been cut down by now, but it is this function's own
        // copy.
        g.setColour (panelColour.withAlpha (0.85f));
        g.fillRect (legend.expanded (6, 2));

        for (const auto& [label, colour] : { std::pair { "input", inputColour }, std::pair { "output", outputColour } })
        {
            auto row = legend.removeFromTop (20);
            g.setColour (colour);
            g.fillRect (row.removeFromLeft (34).withSizeKeepingCentre (34, 4));
            g.setColour (textColour);
            g.drawText (label, row.withTrimmedLeft (10), juce::Justification::centredLeft);
        }
    }
} // namespace

// Prepares for a new signal and drops all results of an earlier one. newTotalSamples sets how
// samples are spread over the slices, so it should be the length that will be passed to add.
void SignalSummary::reset (juce::int64 newTotalSamples, double newSampleRate, int numChannels)
{
    totalSamples = std::max ((juce::int64) 0, newTotalSamples);
    sampleRate = newSampleRate;
    position = 0;
    peak = 0.0f;
    slices.assign ((size_t) numSlices, {});

    frames.setSize (juce::jmax (1, numChannels), fftSize);
    frames.clear();
    // Twice the FFT size, because performFrequencyOnlyForwardTransform works in place and needs
    // that much room.
    scratch.assign ((size_t) fftSize * 2, 0.0f);
    framePosition = 0;
    framesAnalysed = 0;
    power.assign ((size_t) fftSize / 2 + 1, 0.0);

    // Windowing a row of ones yields the window's own coefficients. finish needs their sum to undo
    // the level the window takes away.
    std::vector<float> ones ((size_t) fftSize, 1.0f);
    window.multiplyWithWindowingTable (ones.data(), ones.size());
    windowSum = std::accumulate (ones.begin(), ones.end(), 0.0);
}

// Blocks may have any length, since a frame fills up across calls. numSamples must not exceed the
// block's own length, and channels beyond those given to reset are ignored.
void SignalSummary::add (const juce::AudioBuffer<float>& block, int numSamples)
{
    const auto numChannels = juce::jmin (block.getNumChannels(), frames.getNumChannels());
    const auto samplesForSlices = std::max ((juce::int64) 1, totalSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        // The sample halfway through lands in slice numSlices / 2. Samples beyond the announced
        // total go to the last slice instead of past the end, and the divisor is at least 1 for a
        // total of zero. position is 64-bit, so long files do not overflow the product.
        const auto sliceIndex = std::min ((juce::int64) numSlices - 1, position * numSlices / samplesForSlices);
        auto& slice = slices[(size_t) sliceIndex];

        for (int channel = 0; channel < numChannels; ++channel)
        {
            const auto sample = block.getSample (channel, i);
            // The channels share one slice, so its extent covers them all.
            slice.low = slice.empty ? sample : juce::jmin (slice.low, sample);
            slice.high = slice.empty ? sample : juce::jmax (slice.high, sample);
            slice.empty = false;
            peak = juce::jmax (peak, std::abs (sample));
            frames.setSample (channel, framePosition, sample);
        }

        ++position;

        // analyseFrames moves framePosition back to the middle of the buffer, so this index never
        // runs past the end.
        if (++framePosition == fftSize)
            analyseFrames();
    }
}

// Call once after the last add; a second call would scale the spectrum again.
void SignalSummary::finish()
{
    // A signal shorter than one frame is analysed once, padded with silence.
    if (framesAnalysed == 0 && framePosition > 0)
    {
        frames.clear (framePosition, fftSize - framePosition);
        analyseFrames();
    }

    // A full-scale sine on a bin has a magnitude of windowSum / 2, so its power of windowSum
    // squared / 4 becomes 1, or 0 dB. framesAnalysed counts each channel's frame separately, so
    // dividing by it averages over channels as well as time. With no frames the powers stay zero
    // and the division is avoided.
    if (framesAnalysed > 0)
        for (auto& value : power)
            value *= 4.0 / (windowSum * windowSum * framesAnalysed);
}

// Adds one frame per channel to the running power sums, then slides each channel's samples along.
// It expects full frames, which finish arranges by padding.
void SignalSummary::analyseFrames()
{
    for (int channel = 0; channel < frames.getNumChannels(); ++channel)
    {
        std::fill (scratch.begin(), scratch.end(), 0.0f);
        // The window and the FFT overwrite their data, so they work on a copy; the raw second half
        // is still needed for the next frame.
        std::copy_n (frames.getReadPointer (channel), fftSize, scratch.begin());
        window.multiplyWithWindowingTable (scratch.data(), (size_t) fftSize);
        fft.performFrequencyOnlyForwardTransform (scratch.data(), true);

        for (size_t k = 0; k < power.size(); ++k)
            power[k] += (double) scratch[k] * scratch[k];

        ++framesAnalysed;

        // Frames overlap by half: the second half starts the next one.
        auto* samples = frames.getWritePointer (channel);
        std::copy_n (samples + fftSize / 2, fftSize / 2, samples);
    }

    // Half a frame is already in place, so the next analysis comes after another fftSize / 2
    // samples.
    framePosition = fftSize / 2;
}

// Both summaries must be finished, or the spectrum's levels are unscaled. The waveform scale is
// the larger peak rounded up to the next half, and at least 1: peaks of 0.5 and 1.3 give 1.5.
juce::Image drawPlot (const SignalSummary& input, const SignalSummary& output, const juce::String& title, const juce::String& subtitle)
{
    juce::Image image (juce::Image::RGB, imageWidth, imageHeight, true);
    juce::Graphics g (image);
    g.fillAll (backgroundColour);

    g.setColour (textColour);
    g.setFont (font (26.0f, true));
    g.drawText (title, leftMargin, 14, imageWidth - leftMargin - rightMargin, 32, juce::Justification::centredLeft);
    g.setColour (dimTextColour);
    g.setFont (font (17.0f));
    g.drawText (subtitle, leftMargin, 48, imageWidth - leftMargin - rightMargin, 24, juce::Justification::centredLeft);

    // Both waveforms on one scale, so a louder output looks louder.
    const auto scale = juce::jmax (1.0f, std::ceil (juce::jmax (input.getPeak(), output.getPeak()) * 2.0f) / 2.0f);
    const auto plotWidth = imageWidth - leftMargin - rightMargin;

    // The 70 pixels between panels hold the upper one's axis labels and the lower one's heading.
    // The spectrum ends at 935, and its axis title reaches 981 of the 1000 rows, so a taller panel
    // needs a taller image.
    const juce::Rectangle<int> inputArea (leftMargin, 115, plotWidth, 180);
    const juce::Rectangle<int> outputArea (leftMargin, 365, plotWidth, 180);
    const juce::Rectangle<int> spectrumArea (leftMargin, 615, plotWidth, 320);

    drawHeading (g, inputArea, "Input waveform", inputColour);
    drawWaveform (g, inputArea, input, inputColour, scale);
    drawHeading (g, outputArea, "Output waveform", outputColour);
    drawWaveform (g, outputArea, output, outputColour, scale);
    drawHeading (g, spectrumArea, "Magnitude spectrum (dB, full-scale sine = 0 dB, averaged over the whole signal)", textColour);
    drawSpectra (g, spectrumArea, input, output);

    return image;
}

juce::Result writePng (const juce::Image& image, const juce::File& target)
{
    return writeAtomically (target, [&image] (const juce::File& temporary)
                            {
        // Local to the callback, so the file is closed before writeAtomically renames it.
        juce::FileOutputStream stream (temporary);

        if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
            return juce::Result::fail ("cannot write the plot to " + temporary.getParentDirectory().getFullPathName());

        // The stream buffers its output, so a full disk may only show up here; the status is read
        // after flushing for that reason.
        stream.flush();

        if (stream.getStatus().failed())
            return juce::Result::fail ("cannot write the plot: " + stream.getStatus().getErrorMessage());

        return juce::Result::ok(); });
}
