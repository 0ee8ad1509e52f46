#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** What the face's controls tell the editor beyond their values: that the
    keyboard works them (so the face can show the value), and a right-click
    (for the face's menu, instead of moving the control).
*/
struct FaceControlCallbacks
{
    /** A key moved the control, or the Tab key brought focus to it. */
    std::function<void()> onKeyboardUse;

    /** The control lost the keyboard focus. */
    std::function<void()> onKeyboardFocusLost;

    /** A right-click (or Ctrl-click on a Mac) on the control. */
    std::function<void()> onMenuClick;
};

/** A knob or the mode selector: a slider that also moves from the keyboard,
    by its step with the arrow keys, by a larger step with Page Up and Page
    Down, and to the ends of its range with Home and End.
*/
class FaceSlider final : public juce::Slider, public FaceControlCallbacks
{
public:
    FaceSlider();

    /** The move of Page Up and Page Down, in the slider's own units. */
    void setLargeStep (double step) noexcept { largeStep = step; }

    bool keyPressed (const juce::KeyPress&) override;
    void focusGained (FocusChangeType) override;
    void focusLost (FocusChangeType) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

private:
    double largeStep = 0.0;
    bool menuClick = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FaceSlider)
};

/** The foot-switch: a toggle button that also flips with Space or Return. */
class FootSwitch final : public juce::ToggleButton, public FaceControlCallbacks
{
public:
    FootSwitch();

    bool keyPressed (const juce::KeyPress&) override;
    void focusGained (FocusChangeType) override;
    void focusLost (FocusChangeType) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    bool menuClick = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FootSwitch)
};
