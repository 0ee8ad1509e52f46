/*
 * Checks a target path before any work is done, then lets the caller fill a temporary file and
 * swaps it into place only once the caller reports success.
 */
#include "AtomicWrite.h"

juce::Result checkCanWrite (const juce::File& target)
{
    if (target.isDirectory())
        return juce::Result::fail (target.getFullPathName() + " is a folder, not a file name");

    if (! target.getParentDirectory().isDirectory())
        return juce::Result::fail ("cannot write " + target.getFullPathName() + ": the folder "
                                   + target.getParentDirectory().getFullPathName() + " does not exist");

    return juce::Result::ok();
}

juce::Result writeAtomically (const juce::File& target,
                              const std::function<juce::Result (const juce::File& temporary)>& write)
{
    if (const auto check = checkCanWrite (target); check.failed())
        return check;

    // Hidden and in the same folder, so the final rename cannot cross devices.
    const juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);

    if (const auto result = write (temporary.getFile()); result.failed())
        return result;

    // The callback has returned by now, so a stream it held as a local is already closed, and the
    // swap picks up the complete contents.
    if (! temporary.overwriteTargetFileWithTemporary())
        return juce::Result::fail ("cannot move the finished file into place as " + target.getFullPathName());

    return juce::Result::ok();
}
