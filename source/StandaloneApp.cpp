// The Standalone app: the pedal face centred in a window wide enough for the
// product's name and for the whole notices above it (JUCE's own window is as
// wide as the 180-pixel face, which cut them short), with an input meter
// beside it. The audio settings are in the Options menu and the notices'
// button, and are kept in ~/.config/Vask Grun.settings as JUCE's own
// Standalone keeps them, with the audio device StandaloneAudioDevice opened.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "InputMeter.h"
#include "StandaloneAudioDevice.h"
#include "StandaloneSettings.h"

#include <csignal>

// Declared outside the unnamed namespace, because JUCE's start-up code calls the function defined
// at the end by this name.
juce::JUCEApplicationBase* juce_CreateApplication();

namespace
{
    // A signal handler may do very little: it must not allocate, lock or touch the window. It sets
    // this flag, and StandaloneApp's timer does the quitting on the message thread.
    volatile std::sig_atomic_t quitRequested = 0;

    void requestQuit (int)
    {
        quitRequested = 1;
    }

    // The least width, not a fixed one. A face 180 wide asks for 180 + 2 * (24 + 40) = 308 and
    // gets 380; from 253 on, the face sets the width.
    constexpr int windowWidth = 380;
    constexpr int noticeHeight = 40;
    constexpr int marginAroundFace = 24;
    constexpr int meterWidth = 40;

    // The dark of a pedalboard, against which the green face stands out.
    const juce::Colour boardColour { 0xff1d2420 };

    /** A line of text across the whole window, with a button to the audio
        settings: the muted input, or an audio device that did not open.
    */
    class Notice final : public juce::Component
    {
    public:
        Notice (const juce::String& text, juce::Colour fillColour, juce::Colour lineColour, std::function<void()> showSettings)
            : fill (fillColour), line (lineColour)
        {
            setText (text);
            message.setColour (juce::Label::textColourId, juce::Colours::black);
            message.setFont (juce::Font (14.0f));
            // Keeps the letters at full width, where a label would otherwise squeeze a long text
            // to fit.
            message.setMinimumHorizontalScale (1.0f);
            message.setJustificationType (juce::Justification::centredLeft);
            settingsButton.onClick = std::move (showSettings);
            addAndMakeVisible (message);
            addAndMakeVisible (settingsButton);
            // Allowed because paint() fills the whole area; JUCE then need not draw the board
            // behind it.
            setOpaque (true);
        }

        void setText (const juce::String& text)
        {
            message.setText (text, juce::dontSendNotification);
        }

        void paint (juce::Graphics& g) override
        {
            auto area = getLocalBounds();
            g.setColour (line);
            g.fillRect (area.removeFromBottom (1));
            g.setColour (fill);
            g.fillRect (area);
        }

        void resized() override
        {
            auto area = getLocalBounds().reduced (5);
            // The button takes its 80 pixels first, and the text gets what remains.
            settingsButton.setBounds (area.removeFromRight (80).withSizeKeepingCentre (80, 24));
            message.setBounds (area);
        }

    private:
        juce::Colour fill, line;
        juce::Label message;
        juce::TextButton settingsButton { "Settings..." };
    };

