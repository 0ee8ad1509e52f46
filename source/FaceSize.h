#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <optional>

/** How large the pedal face is drawn: a scale of its 180 × 320 layout, from
    100 % to 200 %, the size up to which its pictures (made at twice the
    layout's resolution) keep every detail.
*/
namespace FaceSize
{
    constexpr int width = 180;
    constexpr int height = 320;

    constexpr float smallestScale = 1.0f;
    constexpr float largestScale = 2.0f;

    /** The sizes the face's menu offers, in per cent. */
    constexpr std::array<int, 3> menuPercentages { 100, 150, 200 };

    /** The scale within the range; anything that is not a number gives 100 %. */
    float limited (float scale) noexcept;

    /** The scale that fits a face into a window of this size (the smaller of
        the two ratios, so that the whole face shows), within the range.
    */
    float fitting (int windowWidth, int windowHeight) noexcept;

    /** The window size for a scale: the layout scaled and rounded. */
    juce::Rectangle<int> windowBounds (float scale) noexcept;

    /** The scale as the saved state holds it ("1.5"), and back. Text that is
        not a plain positive number in the range is refused.
    */
    juce::String toText (float scale);
    std::optional<float> fromText (const juce::String& text);

    /** The face's size menu: the percentages, the current one ticked. */
    juce::PopupMenu createMenu (float currentScale, std::function<void (float)> choose);
} // namespace FaceSize
