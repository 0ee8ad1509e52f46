#include "PluginEditor.h"

#include "BinaryData.h"
#include "FaceSize.h"

namespace
{
    // The pictures are made at double resolution; these place them on the
    // 180 × 320 face, whose own painted knobs, slot and lamp they must cover.
    constexpr float lampScale = 0.485f;
    constexpr float lampX = 75.5f;
    constexpr float lampY = 163.5f;
    constexpr float knobScale = 0.48f;
    constexpr float knobCentre = 46.0f;
    constexpr float capScale = 0.5f;
    constexpr float capY = 29.0f;

    // 0.0174533 rounded to single precision: the knob pictures were lined up
    // with this factor, not with the exact pi / 180.
    constexpr double radiansPerDegree = 0.017453299835324287;
    static_assert (radiansPerDegree == (double) 0.0174533f);

    // The larger moves of Page Up and Page Down: a tenth of Sustain's and
    // Tone's range, a decibel of Level, a position of Mode.
    constexpr double sustainLargeStep = 0.1;
    constexpr double toneLargeStep = 1.0;
    constexpr double levelLargeStep = 1.0;
    constexpr double modeLargeStep = 1.0;

    // Where the value label shows: for the knobs and the mode selector on the
    // bare leather between the Tone knob's name and the lamp, for the
    // foot-switch below it. Neither covers a control or a printed name.
    const juce::Point<int> labelTopForKnobs { 90, 146 };
    const juce::Point<int> labelTopForFootSwitch { 90, 293 };

    // Where the face lies outside a window of another shape than its own.
    const juce::Colour surroundColour { 0xff1d2420 };

    // What the lamp and the mode cap can cover. Both lie outside the controls
    // that change them, so those controls' own repaints would miss them.
    const juce::Rectangle<int> lampArea { 75, 163, 30, 30 };
    const juce::Rectangle<int> modeCapArea { 74, 29, 37, 22 };

    float knobAngle (double degrees)
    {
        return (float) (degrees * radiansPerDegree);
    }

    juce::AffineTransform knobTransform (float angle, float x, float y)
    {
        return juce::AffineTransform::rotation (angle, knobCentre, knobCentre)
            .scaled (knobScale)
            .translated (x, y);
    }
} // namespace

