/*
 * Builds the settings panel and launches it in a dialog window. The mute toggle shares the
 * holder's value, the input choice goes to the StandaloneAudioDevice, and JUCE's selector works
 * directly on that object's device manager. Change messages from the manager come back to the
 * panel, which then decides again which inputs can be chosen. The panel takes its height from the
 * selector, which settles its own.
 */
#include "StandaloneSettings.h"

#include "StandaloneAudioDevice.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace
{
    using GuitarInput = StandaloneAudioDevice::GuitarInput;

    // A minimum number of input channels no device reaches keeps the
    // selector's own channel list hidden (it shows only for devices with
    // more inputs than the minimum).
    constexpr int hiddenChannelList = 256;

    class SettingsPanel final : public juce::Component,
                                private juce::ChangeListener
    {
    public:
        SettingsPanel (juce::StandalonePluginHolder& holder, StandaloneAudioDevice& audioDeviceToUse)
            : audioDevice (audioDeviceToUse), deviceSelector (audioDevice.getDeviceManager(), hiddenChannelList, hiddenChannelList, 0, 2, false, false, true, false)
        {
            setOpaque (true);

            muteButton.setClickingTogglesState (true);
            // Toggle and holder share one Value, so a change on either side reaches the other
            // without further code here.
            muteButton.getToggleStateValue().referTo (holder.getMuteInputValue());
            muteLabel.attachToComponent (&muteButton, true);
            addAndMakeVisible (muteButton);

            guitarInput.addItem ("Input 1, in both ears", idOf (GuitarInput::first));
            guitarInput.addItem ("Input 2, in both ears", idOf (GuitarInput::second));
            guitarInput.addItem ("Inputs 1 and 2 as a stereo pair", idOf (GuitarInput::stereoPair));
            guitarInput.setSelectedId (idOf (audioDevice.getGuitarInput()), juce::dontSendNotification);
            guitarInput.onChange = [this]
            { audioDevice.setGuitarInput (inputOf (guitarInput.getSelectedId())); };
            guitarLabel.attachToComponent (&guitarInput, true);
            addAndMakeVisible (guitarInput);

            addAndMakeVisible (deviceSelector);
            audioDevice.getDeviceManager().addChangeListener (this);
            // No change message announces a device that is already open, so the items are set once
            // by hand.
            updateInputs();
        }

        ~SettingsPanel() override
        {
            audioDevice.getDeviceManager().removeChangeListener (this);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
        }

        void resized() override
        {
            // Setting the selector's bounds calls childBoundsChanged(); the flag keeps that from
            // resizing the panel again from inside its own layout.
            const juce::ScopedValueSetter<bool> scope (isResizing, true);
            auto area = getLocalBounds();
            area.removeFromTop (gap);
            placeRow (muteButton, area.removeFromTop (rowHeight));
            area.removeFromTop (gap);
            placeRow (guitarInput, area.removeFromTop (rowHeight));
            area.removeFromTop (gap);
            deviceSelector.setBounds (area);
        }

        void childBoundsChanged (juce::Component* child) override
        {
            if (! isResizing && child == &deviceSelector)
                fitToSelector();
        }

        void fitToSelector()
        {
            // Mirrors the steps in resized(): two rows and three gaps make 2 * 24 + 3 * 12 = 84. A
            // selector 300 high gives a panel 384 high, and resized() hands it 300 again. A row
            // added there must be counted here too.
            setSize (getWidth(), deviceSelector.getHeight() + 2 * rowHeight + 3 * gap);
        }

    private:
        static constexpr int rowHeight = 24;
        static constexpr int gap = rowHeight / 2;

        // ComboBox keeps id 0 for no selection, so ids start one above the enum: first is 1,
        // stereoPair is 3. inputOf() turns id 0 into first.
        static int idOf (GuitarInput input) { return (int) input + 1; }
        static GuitarInput inputOf (int id) { return id == 2 ? GuitarInput::second : id == 3 ? GuitarInput::stereoPair
                                                                                             : GuitarInput::first; }

        void placeRow (juce::Component& control, juce::Rectangle<int> row)
        {
            // The left 35% stays free for the attached label: at a width of 500 the control starts
            // at 175 and is 300 wide.
            control.setBounds (row.getX() + proportionOfWidth (0.35f), row.getY(), proportionOfWidth (0.6f), row.getHeight());
        }

        void changeListenerCallback (juce::ChangeBroadcaster*) override { updateInputs(); }

        // A device with one input has no input 2 and no pair to offer.
        void updateInputs()
        {
            auto* device = audioDevice.getDeviceManager().getCurrentAudioDevice();
            // With no device open nothing is ruled out, and both items stay enabled.
            const auto hasTwo = device == nullptr || device->getInputChannelNames().size() >= 2;
            guitarInput.setItemEnabled (idOf (GuitarInput::second), hasTwo);
            guitarInput.setItemEnabled (idOf (GuitarInput::stereoPair), hasTwo);
        }

        // Not owned, so it must outlive the panel. Declared before deviceSelector, whose
        // initialiser already uses it.
        StandaloneAudioDevice& audioDevice;
        juce::ToggleButton muteButton { "Mute audio input" };
        juce::Label muteLabel { {}, "Feedback loop:" };
        juce::ComboBox guitarInput;
        juce::Label guitarLabel { {}, "Guitar input:" };
        juce::AudioDeviceSelectorComponent deviceSelector;
        bool isResizing = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsPanel)
    };
} // namespace

void showStandaloneSettings (juce::StandalonePluginHolder& holder, StandaloneAudioDevice& audioDevice)
{
    auto panel = std::make_unique<SettingsPanel> (holder, audioDevice);
    // The width must come first: laid out at 500, the selector finds its height, which
    // fitToSelector() then uses in place of the provisional 550.
    panel->setSize (500, 550);
    panel->fitToSelector();

    juce::DialogWindow::LaunchOptions options;
    // The dialog now owns the panel and panel is null, so the colour below is read through
    // options.content.
    options.content.setOwned (panel.release());
    options.dialogTitle = "Audio/MIDI Settings";
    options.dialogBackgroundColour = options.content->getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.launchAsync();
}
