// Click labelling: how an event tracker turns a click into a role and a label through accessibility,
// marks clicks that may have gone into text entry, and cleans the texts it records.

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>

#include "base/Output.hpp"
#include "base/Utf8.hpp"
#include "capture/EventTracker.hpp"
#include "platform/Graphemes.hpp"

namespace muvra {

using platform::AxElement;
using platform::AxValue;
using platform::Point;
using platform::RunningApplication;
namespace ax = platform::ax;

namespace {

// Compared with the raw role, "AX" included, and never with the humanized one. An element with one
// of these roles may be labelled by its title or description but not by its value.
constexpr std::array<std::string_view, 4> textRoles = {"AXTextField", "AXTextArea", "AXSecureTextField",
                                                       "AXComboBox"};
// The label search neither starts at these nor climbs into them: their title would name a whole
// window, application or page instead of the thing clicked.
constexpr std::array<std::string_view, 3> stopRoles = {"AXWindow", "AXApplication", "AXWebArea"};
// The desktop application itself, and the bare Electron runtime.
constexpr std::array<std::string_view, 2> neverSwitched = {"muvra.app", "com.github.Electron"};
// Matched as prefixes, so an identifier with a suffix, such as "com.google.Chrome.canary", counts
// too.
constexpr std::array<std::string_view, 7> chromiumPrefixes = {
    "com.google.Chrome",          "org.chromium.Chromium",   "com.microsoft.edgemac", "com.brave.Browser",
    "company.thebrowser.Browser", "com.operasoftware.Opera", "com.vivaldi.Vivaldi"};
constexpr std::string_view electronFramework = "Contents/Frameworks/Electron Framework.framework";

// Editable-region searches look at no more elements than this, for no longer than this.
constexpr int regionBudget = 40;
constexpr double regionTime = 0.1;
// Ancestor walks climb at most this many levels.
constexpr int ancestorLevels = 3;

template <size_t N>
bool isIn(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool isTextRole(std::string_view role) { return isIn(textRoles, role); }

// Values of the wrong kind count as nothing where they are read.
std::optional<std::string> asText(const AxValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// Null stands both for a missing value and for one of another kind, so callers test the result
// before they use it.
AxElement asElement(const AxValue& value) {
  if (auto* element = std::get_if<AxElement>(&value)) return *element;
  return nullptr;
}

std::vector<AxElement> asElements(const AxValue& value) {
  if (auto* list = std::get_if<std::vector<AxElement>>(&value)) return *list;
  return {};
}

// Unlike the readers above, this accepts a value of whatever kind; only the monostate that
// attribute() returns for "no value" fails.
bool hasValue(const AxValue& value) { return !std::holds_alternative<std::monostate>(value); }

// The code point at the start of valid UTF-8 and its length.
char32_t decode(std::string_view text, size_t& length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. For C2 A0 the lead gives 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
  char32_t value = lead & (0x3F >> (length - 1));
  for (size_t i = 1; i < length && i < text.size(); ++i) value = (value << 6) | (byte(i) & 0x3F);
  return value;
}

// Unicode white space: the separators of words.
bool isWhiteSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Spaces and tabs: what is trimmed from the ends.
bool isSpaceOrTab(char32_t c) {
  return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty()) {
    size_t length = 0;
    if (!isSpaceOrTab(decode(text, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a whole code point
    // is tested and removed, never part of one.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t length = 0;
    if (!isSpaceOrTab(decode(text.substr(start), length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::string EventTracker::normalized(std::string_view raw, size_t limit) {
  // decode() relies on valid UTF-8, so the text is repaired before it is walked.
  std::string text = makeValidUtf8(raw);
  std::string joined;
  joined.reserve(text.size());
  bool separated = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t length = 0;
    char32_t c = decode(rest, length);
    if (isWhiteSpace(c)) {
      // A run of white space is only remembered here and written as one space when the next word
      // arrives. Leading and trailing runs therefore leave nothing: "  a \n b " becomes "a b".
      separated = !joined.empty();
    } else {
      if (separated) joined.push_back(' ');
      separated = false;
      joined.append(rest.substr(0, length));
    }
    rest.remove_prefix(length);
  }
  // The cut can fall right after a joining space, which the trim then removes: "a b" with a limit
  // of 2 is cut to "a " and returned as "a".
  std::string_view kept(joined.data(), platform::graphemePrefixLength(joined, limit));
  return std::string(trimSpacesAndTabs(kept));
}

// Drops the "AX" prefix, lowercases ASCII capitals and puts a space before a capital that follows
// or precedes a small letter. A run of capitals thus stays one word: "AXStaticText" gives "static
// text", "AXURLField" gives "url field".
std::string EventTracker::humanizedRole(std::string_view role) {
  if (role.starts_with("AX")) role.remove_prefix(2);
  std::string words;
  for (size_t i = 0; i < role.size(); ++i) {
    char c = role[i];
    if (i > 0 && isAsciiUpper(c)) {
      bool afterLower = isAsciiLower(role[i - 1]);
      bool beforeLower = i + 1 < role.size() && isAsciiLower(role[i + 1]);
      if (afterLower || beforeLower) words.push_back(' ');
    }
    words.push_back(isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return words;
}

bool EventTracker::needsManualAccessibility(const RunningApplication& app) {
  std::string id = app.bundleIdentifier.value_or("");
  if (isIn(neverSwitched, id)) return false;
  for (std::string_view prefix : chromiumPrefixes) {
    if (id.starts_with(prefix)) return true;
  }
  if (!app.bundlePath) return false;
  std::error_code error;
  // With the error code a path that cannot be examined counts as "not Electron" instead of
  // throwing.
  return std::filesystem::exists(std::filesystem::path(*app.bundlePath) / electronFramework, error);
}

// Keeps two outcomes apart: an element without the value gives monostate, while other failures
// throw NoAnswer. Callers can then treat silence as possible text entry rather than as proof that
// there is none.
AxValue EventTracker::attribute(const AxElement& element, std::string_view name) {
  auto result = accessibility_->attribute(element, name);
  if (result.code == ax::success) return std::move(result.value);
  if (ax::meansNoValue(result.code)) return std::monostate{};
  throw NoAnswer();
}

// Asks only whether the attribute is listed, not whether it holds anything; labelElement reads the
// value separately.
bool EventTracker::hasEditableAncestor(const AxElement& element) {
  auto names = accessibility_->attributeNames(element);
  if (names.code != ax::success) throw NoAnswer();
  return std::find(names.value.begin(), names.value.end(), "AXEditableAncestor") != names.value.end();
}

bool EventTracker::isSettable(const AxElement& element, std::string_view name) {
  auto settable = accessibility_->isSettable(element, name);
  if (settable.code != ax::success) throw NoAnswer();
  return settable.value;
}

// Depth-first search below the element for a text role or a settable value. An element that does
// not list the attribute is answered at once, without a search. The budget counts the children
// looked at over the whole walk, so a 41st child ends it with true.
bool EventTracker::isEditableRegion(const AxElement& element) {
  if (!hasEditableAncestor(element)) return false;
  double deadline = clock_() + regionTime;
  std::vector<AxElement> stack{element};
  int examined = 0;
  // A subtree too large to search in time is taken as possibly editable.
  while (!stack.empty()) {
    AxElement current = std::move(stack.back());
    stack.pop_back();
    if (clock_() > deadline) return true;
    for (const AxElement& child : asElements(attribute(current, "AXChildren"))) {
      if (!child) continue;
      if (examined >= regionBudget || clock_() > deadline) return true;
      ++examined;
      if (auto role = asText(attribute(child, "AXRole")); role && isTextRole(*role)) return true;
      if (hasEditableAncestor(child) && isSettable(child, "AXValue")) return true;
      stack.push_back(child);
    }
  }
  return false;
}

// Tries the title, then the description, then the value of static text. `guarded` is set to true
// when a title is withheld but never cleared, so the caller passes it in as false.
std::string EventTracker::elementLabel(const AxElement& element, std::string_view role, bool& guarded) {
  std::string title = normalized(asText(attribute(element, "AXTitle")).value_or(""), labelLimit);
  if (!title.empty()) {
    if (isTextRole(role)) return title;
    // A title over editable content (a document, a message being written) may show what was typed.
    if (isEditableRegion(element)) {
      guarded = true;
      return "";
    }
    return title;
  }
  std::string description = normalized(asText(attribute(element, "AXDescription")).value_or(""), labelLimit);
  if (!description.empty()) return description;
  // The value of anything else, such as the text typed into a field, is never a label.
  if (role == "AXStaticText")
    return normalized(asText(attribute(element, "AXValue")).value_or(""), labelLimit);
  return "";
}

void EventTracker::exposeTree(const RunningApplication& app) {
  int32_t pid = app.pid;
  // The process is marked before anything is tried, so a refusal or failure below is not repeated
  // at each later click.
  if (!consideredApps_.insert(pid).second) return;
  if (ownProcesses_.contains(pid) || !needsManualAccessibility(app)) return;
  AxElement element = accessibility_->application(pid);
  try {
    auto current = attribute(element, "AXManualAccessibility");
    // Exposed already, by someone else: not ours to switch back.
    if (auto* on = std::get_if<bool>(&current); on && *on) return;
  } catch (const NoAnswer&) {
  }
  // Also reached when the read above got no answer: that alone does not rule out the switch.
  int32_t code = accessibility_->setAttribute(element, "AXManualAccessibility", true);
  if (code != ax::success) {
    log("could not ask " + app.bundleIdentifier.value_or("an app") +
        " for its accessibility tree: " + std::to_string(code));
    return;
  }
  // Recorded only after success, so switchAppsBack touches nothing else. The time lets labelClick
  // recognize a tree that may still be growing.
  switchedApps_[pid] = {app, clock_()};
}

void EventTracker::switchAppsBack() {
  for (const auto& [pid, entry] : switchedApps_) {
    if (workspace_->isTerminated(pid)) continue;
    int32_t code =
        accessibility_->setAttribute(accessibility_->application(pid), "AXManualAccessibility", false);
    if (code != ax::success) {
      log("could not switch " + entry.first.bundleIdentifier.value_or("an app") +
          " back: " + std::to_string(code));
    }
  }
  switchedApps_.clear();
}

// Replaces the placeholder at `index` with the labelled click. The lock is held only to check and
// to store, never during the accessibility calls, which may be slow.
void EventTracker::labelClick(Point quartz, size_t index, double hostTime, int64_t t) {
  {
    std::lock_guard lock(lock_);
    if (finished_) return;
  }
  // Too late: the placeholder stays.
  if (clock_() - hostTime > labelDeadline) return;

  Label result;
  auto hit = accessibility_->elementAt(quartz);
  if (hit.code == ax::success && hit.value) {
    int32_t pid = 0;
    if (auto owner = accessibility_->processId(hit.value); owner.code == ax::success) pid = owner.value;
    // A browser clicked for the first time exposes its tree for the next clicks.
    if (pid > 0) {
      if (auto app = workspace_->application(pid)) exposeTree(*app);
    }
    result = labelElement(hit.value);
    if (result.label.empty()) {
      // A tree switched on moments ago may not be complete yet.
      auto switched = switchedApps_.find(pid);
      if (switched != switchedApps_.end() && clock_() - switched->second.second < recentSwitch)
        result.guarded = true;
    }
  }

  std::lock_guard lock(lock_);
  // The tracker may have finished while the lock was free, so both the state and the index are
  // checked again before the write.
  if (!finished_ && index < events_.size()) {
    events_[index] = Event::click(t, std::move(result.role), std::move(result.label), result.guarded);
  }
}

// Settles first whether text entry is involved, and only then looks for a label. Reading the label
// first could record what was typed.
EventTracker::Label EventTracker::labelElement(const AxElement& element) {
  std::string rawRole;
  try {
    auto role = asText(attribute(element, "AXRole"));
    if (!role) return {};
    rawRole = *role;
  } catch (const NoAnswer&) {
    return {};
  }
  std::string role = humanizedRole(rawRole);
  bool isText = isTextRole(rawRole);

  try {
    if (isText) {
      bool unused = false;
      std::string label = elementLabel(element, rawRole, unused);
      // A text field without a title or description is guarded, as nothing shows what it is for.
      bool guarded = label.empty();
      return {role, std::move(label), guarded};
    }

    // Text entry at or above the element: nothing of it is recorded.
    if (hasValue(attribute(element, "AXEditableAncestor"))) return {role, "", true};
    if (hasEditableAncestor(element) && isSettable(element, "AXValue")) return {role, "", true};
    AxElement ancestor = element;
    for (int level = 0; level < ancestorLevels; ++level) {
      ancestor = asElement(attribute(ancestor, "AXParent"));
      if (!ancestor) break;
      if (auto ancestorRole = asText(attribute(ancestor, "AXRole"));
          ancestorRole && isTextRole(*ancestorRole)) {
        return {role, "", true};
      }
    }

    if (!isIn(stopRoles, rawRole)) {
      AxElement current = element;
      std::string currentRole = rawRole;
      // Tries the element itself and up to three parents. The role stays that of the clicked
      // element: an unlabelled image inside a button titled "Save" gives the image's role with the
      // label "Save".
      for (int tries = 0; tries <= ancestorLevels; ++tries) {
        bool guarded = false;
        std::string label = elementLabel(current, currentRole, guarded);
        if (guarded) return {role, "", true};
        if (!label.empty()) return {role, std::move(label), false};
        if (tries == ancestorLevels) break;
        AxElement parent = asElement(attribute(current, "AXParent"));
        if (!parent) break;
        auto parentRole = asText(attribute(parent, "AXRole"));
        if (!parentRole || isIn(stopRoles, *parentRole)) break;
        current = std::move(parent);
        currentRole = std::move(*parentRole);
      }
    }
    // Reached without a label, also for the stop roles, whose content may still be editable.
    return {role, "", isEditableRegion(element)};
  } catch (const NoAnswer&) {
    // The element stopped answering midway: the role is kept, the label dropped, and the click
    // guarded because text entry could not be ruled out.
    return {role, "", isText || !role.empty()};
  }
}

}  // namespace muvra