    /** The window's content: a notice while no audio device or another than
        the wanted one is open, one while the input is muted, the pedal's
        editor at its own size, centred on the board, and the input meter to
        its right. The board (and with it the window) follows the editor when
        the face's menu resizes it.
    */
    class PedalBoard final : public juce::Component, private juce::Value::Listener, private juce::ComponentListener
    {
    public:
        // Both references must outlive the board. The last step, updateLayout(), gives it a size,
        // which the window adopts when it takes the board as its content.
        PedalBoard (juce::StandalonePluginHolder& holderToUse, StandaloneAudioDevice& audioDeviceToUse)
            : holder (holderToUse), audioDevice (audioDeviceToUse)
        {
            auto& processor = *holder.processor;
            // The board owns the editor either way, and a processor without its own gets JUCE's
            // generic one.
            editor.reset (processor.hasEditor() ? processor.createEditorIfNeeded()
                                                : new juce::GenericAudioProcessorEditor (processor));
            addAndMakeVisible (editor.get());
            addAndMakeVisible (meter);
            editor->addComponentListener (this);
            addChildComponent (deviceNotice);
            addChildComponent (mutedInputNotice);
            // Captures this, so the destructor has to clear it: on a reset the audio device lives
            // on while the board is replaced.
            audioDevice.onProblemChanged = [this]
            { updateLayout(); };

            // Without a possible feedback loop the value stays unconnected, and no muted notice is
            // shown.
            if (holder.getProcessorHasPotentialFeedbackLoop())
            {
                inputMuted.referTo (holder.getMuteInputValue());
                inputMuted.addListener (this);
            }

            updateLayout();
        }

        ~PedalBoard() override
        {
            audioDevice.onProblemChanged = nullptr;
            editor->removeComponentListener (this);
            // The processor has to forget its editor before the editor is deleted, so the board
            // must go before the processor does.
            holder.processor->editorBeingDeleted (editor.get());
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (boardColour);
        }

        void resized() override
        {
            auto area = getLocalBounds();

            // Visible notices stack from the top, the device's first; a hidden one takes no room.
            for (auto* notice : { &deviceNotice, &mutedInputNotice })
                if (notice->isVisible())
                    notice->setBounds (area.removeFromTop (noticeHeight));

            editor->setTopLeftPosition (area.getCentreX() - editor->getWidth() / 2,
                                        area.getCentreY() - editor->getHeight() / 2);

            // Centres the meter between the face and the window's right edge. In a window 380
            // wide, a face of 180 spans 100 to 280, the strip's centre is 330 and the meter spans
            // 310 to 350.
            const auto besideFace = area.withLeft (editor->getRight());
            meter.setBounds (besideFace.getCentreX() - meterWidth / 2, editor->getY(), meterWidth, editor->getHeight());
        }

        /** The window was minimised or shown again. */
        void minimisationChanged() { meter.updateRunning(); }

    private:
        void valueChanged (juce::Value&) override { updateLayout(); }

        void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
        {
            // Moves are ignored, as resized() itself moves the editor. The flag stops a resize
            // that happens during a layout from starting another.
            if (wasResized && ! updatingLayout)
                updateLayout();
        }

        // Visibility is settled first, since the height depends on it: two notices add 80 pixels,
        // one adds 40.
        void updateLayout()
        {
            const juce::ScopedValueSetter<bool> updating (updatingLayout, true);
            deviceNotice.setText (audioDevice.getProblem());
            deviceNotice.setVisible (audioDevice.getProblem().isNotEmpty());
            mutedInputNotice.setVisible (holder.getProcessorHasPotentialFeedbackLoop() && (bool) inputMuted.getValue());
            meter.setMuted (mutedInputNotice.isVisible());
            const auto noticesHeight = noticeHeight * ((deviceNotice.isVisible() ? 1 : 0) + (mutedInputNotice.isVisible() ? 1 : 0));
            // Room for the meter beside a larger face too.
            setSize (juce::jmax (windowWidth, editor->getWidth() + 2 * (marginAroundFace + meterWidth)),
                     editor->getHeight() + 2 * marginAroundFace + noticesHeight);
            // setSize() calls resized() only if the size changed. When one notice replaces the
            // other the size stays the same, yet the new one still needs its bounds.
            resized();
        }

        void showSettings() { showStandaloneSettings (holder, audioDevice); }

