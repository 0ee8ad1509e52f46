#pragma once

#include "FaceControls.h"
#include "PluginProcessor.h"
#include "ValueLabel.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The pedal face: pictures painted by the editor, with invisible controls
    laid over them that the user actually works. The face is drawn at a
    scale of its 180 × 320 layout (FaceSize), which the host's resize handle
    or the face's right-click menu sets and the processor keeps.
*/
class VaskGrunEditor final : public juce::AudioProcessorEditor, private juce::ChangeListener
{
public:
    /** Links the controls to the processor's parameters and opens at the
        size the processor keeps.
    */
    explicit VaskGrunEditor (VaskGrunProcessor&);

    /** Releases the attachments before the controls they are attached to. */
    ~VaskGrunEditor() override;

    /** Draws the face, the unlit lamp while the effect is off, the three knobs
        and the mode cap, all from the controls' current values.
    */
    void paint (juce::Graphics&) override;

    /** Places the controls over their pictures, at the face's scale. */
    void resized() override;

    /** A right-click on the face opens its size menu. */
    void mouseDown (const juce::MouseEvent&) override;

    /** Links a slider to a parameter, gives it its style (linear horizontal
        or rotary), the parameter's name and unit, and lays it invisibly over
        the editor.
    */
    void setSliderComponent (juce::Slider& slider,
                             std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>& attachment,
                             juce::String parameterID,
                             bool linear);

    /** Resizes the face to this scale of its layout (limited to 100 to 200 %). */
    void setFaceScale (float scale);

    /** The scale the face is drawn at. */
    float getFaceScale() const noexcept { return faceScale; }

    /** The face's size menu, as a right-click opens it. */
    juce::PopupMenu createSizeMenu();

    /** The plate that shows a control's name and value. */
    const ValueLabel& getValueLabel() const noexcept { return valueLabel; }

private:
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void setUpControl (juce::Component& control, FaceControlCallbacks& callbacks, juce::Point<int> labelTop, std::function<juce::String()> valueText);
    void showSizeMenu();
    void repaintFace (juce::Rectangle<int> faceArea);
    juce::AffineTransform onFace (const juce::AffineTransform& faceTransform) const noexcept;

    // Each attachment comes after its control, so it is released first.
    FaceSlider sustainSlider;
    std::unique_ptr<SliderAttachment> sustainAttachment;
    FaceSlider toneSlider;
    std::unique_ptr<SliderAttachment> toneAttachment;
    FaceSlider levelSlider;
    std::unique_ptr<SliderAttachment> levelAttachment;
    FaceSlider modeSlider;
    std::unique_ptr<SliderAttachment> modeAttachment;
    FootSwitch onOffButton;
    std::unique_ptr<ButtonAttachment> onOffAttachment;

    // After the controls: it stops watching them before they go.
    ValueLabel valueLabel;

    juce::Image backgroundImage;
    juce::Image lightOffImage;
    juce::Image knobImage;
    juce::Image switchTopImage;

    float faceScale = 1.0f;

    VaskGrunProcessor& processorRef;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VaskGrunEditor)
};
