#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

/** The small plate on the pedal face that names a control and shows its
    value while the pointer is over it, while it is dragged, and after the
    keyboard moved it; it goes when the pointer leaves.

    It lies on a free part of the face that each control names, in the
    face's own coordinates: a sibling of the controls, given the same
    transform.
*/
class ValueLabel final : public juce::Component
{
public:
    ValueLabel();

    /** Stops watching the controls, which must still exist. */
    ~ValueLabel() override;

    /** Follows the pointer on this control; textOf gives what to show for it,
        on a plate whose top edge is centred on plateTop.
    */
    void watch (juce::Component& control, std::function<juce::String()> textOf, juce::Point<int> plateTop);

    /** Shows the control's value for the keyboard, until the pointer moves
        onto a control or the control loses the keyboard focus. */
    void showForKeyboard (juce::Component& control);
    void keyboardFocusLost (juce::Component& control);

    /** Reads the text again, after a value changed. */
    void refresh();

    /** The control whose value shows, or nullptr while the label is hidden. */
    juce::Component* getControlShown() const noexcept { return shown; }

    /** What the label shows (empty while hidden). */
    const juce::String& getText() const noexcept { return text; }

    void paint (juce::Graphics&) override;

private:
    struct Watched
    {
        juce::Component* control;
        std::function<juce::String()> textOf;
        juce::Point<int> plateTop;
    };

    class PointerWatcher final : public juce::MouseListener
    {
    public:
        explicit PointerWatcher (ValueLabel& l)
            : label (l) {}

        void mouseEnter (const juce::MouseEvent&) override;
        void mouseExit (const juce::MouseEvent&) override;
        void mouseDown (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;

    private:
        ValueLabel& label;
    };

    void update();
    juce::Font getFont() const;

    PointerWatcher pointerWatcher { *this };
    std::vector<Watched> watched;
    juce::Component* hovered = nullptr;
    juce::Component* dragged = nullptr;
    juce::Component* keyboard = nullptr;
    juce::Component* shown = nullptr;
    juce::String text;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ValueLabel)
};
