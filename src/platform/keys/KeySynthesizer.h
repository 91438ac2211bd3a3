#pragma once

namespace korvu::platform {

// Synthetic key events into whatever window has the keyboard focus.
class KeySynthesizer {
public:
    virtual ~KeySynthesizer() = default;
    // Posts the system's paste chord (key down, then key up, with its modifier); false when
    // the events cannot be made, and then nothing was posted.
    virtual bool postPasteChord() = 0;
};

// For tests: counts the chords, or refuses to make them.
class FakeKeySynthesizer final : public KeySynthesizer {
public:
    bool canMakeEvents = true;
    int chords = 0;
    bool postPasteChord() override {
        if (!canMakeEvents)
            return false;
        ++chords;
        return true;
    }
};

// A machine without a display: no key events can be made.
class HeadlessKeySynthesizer final : public KeySynthesizer {
public:
    bool postPasteChord() override { return false; }
};

} // namespace korvu::platform
