/*
 * Adds keyboard control and a right-click hook to a JUCE slider and toggle button. Keys handled
 * here and focus that arrives by Tab both report through onKeyboardUse, while focus from a click
 * does not. A mouse press is sorted once, in mouseDown, into a menu click or a normal one, and
 * menuClick carries that choice to the release, which clears it.
 */
#include "FaceControls.h"

#include <optional>

namespace
{
    // An unset callback is skipped, as calling an empty std::function would throw.
    void call (const std::function<void()>& callback)
    {
        if (callback)
            callback();
    }
} // namespace

FaceSlider::FaceSlider()
{
    setWantsKeyboardFocus (true);
}

bool FaceSlider::keyPressed (const juce::KeyPress& key)
{
    if (key.getModifiers().isAnyModifierKeyDown())
        return false;

    // Without an interval, one press moves a hundredth of the range: 0.1 on a range of 0 to 10.
    const auto step = getInterval() > 0.0 ? getInterval() : (getMaximum() - getMinimum()) / 100.0;
    std::optional<double> target;

    if (key == juce::KeyPress::upKey || key == juce::KeyPress::rightKey)
        target = getValue() + step;
    else if (key == juce::KeyPress::downKey || key == juce::KeyPress::leftKey)
        target = getValue() - step;
    else if (key == juce::KeyPress::pageUpKey)
        target = getValue() + largeStep;
    else if (key == juce::KeyPress::pageDownKey)
        target = getValue() - largeStep;
    else if (key == juce::KeyPress::homeKey)
        target = getMinimum();
    else if (key == juce::KeyPress::endKey)
        target = getMaximum();

    if (! target)
        return false;

    {
        // Each key press is one gesture for the host, as a drag is.
        const ScopedDragNotification gesture (*this);
        // Clamped because a step may pass the end: 9.95 + 0.1 becomes 10 on a range up to 10. Sent
        // synchronously, so listeners hear the value before the gesture closes.
        setValue (juce::jlimit (getMinimum(), getMaximum(), *target), juce::sendNotificationSync);
    }

    call (onKeyboardUse);
    return true;
}

void FaceSlider::focusGained (FocusChangeType cause)
{
    juce::Slider::focusGained (cause);

    if (cause == focusChangedByTabKey)
        call (onKeyboardUse);
}

void FaceSlider::focusLost (FocusChangeType cause)
{
    juce::Slider::focusLost (cause);
    call (onKeyboardFocusLost);
}

void FaceSlider::mouseDown (const juce::MouseEvent& e)
{
    // A right-click opens the face's menu; it must not move the knob.
    menuClick = e.mods.isPopupMenu();

    if (menuClick)
        call (onMenuClick);
    else
        juce::Slider::mouseDown (e);
}

void FaceSlider::mouseDrag (const juce::MouseEvent& e)
{
    if (! menuClick)
        juce::Slider::mouseDrag (e);
}

void FaceSlider::mouseUp (const juce::MouseEvent& e)
{
    // The base class got no mouseDown for a menu click, so it gets no release either.
    if (! menuClick)
        juce::Slider::mouseUp (e);

    menuClick = false;
}

void FaceSlider::mouseDoubleClick (const juce::MouseEvent& e)
{
    // JUCE sends the double-click after mouseUp has cleared menuClick, so the event's own
    // modifiers decide here.
    if (! e.mods.isPopupMenu())
        juce::Slider::mouseDoubleClick (e);
}

//==============================================================================
FootSwitch::FootSwitch()
{
    setWantsKeyboardFocus (true);
}

bool FootSwitch::keyPressed (const juce::KeyPress& key)
{
    if (! key.getModifiers().isAnyModifierKeyDown()
        && (key == juce::KeyPress::spaceKey || key == juce::KeyPress::returnKey))
    {
        // triggerClick only posts the click, so onKeyboardUse runs before the button has flipped.
        triggerClick();
        call (onKeyboardUse);
        return true;
    }

    return juce::ToggleButton::keyPressed (key);
}

void FootSwitch::focusGained (FocusChangeType cause)
{
    juce::ToggleButton::focusGained (cause);

    if (cause == focusChangedByTabKey)
        call (onKeyboardUse);
}

void FootSwitch::focusLost (FocusChangeType cause)
{
    juce::ToggleButton::focusLost (cause);
    call (onKeyboardFocusLost);
}

void FootSwitch::mouseDown (const juce::MouseEvent& e)
{
    menuClick = e.mods.isPopupMenu();

    if (menuClick)
        call (onMenuClick);
    else
        juce::ToggleButton::mouseDown (e);
}

void FootSwitch::mouseUp (const juce::MouseEvent& e)
{
    if (! menuClick)
        juce::ToggleButton::mouseUp (e);

    menuClick = false;
}
