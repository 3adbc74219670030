/*
 * Turns an AT-SPI role number into an AX role name in up to three steps: a switch for the roles
 * whose name hangs on a state bit, then a fixed table, then a name built from the AT-SPI one. The
 * two predicates tell a caller beforehand whether the states or the AT-SPI name will matter. The
 * table is the only shared data, built on first use and not changed afterwards.
 */
#include "platform/access/AtspiRoles.hpp"

#include <atspi/atspi-constants.h>

#include <cctype>
#include <unordered_map>

namespace muvra::platform::access {
namespace {

// Needs a state number below 64, the width of the set. With states 0x80, state 7 shifts down to 1
// and gives true.
bool has(uint64_t states, AtspiStateType state) { return (states >> state) & 1; }

// The views point at string literals, which live as long as the program. A role handled by the
// switch in axRoleName gains nothing from an entry here, as the switch returns first.
const std::unordered_map<uint32_t, std::string_view>& fixedNames() {
  static const std::unordered_map<uint32_t, std::string_view> names = {
      {ATSPI_ROLE_APPLICATION, "AXApplication"},
      // Top-level windows of every kind, message dialogs (alerts) among them.
      {ATSPI_ROLE_FRAME, "AXWindow"},
      {ATSPI_ROLE_WINDOW, "AXWindow"},
      {ATSPI_ROLE_DIALOG, "AXWindow"},
      {ATSPI_ROLE_ALERT, "AXWindow"},
      {ATSPI_ROLE_FILE_CHOOSER, "AXWindow"},
      {ATSPI_ROLE_COLOR_CHOOSER, "AXWindow"},
      {ATSPI_ROLE_FONT_CHOOSER, "AXWindow"},
      {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
      {ATSPI_ROLE_PASSWORD_TEXT, "AXSecureTextField"},
      // Typing goes into a terminal as into a text area.
      {ATSPI_ROLE_TERMINAL, "AXTextArea"},
      {ATSPI_ROLE_LABEL, "AXStaticText"},
      {ATSPI_ROLE_STATIC, "AXStaticText"},
      {ATSPI_ROLE_CAPTION, "AXStaticText"},
      {ATSPI_ROLE_PARAGRAPH, "AXStaticText"},
      {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
      {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXMenuButton"},
      {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
      {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
      {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
      {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
      {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
      {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
      {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
      {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
      {ATSPI_ROLE_TEAROFF_MENU_ITEM, "AXMenuItem"},
      {ATSPI_ROLE_MENU, "AXMenu"},
      {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
      {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
      {ATSPI_ROLE_LINK, "AXLink"},
      {ATSPI_ROLE_IMAGE, "AXImage"},
      {ATSPI_ROLE_ICON, "AXImage"},
      {ATSPI_ROLE_LIST, "AXList"},
      {ATSPI_ROLE_LIST_BOX, "AXList"},
      {ATSPI_ROLE_TABLE, "AXTable"},
      {ATSPI_ROLE_TABLE_CELL, "AXCell"},
      {ATSPI_ROLE_TABLE_ROW, "AXRow"},
      {ATSPI_ROLE_TREE, "AXOutline"},
      {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
      {ATSPI_ROLE_TREE_ITEM, "AXRow"},
      {ATSPI_ROLE_SLIDER, "AXSlider"},
      {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
      {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
      {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
      {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
      {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
      {ATSPI_ROLE_LEVEL_BAR, "AXLevelIndicator"},
      {ATSPI_ROLE_HEADING, "AXHeading"},
      {ATSPI_ROLE_PANEL, "AXGroup"},
      {ATSPI_ROLE_FILLER, "AXGroup"},
      {ATSPI_ROLE_SECTION, "AXGroup"},
      {ATSPI_ROLE_GROUPING, "AXGroup"},
  };
  return names;
}

// Characters other than letters and digits are dropped and make the next kept one upper case; a
// run of them counts as one break. Later letters keep their case, and an empty name gives just
// "AX".
std::string camelCase(std::string_view atspiName) {
  std::string name = "AX";
  bool wordStart = true;
  for (char c : atspiName) {
    // The cast matters because a negative char, such as a byte of non-ASCII text, is undefined
    // behaviour for the cctype functions.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = false;
  }
  return name;
}

}  // namespace

// Keep this list in step with the switch in axRoleName: a role added only there would be reported
// as independent of its states.
bool roleDependsOnStates(uint32_t role) {
  return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_COMBO_BOX ||
         role == ATSPI_ROLE_SPIN_BUTTON;
}

bool hasAxName(uint32_t role) { return roleDependsOnStates(role) || fixedNames().contains(role); }

std::string axRoleName(uint32_t role, uint64_t states, std::string_view atspiName) {
  switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
      return has(states, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_COMBO_BOX:
      // A combo box one can type into; without an entry it is a pop-up button.
      return has(states, ATSPI_STATE_EDITABLE) ? "AXComboBox" : "AXPopUpButton";
    case ATSPI_ROLE_SPIN_BUTTON:
      return has(states, ATSPI_STATE_EDITABLE) ? "AXTextField" : "AXIncrementor";
    default:
      break;
  }
  if (auto found = fixedNames().find(role); found != fixedNames().end()) return std::string(found->second);
  // Reached just for roles where hasAxName is false, so other callers may pass an empty name.
  return camelCase(atspiName);
}

}  // namespace muvra::platform::access