        juce::StandalonePluginHolder& holder;
        StandaloneAudioDevice& audioDevice;
        Notice deviceNotice { {}, juce::Colour (0xffffd0c8), juce::Colour (0xffa03828), [this]
                              { showSettings(); } };
        // Muted at the first start, so that speakers near the guitar do not howl.
        Notice mutedInputNotice { "The guitar is muted against feedback. On headphones? Unmute it in the settings.",
                                  juce::Colours::lightgoldenrodyellow,
                                  juce::Colours::darkgoldenrod,
                                  [this]
                                  { showSettings(); } };
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        // Its initialiser reads audioDevice, so that reference must stay declared above it.
        InputMeter meter { audioDevice.getInputPeaks() };
        juce::Value inputMuted;
        bool updatingLayout = false;
    };

    // Builds the holder, the audio device and the board in that order, and takes them down in
    // reverse, because each refers to those before it.
    class StandaloneWindow final : public juce::DocumentWindow
    {
    public:
        explicit StandaloneWindow (juce::PropertySet* settings)
            : juce::DocumentWindow (JucePlugin_Name, boardColour, minimiseButton | closeButton)
        {
            setTitleBarButtonsRequired (minimiseButton | closeButton, false);
            // Called on Component directly: a JUCE window expects its children inside the content
            // component, but this button sits in the title bar.
            Component::addAndMakeVisible (optionsButton);
            optionsButton.setTriggeredOnMouseDown (true);
            optionsButton.onClick = [this]
            { showOptions(); };

            // The holder opens no device: audioDevice opens one, and says what
            // did not open.
            auto savedSetup = settings != nullptr ? StandaloneAudioDevice::takeSavedSetup (*settings) : nullptr;
            // The saved setup had to be taken out first, since the holder reads the settings as it
            // is built. The false leaves their ownership with the application's properties.
            holder = std::make_unique<juce::StandalonePluginHolder> (settings, false);
            audioDevice = std::make_unique<StandaloneAudioDevice> (*holder, std::move (savedSetup));
            // The window owns the board, and the true makes it take the board's size, which the
            // centring below relies on.
            setContentOwned (new PedalBoard (*holder, *audioDevice), true);
            setResizable (false, false);

            const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
            auto bounds = getLocalBounds().withCentre (area.getCentre());

            // Half a position is of no use, so both keys must be there; otherwise the window stays
            // centred.
            if (settings != nullptr && settings->containsKey ("windowX") && settings->containsKey ("windowY"))
                bounds.setPosition (settings->getIntValue ("windowX"), settings->getIntValue ("windowY"));

            // A position saved on a screen that is gone is moved back into the primary one.
            setBounds (bounds.constrainedWithin (area));
        }

        // The order matters. The position is written first, because the audio device's destructor
        // takes the settings away from the holder. Playing stops before the editor goes, and the
        // audio device goes before the holder whose device manager it uses.
        ~StandaloneWindow() override
        {
            if (auto* settings = holder->settings.get())
            {
                settings->setValue ("windowX", getX());
                settings->setValue ("windowY", getY());
            }

            holder->stopPlaying();
            clearContentComponent();
            audioDevice = nullptr;
            holder = nullptr;
        }

        void closeButtonPressed() override
        {
            // Only the pedal's state is saved here; the position and audio settings follow when
            // shutdown() destroys the window.
            holder->savePluginState();
            juce::JUCEApplicationBase::quit();
        }

        void resized() override
        {
            juce::DocumentWindow::resized();
            optionsButton.setBounds (8, 6, 60, getTitleBarHeight() - 8);
        }

        void minimisationStateChanged (bool) override
        {
            // The cast gives null while there is no board, as during a reset, and the change is
            // then ignored.
            if (auto* board = dynamic_cast<PedalBoard*> (getContentComponent()))
                board->minimisationChanged();
        }

        // The window grows with a larger face: it moves to stay on its screen.
        void childBoundsChanged (juce::Component* child) override
        {
            // The base class goes first: it fits the window to its content, and the check below
            // needs those new bounds.
            juce::DocumentWindow::childBoundsChanged (child);

            if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (getBounds()))
                if (! display->userArea.contains (getBounds()))
                    setBounds (getBounds().constrainedWithin (display->userArea));
        }