VaskGrunEditor::VaskGrunEditor (VaskGrunProcessor& p)
    : juce::AudioProcessorEditor (p)
    , processorRef (p)
{
    // Read first: setting the size limits below already resizes the editor.
    const auto openingScale = processorRef.getEditorScale();

    setSliderComponent (sustainSlider, sustainAttachment, "SUSTAIN", false);
    setSliderComponent (toneSlider, toneAttachment, "TONE", false);
    setSliderComponent (levelSlider, levelAttachment, "LEVEL", false);
    setSliderComponent (modeSlider, modeAttachment, "MODE", true);
    sustainSlider.setLargeStep (sustainLargeStep);
    toneSlider.setLargeStep (toneLargeStep);
    levelSlider.setLargeStep (levelLargeStep);
    modeSlider.setLargeStep (modeLargeStep);

    onOffAttachment = std::make_unique<ButtonAttachment> (processorRef.parameterState, "ONOFF", onOffButton);
    addAndMakeVisible (onOffButton);
    onOffButton.setAlpha (0.0f);

    addChildComponent (valueLabel);

    // The label shows what the host shows: the parameter's name, its value
    // text and its unit, the same strings a screen reader reads.
    for (auto* slider : { &sustainSlider, &toneSlider, &levelSlider, &modeSlider })
        setUpControl (*slider, *slider, labelTopForKnobs, [slider]
                      { return slider->getTextFromValue (slider->getValue()); });

    auto& onOff = *processorRef.parameterState.getParameter ("ONOFF");
    onOffButton.setTitle (onOff.getName (100));
    setUpControl (onOffButton, onOffButton, labelTopForFootSwitch, [this, &onOff]
                  { return onOff.getText (onOffButton.getToggleState() ? 1.0f : 0.0f, 0); });

    // Tab goes through the controls in the order of the host's list.
    int focusOrder = 0;

    for (auto* control : std::initializer_list<juce::Component*> { &sustainSlider, &toneSlider, &levelSlider, &modeSlider, &onOffButton })
        control->setExplicitFocusOrder (++focusOrder);

    setFocusContainerType (FocusContainerType::keyboardFocusContainer);

    backgroundImage = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
    lightOffImage = juce::ImageCache::getFromMemory (BinaryData::lightOff_png, BinaryData::lightOff_pngSize);
    knobImage = juce::ImageCache::getFromMemory (BinaryData::knob_png, BinaryData::knob_pngSize);
    switchTopImage = juce::ImageCache::getFromMemory (BinaryData::switchTop_png, BinaryData::switchTop_pngSize);

    // The host's handle keeps the face's shape, from 100 % to 200 %.
    setResizable (true, false);
    setResizeLimits (FaceSize::windowBounds (FaceSize::smallestScale).getWidth(),
                     FaceSize::windowBounds (FaceSize::smallestScale).getHeight(),
                     FaceSize::windowBounds (FaceSize::largestScale).getWidth(),
                     FaceSize::windowBounds (FaceSize::largestScale).getHeight());
    getConstrainer()->setFixedAspectRatio ((double) FaceSize::width / (double) FaceSize::height);

    setFaceScale (openingScale);

    // The attachments move the controls on the message thread for host
    // changes too, so these also catch automation.
    onOffButton.onStateChange = [this]
    {
        repaintFace (lampArea);
        valueLabel.refresh();
    };
    modeSlider.onValueChange = [this]
    {
        repaintFace (modeCapArea);
        valueLabel.refresh();
    };

    for (auto* knob : { &sustainSlider, &toneSlider, &levelSlider })
        knob->onValueChange = [this]
        { valueLabel.refresh(); };

    processorRef.editorScaleRestored.addChangeListener (this);
}

VaskGrunEditor::~VaskGrunEditor()
{
    processorRef.editorScaleRestored.removeChangeListener (this);
}

void VaskGrunEditor::setSliderComponent (juce::Slider& slider,
                                         std::unique_ptr<SliderAttachment>& attachment,
                                         juce::String parameterID,
                                         bool linear)
{
    attachment = std::make_unique<SliderAttachment> (processorRef.parameterState, parameterID, slider);
    slider.setSliderStyle (linear ? juce::Slider::LinearHorizontal : juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    addAndMakeVisible (slider);
    slider.setAlpha (0.0f);

    if (auto* parameter = processorRef.parameterState.getParameter (parameterID))
    {
        slider.setTitle (parameter->getName (100));

        if (parameter->getLabel().isNotEmpty())
            slider.setTextValueSuffix (" " + parameter->getLabel());
    }
}

void VaskGrunEditor::setUpControl (juce::Component& control, FaceControlCallbacks& callbacks, juce::Point<int> labelTop, std::function<juce::String()> valueText)
{
    valueLabel.watch (
        control, [&control, valueText]
        { return control.getTitle() + " " + valueText(); },
        labelTop);
    callbacks.onKeyboardUse = [this, &control]
    { valueLabel.showForKeyboard (control); };
    callbacks.onKeyboardFocusLost = [this, &control]
    { valueLabel.keyboardFocusLost (control); };
    callbacks.onMenuClick = [this]
    { showSizeMenu(); };
}

void VaskGrunEditor::changeListenerCallback (juce::ChangeBroadcaster*)
{
    setFaceScale (processorRef.getEditorScale());
}

void VaskGrunEditor::setFaceScale (float scale)
{
    const auto bounds = FaceSize::windowBounds (scale);
    setSize (bounds.getWidth(), bounds.getHeight());
}

juce::PopupMenu VaskGrunEditor::createSizeMenu()
{
    return FaceSize::createMenu (faceScale, [editor = juce::Component::SafePointer<VaskGrunEditor> (this)] (float scale)
                                 {
        if (editor != nullptr)
            editor->setFaceScale (scale); });
}

void VaskGrunEditor::showSizeMenu()
{
    createSizeMenu().showMenuAsync (juce::PopupMenu::Options().withMousePosition());
}

void VaskGrunEditor::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
        showSizeMenu();
}

