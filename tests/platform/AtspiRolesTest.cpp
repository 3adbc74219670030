/*
 * Takes each row's AT-SPI role and states through axRoleName, then hands the resulting AX name to
 * EventTracker::humanizedRole, so one table checks both steps from a toolkit's role to the words
 * in a recording.
 */
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include "capture/EventTracker.hpp"
#include "platform/access/AtspiRoles.hpp"

namespace muvra::platform::access {
namespace {

// The AT-SPI constants are bit positions, not masks, and there are more than 32 of them, hence the
// 64-bit one.
constexpr uint64_t state(AtspiStateType type) { return uint64_t{1} << type; }

TEST(AtspiRoles, NamesRolesAsTheLabellingRulesReadThem) {
  struct Case {
    AtspiRole role;
    uint64_t states;
    // Also an input: a role without a counterpart gets its AX name from it, as "status bar" gives
    // AXStatusBar.
    const char* atspiName;
    const char* axName;
    const char* words;  // what a recording shows
  };
  // States decide where one role covers several controls: an entry with the multi-line bit is a
  // text area even without the editable bit, and a combo box without the editable bit is a pop up
  // button.
  const Case cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, 0, "push button", "AXButton", "button"},
      {ATSPI_ROLE_ENTRY, state(ATSPI_STATE_EDITABLE), "entry", "AXTextField", "text field"},
      {ATSPI_ROLE_ENTRY, state(ATSPI_STATE_MULTI_LINE), "entry", "AXTextArea", "text area"},
      {ATSPI_ROLE_TEXT, state(ATSPI_STATE_MULTI_LINE) | state(ATSPI_STATE_EDITABLE), "text", "AXTextArea",
       "text area"},
      {ATSPI_ROLE_PASSWORD_TEXT, 0, "password text", "AXSecureTextField", "secure text field"},
      {ATSPI_ROLE_COMBO_BOX, state(ATSPI_STATE_EDITABLE), "combo box", "AXComboBox", "combo box"},
      {ATSPI_ROLE_COMBO_BOX, 0, "combo box", "AXPopUpButton", "pop up button"},
      {ATSPI_ROLE_SPIN_BUTTON, state(ATSPI_STATE_EDITABLE), "spin button", "AXTextField", "text field"},
      {ATSPI_ROLE_TERMINAL, 0, "terminal", "AXTextArea", "text area"},
      {ATSPI_ROLE_FRAME, 0, "frame", "AXWindow", "window"},
      {ATSPI_ROLE_DIALOG, 0, "dialog", "AXWindow", "window"},
      {ATSPI_ROLE_APPLICATION, 0, "application", "AXApplication", "application"},
      {ATSPI_ROLE_DOCUMENT_WEB, 0, "document web", "AXWebArea", "web area"},
      {ATSPI_ROLE_LABEL, 0, "label", "AXStaticText", "static text"},
      {ATSPI_ROLE_STATIC, 0, "static", "AXStaticText", "static text"},
      {ATSPI_ROLE_CHECK_MENU_ITEM, 0, "check menu item", "AXMenuItem", "menu item"},
      {ATSPI_ROLE_FILLER, 0, "filler", "AXGroup", "group"},
      // Roles without a counterpart keep their own name.
      {ATSPI_ROLE_STATUS_BAR, 0, "status bar", "AXStatusBar", "status bar"},
      {ATSPI_ROLE_DOCUMENT_SPREADSHEET, 0, "document spreadsheet", "AXDocumentSpreadsheet",
       "document spreadsheet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atspiName);
    std::string name = axRoleName(c.role, c.states, c.atspiName);
    EXPECT_EQ(name, c.axName);
    // The computed name goes in, so a wrong mapping can fail both checks. The words are the name
    // without AX, split at its capitals.
    EXPECT_EQ(EventTracker::humanizedRole(name), c.words);
  }
}

}  // namespace
}  // namespace muvra::platform::access
