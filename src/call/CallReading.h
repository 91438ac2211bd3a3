#pragma once

#include "call/CallSample.h"

#include <memory>
#include <string>

namespace korvu::call {

// A reader of one meeting page, held by reference (std::shared_ptr) by the call context. Its
// begin, end and ticks run one at a time where its accessibility port reads (off the main
// thread on a desktop); the context applies the samples on the main executor.
class CallReading {
public:
    virtual ~CallReading() = default;

    // The meeting page read: "meet", "teams" or "zoom"; written into roster and reader lines.
    virtual std::string page() const = 0;
    // The source speaking names come from when a sample does not say.
    virtual std::string speakingSource() const = 0;
    // Called once when the context takes the reader, before its first tick.
    virtual void begin() = 0;
    // Called once when the context lets it go; the reader restores what it changed in the
    // browser.
    virtual void end() = 0;
    // Reads the page now, every 0.2 s while held.
    virtual CallSample tick() = 0;
    // While held, what begin() switched on in the browser stays on after end(); none when
    // nothing was switched.
    virtual std::shared_ptr<void> switchHold() const { return nullptr; }
    // The last tick was cut short: what it found of the page may be partial, so the next one
    // looks for it again, and what it read of the captions does not count.
    virtual void walkAgain() {}
};

} // namespace korvu::call