        juce::StandalonePluginHolder& getHolder() { return *holder; }

    private:
        void showOptions()
        {
            juce::PopupMenu menu;
            menu.addItem ("Audio/MIDI Settings...", [this]
                          { showStandaloneSettings (*holder, *audioDevice); });
            menu.addSeparator();
            menu.addItem ("Save current state...", [this]
                          { holder->askUserToSaveState(); });
            menu.addItem ("Load a saved state...", [this]
                          { holder->askUserToLoadState(); });
            menu.addSeparator();
            menu.addItem ("Reset to default state", [this]
                          { resetToDefaultState(); });
            // Returns at once; the chosen item runs later from the message loop.
            menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&optionsButton));
        }

        // The board goes before deletePlugin(), since its destructor still calls the processor.
        // The audio device stays open throughout; only the processor is taken from it and a new
        // one put in its place.
        void resetToDefaultState()
        {
            holder->stopPlaying();
            clearContentComponent();
            holder->deletePlugin();

            // Drops the stored state as well, so that the old one is not there to be restored.
            if (auto* settings = holder->settings.get())
                settings->removeValue ("filterState");

            holder->createPlugin();
            setContentOwned (new PedalBoard (*holder, *audioDevice), true);
            holder->startPlaying();
        }

        juce::TextButton optionsButton { "Options" };
        std::unique_ptr<juce::StandalonePluginHolder> holder;
        std::unique_ptr<StandaloneAudioDevice> audioDevice;
    };

    class StandaloneApp final : public juce::JUCEApplication, private juce::Timer
    {
    public:
        StandaloneApp()
        {
            juce::PropertiesFile::Options options;
            options.applicationName = JucePlugin_Name;
            options.filenameSuffix = ".settings";
            options.osxLibrarySubFolder = "Application Support";
#if JUCE_LINUX || JUCE_BSD
            options.folderName = "~/.config";
#endif
            properties.setStorageParameters (options);
        }

        const juce::String getApplicationName() override { return JucePlugin_Name; }
        const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
        bool moreThanOneInstanceAllowed() override { return true; }
        void anotherInstanceStarted (const juce::String&) override {}

        void initialise (const juce::String&) override
        {
            // The settings belong to properties, which is declared before the window and therefore
            // outlives it.
            window = std::make_unique<StandaloneWindow> (properties.getUserSettings());
            window->setVisible (true);

            // Stopped from outside (a terminal's Ctrl+C, logging out), it
            // quits as if its window were closed, keeping its settings.
            std::signal (SIGINT, requestQuit);
            std::signal (SIGTERM, requestQuit);
            // A signal is noticed within about 200 ms.
            startTimer (200);
        }

        void shutdown() override
        {
            stopTimer();
            // Destroyed before the file is saved, because the window's destructor still writes its
            // position and the audio settings.
            window = nullptr;
            properties.saveIfNeeded();
        }

        // Open dialogs need the message loop to finish closing. So if any were cancelled, the
        // request is repeated after 100 ms, until none is left and the app can quit.
        void systemRequestedQuit() override
        {
            if (window != nullptr)
                window->getHolder().savePluginState();

            if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
            {
                juce::Timer::callAfterDelay (100, []
                                             {
                    // Looked up again instead of captured, as the app may be gone when the delay
                    // ends.
                    if (auto* app = juce::JUCEApplicationBase::getInstance())
                        app->systemRequestedQuit(); });
            }
            else
            {
                quit();
            }
        }

    private:
        void timerCallback() override
        {
            if (quitRequested != 0)
            {
                // quitRequested stays set, so without this each tick would ask to quit again.
                stopTimer();
                systemRequestedQuit();
            }
        }

        juce::ApplicationProperties properties;
        std::unique_ptr<StandaloneWindow> window;
    };
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new StandaloneApp();
}
