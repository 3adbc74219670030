#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace muvra::platform::access {

// AT-SPI roles under the AX role names that click labelling reads. Text entry, windows, web documents
// and plain text get the names the labelling rules test for ("AXTextField", "AXWindow", "AXWebArea",
// "AXStaticText", ...); the other common roles get the AX name of their nearest counterpart, and the
// rest "AX" followed by their AT-SPI name in camel case ("status bar" gives "AXStatusBar").

// Whether the AX name of a role depends on the element's states (a multi-line entry is a text area).
bool roleDependsOnStates(uint32_t role);

// Whether the role has a name of its own here; the others are named after their AT-SPI name.
bool hasAxName(uint32_t role);

// The AX name of an AT-SPI role. `states` is the element's state set as AT-SPI sends it (bit n is
// state n); `atspiName` its AT-SPI role name, used only for roles without a name of their own.
std::string axRoleName(uint32_t role, uint64_t states, std::string_view atspiName);

}  // namespace muvra::platform::access