juce::AffineTransform VaskGrunEditor::onFace (const juce::AffineTransform& faceTransform) const noexcept
{
    // At 100 % the face's own transforms stand as they are, to the bit.
    return faceScale == 1.0f ? faceTransform : faceTransform.scaled (faceScale);
}

void VaskGrunEditor::repaintFace (juce::Rectangle<int> faceArea)
{
    repaint (faceArea.toFloat().transformedBy (onFace ({})).getSmallestIntegerContainer());
}

void VaskGrunEditor::paint (juce::Graphics& g)
{
    if (getLocalBounds() != FaceSize::windowBounds (faceScale))
        g.fillAll (surroundColour);

    if (backgroundImage.isValid())
    {
        auto transform = juce::AffineTransform();

        if (backgroundImage.getWidth() > 0 && backgroundImage.getHeight() > 0)
            transform = juce::AffineTransform::scale ((float) FaceSize::width / (float) backgroundImage.getWidth(),
                                                      (float) FaceSize::height / (float) backgroundImage.getHeight());

        g.drawImageTransformed (backgroundImage, onFace (transform), false);
    }

    // The face shows the lamp lit; the unlit picture covers it while off.
    if (! onOffButton.getToggleState() && lightOffImage.isValid())
        g.drawImageTransformed (lightOffImage,
                                onFace (juce::AffineTransform::scale (lampScale).translated (lampX, lampY)),
                                false);

    if (knobImage.isValid())
    {
        // Each knob sweeps 300 degrees, pointing straight up mid-range.
        const auto sustainAngle = knobAngle (sustainSlider.getValue() * 300.0 - 150.0);
        const auto toneAngle = knobAngle (toneSlider.getValue() * 300.0 / 10.0 - 150.0);
        const auto levelAngle = knobAngle ((levelSlider.getValue() + 18.0) * 300.0 / 36.0 - 150.0);

        g.drawImageTransformed (knobImage, onFace (knobTransform (sustainAngle, 12.5f, 38.0f)), false);
        g.drawImageTransformed (knobImage, onFace (knobTransform (toneAngle, 67.5f, 82.0f)), false);
        g.drawImageTransformed (knobImage, onFace (knobTransform (levelAngle, 122.5f, 38.0f)), false);
    }

    float capX = 0.0f;

    switch ((int) modeSlider.getValue())
    {
        case 0:
            capX = 74.0f;
            break;
        case 1:
            capX = 81.0f;
            break;
        case 2:
            capX = 89.0f;
            break;
        default:
            return;
    }

    if (switchTopImage.isValid())
        g.drawImageTransformed (switchTopImage,
                                onFace (juce::AffineTransform::scale (capScale).translated (capX, capY)),
                                false);
}

void VaskGrunEditor::resized()
{
    faceScale = FaceSize::fitting (getWidth(), getHeight());
    processorRef.setEditorScale (faceScale);

    // The controls keep their places in the layout; the transform scales them
    // with the face, pointer and all.
    sustainSlider.setBounds (13, 38, 46, 46);
    toneSlider.setBounds (68, 82, 46, 46);
    levelSlider.setBounds (123, 38, 46, 46);
    modeSlider.setBounds (74, 31, 32, 12);
    onOffButton.setBounds (65, 240, 50, 50);

    const auto transform = onFace ({});

    for (auto* child : std::initializer_list<juce::Component*> { &sustainSlider, &toneSlider, &levelSlider, &modeSlider, &onOffButton, &valueLabel })
        child->setTransform (transform);
}
