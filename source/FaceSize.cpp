/*
 * Converts between the face's scale, window sizes, saved text and menu entries. Numeric scales go
 * through limited and are pulled into range, whereas fromText refuses what lies outside and leaves
 * the fallback to its caller.
 */
#include "FaceSize.h"

#include <cmath>

namespace FaceSize
{
    float limited (float scale) noexcept
    {
        // Infinity ends here too, and so gives 100 %, not 200 %.
        if (! std::isfinite (scale))
            return smallestScale;

        return juce::jlimit (smallestScale, largestScale, scale);
    }

    float fitting (int windowWidth, int windowHeight) noexcept
    {
        // A window of 270 × 400 allows 1.5 across but 1.25 down, so it gives 1.25.
        return limited (juce::jmin ((float) windowWidth / (float) width, (float) windowHeight / (float) height));
    }

    juce::Rectangle<int> windowBounds (float scale) noexcept
    {
        const auto s = limited (scale);
        return { juce::roundToInt ((float) width * s), juce::roundToInt ((float) height * s) };
    }

    juce::String toText (float scale)
    {
        // Three decimals keep any size a host's handle sets to under a pixel.
        return juce::String (limited (scale), 3);
    }

    std::optional<float> fromText (const juce::String& text)
    {
        const auto trimmed = text.trim();

        // No sign, exponent or second point gets through. A lone point does, but it reads as 0 and
        // fails the range check below.
        if (trimmed.isEmpty() || trimmed.length() > 16 || ! trimmed.containsOnly ("0123456789.")
            || trimmed.indexOfChar ('.') != trimmed.lastIndexOfChar ('.'))
            return {};

        const auto scale = trimmed.getFloatValue();

        if (! std::isfinite (scale) || scale < smallestScale || scale > largestScale)
            return {};

        return scale;
    }

    juce::PopupMenu createMenu (float currentScale, std::function<void (float)> choose)
    {
        juce::PopupMenu menu;
        menu.addSectionHeader ("Size");

        for (auto percentage : menuPercentages)
        {
            const auto scale = (float) percentage / 100.0f;
            // The tolerance ticks 150 % for a scale of 1.504 and nothing for 1.25. Each entry
            // keeps its own copy of choose, which can run after this function has returned.
            menu.addItem (juce::String (percentage) + " %",
                          true,
                          std::abs (limited (currentScale) - scale) < 0.005f,
                          [choose, scale]
                          { choose (scale); });
        }

        return menu;
    }
} // namespace FaceSize
