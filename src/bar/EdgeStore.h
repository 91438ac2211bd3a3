#pragma once

#include "bar/CompanionState.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvu::bar {

// Where the docked edge is remembered under "barEdge": the user's defaults, or a store in
// memory for the self-test, so that a test run never touches the user's edge.
class EdgeStore {
public:
    static constexpr std::string_view key = "barEdge";
    virtual ~EdgeStore() = default;
    virtual std::optional<std::string> read() const = 0;
    virtual void write(std::string_view value) = 0;

    // The process's store: the standard user defaults unless swapped.
    static EdgeStore& current();
    // The remembered edge; right when missing or not one of the four.
    static CompanionEdge rememberedEdge();
    // Swaps in a store in memory; the callback puts the previous store back and forgets
    // everything written meanwhile.
    static std::function<void()> useTemporaryEdgeStore();
};

} // namespace korvu::bar
