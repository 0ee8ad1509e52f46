/*
 * Shows the value of one control at a time. Mouse events on the watched controls and the calls
 * about the keyboard set or clear three pointers: hovered, dragged and keyboard. They then call
 * update(), which picks the control by rank, asks its function for the text, and places, shows or
 * hides the plate.
 */
#include "ValueLabel.h"

#include "FaceSize.h"

#include <cmath>

namespace
{
    // The colours of the face: its cream lettering on a plate darker than
    // its green, so the text reads over the printed names.
    const juce::Colour plateColour { 0xf0141c17 };
    const juce::Colour letteringColour { 0xffece3c8 };

    constexpr float fontHeight = 10.5f;
    constexpr int plateHeight = 15;
    constexpr int sidePadding = 5;
    constexpr int faceMargin = 2;
} // namespace

ValueLabel::ValueLabel()
{
    // The pointer passes through the plate, so a plate appearing over a control does not cause a
    // mouseExit that would hide it again.
    setInterceptsMouseClicks (false, false);
    setVisible (false);
}

ValueLabel::~ValueLabel()
{
    for (auto& w : watched)
        w.control->removeMouseListener (&pointerWatcher);
}

void ValueLabel::watch (juce::Component& control, std::function<juce::String()> textOf, juce::Point<int> plateTop)
{
    watched.push_back ({ &control, std::move (textOf), plateTop });
    control.addMouseListener (&pointerWatcher, false);
}

void ValueLabel::showForKeyboard (juce::Component& control)
{
    keyboard = &control;
    update();
}

void ValueLabel::keyboardFocusLost (juce::Component& control)
{
    // A focus loss from a control that is no longer the keyboard's current one is ignored.
    if (keyboard == &control)
    {
        keyboard = nullptr;
        update();
    }
}

void ValueLabel::refresh()
{
    if (shown != nullptr)
        update();
}

void ValueLabel::PointerWatcher::mouseEnter (const juce::MouseEvent& e)
{
    label.hovered = e.eventComponent;
    label.keyboard = nullptr;
    label.update();
}

void ValueLabel::PointerWatcher::mouseExit (const juce::MouseEvent& e)
{
    if (label.hovered == e.eventComponent)
    {
        label.hovered = nullptr;
        label.update();
    }
}

void ValueLabel::PointerWatcher::mouseDown (const juce::MouseEvent& e)
{
    // A popup-menu click starts no drag and leaves the label as it is.
    if (e.mods.isPopupMenu())
        return;

    label.dragged = e.eventComponent;
    label.keyboard = nullptr;
    label.update();
}

void ValueLabel::PointerWatcher::mouseUp (const juce::MouseEvent& e)
{
    if (label.dragged == e.eventComponent)
    {
        label.dragged = nullptr;
        label.update();
    }
}

juce::Font ValueLabel::getFont() const
{
    return juce::Font (fontHeight, juce::Font::bold);
}

void ValueLabel::update()
{
    // A drag holds the label even where the pointer wanders off the control.
    auto* control = dragged != nullptr ? dragged : (hovered != nullptr ? hovered : keyboard);
    juce::String newText;
    juce::Point<int> plateTop;

    for (const auto& w : watched)
        if (w.control == control)
        {
            newText = w.textOf();
            plateTop = w.plateTop;
        }

    // With the same control and text there is nothing to lay out or repaint, so refresh() may be
    // called often.
    if (control == shown && newText == text)
        return;

    shown = control;
    text = newText;

    if (shown == nullptr || getParentComponent() == nullptr)
    {
        text = {};
        setVisible (false);
        return;
    }

    // Rounded up so that no fraction of the text is cut: 41.2 becomes 42, plus 10 of padding gives
    // 52.
    const auto width = (int) std::ceil (getFont().getStringWidthFloat (text)) + 2 * sidePadding;
    auto plate = juce::Rectangle<int> (width, plateHeight).withCentre (plateTop).withY (plateTop.y);
    // Keeps the plate on the face: 52 wide and centred on x = 10 it would start at -16, and moves
    // to 2. The jmax keeps the upper limit from falling below the lower one when the plate is too
    // wide.
    plate.setX (juce::jlimit (faceMargin, juce::jmax (faceMargin, FaceSize::width - faceMargin - plate.getWidth()), plate.getX()));

    setBounds (plate);
    setVisible (true);
    repaint();
}

void ValueLabel::paint (juce::Graphics& g)
{
    // Half a pixel in, the outline one pixel thick lies wholly inside the bounds.
    const auto plate = getLocalBounds().toFloat().reduced (0.5f);
    g.setColour (plateColour);
    g.fillRoundedRectangle (plate, 4.0f);
    g.setColour (letteringColour.withAlpha (0.8f));
    g.drawRoundedRectangle (plate, 4.0f, 1.0f);
    g.setColour (letteringColour);
    g.setFont (getFont());
    // update() measured the text in this same font, so it fits without an ellipsis.
    g.drawText (text, getLocalBounds(), juce::Justification::centred, false);
}
