// vaskgrun-screenshot OUTPUT_FOLDER
//
// Writes editor-default.png (the editor at its defaults, at twice its size,
// as on a double-density screen), editor-settings.png (three settings side
// by side at their own size, where the pictures are drawn scaled down), and
// editor-150.png and editor-200.png (the defaults with the face set to 150 %
// and 200 %, on a screen of single density).

#include "PedalSetting.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <iostream>

namespace
{
    using Setting = PedalSetting;

    constexpr Setting defaults { 1.0f, 0.5f, 5.0f, 0.0f, 0.0f };

    // Both ends of every knob, the right-hand mode, and the lamp unlit.
    constexpr Setting extremes { 0.0f, 1.0f, 0.0f, 18.0f, 2.0f };

    constexpr Setting middling { 1.0f, 0.3f, 7.0f, -6.0f, 1.0f };

    juce::Image snapshot (VaskGrunProcessor& processor, juce::Component& editor, const Setting& setting, float scale)
    {
        applyPedalSetting (processor, setting);
        return editor.createComponentSnapshot (editor.getLocalBounds(), true, scale);
    }

    bool writePng (const juce::Image& image, const juce::File& file)
    {
        // A fresh file: an output stream would otherwise leave the tail of a longer old one.
        file.deleteFile();
        juce::FileOutputStream stream (file);

        if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            return false;
        }

        std::cout << "wrote " << file.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight() << ")\n";
        return true;
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: vaskgrun-screenshot OUTPUT_FOLDER\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);

    if (! folder.createDirectory())
    {
        std::cerr << "cannot create " << folder.getFullPathName() << "\n";
        return 1;
    }

    VaskGrunProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
    editor->setVisible (true);

    const auto face = snapshot (processor, *editor, defaults, 2.0f);

    const Setting row[] = { defaults, extremes, middling };
    constexpr int gap = 12;
    const auto width = editor->getWidth();
    juce::Image settings (juce::Image::ARGB, 3 * width + 2 * gap, editor->getHeight(), true);

    {
        juce::Graphics g (settings);

        for (int i = 0; i < 3; ++i)
            g.drawImageAt (snapshot (processor, *editor, row[i], 1.0f), i * (width + gap), 0);
    }

    auto written = writePng (face, folder.getChildFile ("editor-default.png"))
                   && writePng (settings, folder.getChildFile ("editor-settings.png"));

    for (const auto percentage : { 150, 200 })
    {
        if (auto* pedal = dynamic_cast<VaskGrunEditor*> (editor.get()))
            pedal->setFaceScale ((float) percentage / 100.0f);

        written = written && writePng (snapshot (processor, *editor, defaults, 1.0f), folder.getChildFile ("editor-" + juce::String (percentage) + ".png"));
    }

    processor.editorBeingDeleted (editor.get());
    editor.reset();
    return written ? 0 : 1;
}
