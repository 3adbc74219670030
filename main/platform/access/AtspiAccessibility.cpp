/*
 * Answers accessibility queries about elements that come in three kinds: objects read over the
 * AT-SPI bus, windows of the Workspace list, and processes. A hit test takes the Workspace window
 * under the point, looks for its process among the accessible applications and goes down from the
 * matching top-level object; where there is no such application or object, the window itself is
 * the answer. Later queries pick their path by the element's dynamic type: AT-SPI objects go
 * through a Reader made for the one call, the others are answered from the Workspace. Each result
 * pairs a code with a value, and the value counts only with ax::success.
 */
#include "platform/access/AtspiAccessibility.hpp"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/access/AtspiBus.hpp"
#include "platform/access/AtspiRoles.hpp"

namespace muvra::platform {

// A service that cannot read the tree: every element call finds nothing.

void AccessibilityService::setMessagingTimeout(double) {}

AxElement AccessibilityService::application(int32_t) { return nullptr; }

// The code keeps this apart from an empty spot: a hit test that finds nothing at the point answers
// ax::success with a null element.
AxResult<AxElement> AccessibilityService::elementAt(Point) { return {ax::cannotComplete, nullptr}; }

AxResult<int32_t> AccessibilityService::processId(const AxElement&) { return {ax::cannotComplete, 0}; }

AxResult<AxValue> AccessibilityService::attribute(const AxElement&, std::string_view) {
  return {ax::cannotComplete, {}};
}

AxResult<std::vector<std::string>> AccessibilityService::attributeNames(const AxElement&) {
  return {ax::cannotComplete, {}};
}

AxResult<bool> AccessibilityService::isSettable(const AxElement&, std::string_view) {
  return {ax::cannotComplete, false};
}

int32_t AccessibilityService::setAttribute(const AxElement&, std::string_view, bool) {
  return ax::cannotComplete;
}

// The function-local static is built once even when threads race to the first call. The
// AtspiAccessibility itself is made later, by the first get() that finds no instance set.
ServiceSlot<AccessibilityService>& AccessibilityService::slot() {
  static ServiceSlot<AccessibilityService> slot([] { return std::make_shared<AtspiAccessibility>(); });
  return slot;
}

namespace {

using access::AtspiBus;
using access::BusReply;
using access::Variant;

constexpr const char* accessibleInterface = ATSPI_DBUS_INTERFACE_ACCESSIBLE;
constexpr const char* componentInterface = ATSPI_DBUS_INTERFACE_COMPONENT;
constexpr const char* textInterface = ATSPI_DBUS_INTERFACE_TEXT;
constexpr const char* valueInterface = ATSPI_DBUS_INTERFACE_VALUE;
// A string_view, so that comparing it with a C string compares the characters and not the
// addresses.
constexpr std::string_view nullPath = ATSPI_DBUS_PATH_NULL;

// Hit tests go down one level per call; no real tree is deeper.
constexpr int maxDepth = 64;

// A control, a window or an application as its application's AT-SPI object.
struct AtspiObject final : AccessibleElement {
  AtspiObject(std::string busName, std::string objectPath)
      : bus(std::move(busName)), path(std::move(objectPath)) {}
  // Identity is bus name plus path; the cached role takes no part. Handles made from separate
  // replies therefore compare equal when they mean the same object, which the descent in
  // Reader::elementAt() needs to notice an object that returns itself.
  bool operator==(const AtspiObject& other) const { return bus == other.bus && path == other.path; }

  std::string bus;
  // Names an object only together with `bus`: two applications may use the same path.
  std::string path;
  // The AX role, read once: a control keeps its role.
  mutable std::mutex lock;
  // Guarded by `lock`, and mutable because elements are shared as const. Empty until
  // Reader::role() has succeeded once; a failed read is not stored, so the next call asks again.
  mutable std::optional<std::string> role;
};

// A window of the window list.
struct WindowElement final : AccessibleElement {
  WindowElement(uint32_t windowNumber, int32_t ownerPid) : number(windowNumber), pid(ownerPid) {}
  // Looked up anew for title, position and size, so those are current, and a window that has
  // closed gives ax::invalidElement.
  uint32_t number;
  // 0 when the window list does not know the owner; the window then has no AXParent, and
  // processId() answers ax::illegalArgument.
  int32_t pid;
};

// A process as an element. It is made from the number alone, without a check that the process
// runs; that shows only when AXTitle or AXFocusedWindow is read.
struct ApplicationElement final : AccessibleElement {
  explicit ApplicationElement(int32_t processId) : pid(processId) {}
  int32_t pid;
};

// The roles whose value is their typed content. Reader::value() has already answered for
// AXSecureTextField before it asks here.
bool isTextRole(std::string_view role) {
  return role == "AXTextField" || role == "AXTextArea" || role == "AXSecureTextField" || role == "AXComboBox";
}

// The left and top edges belong to the rectangle, the right and bottom ones do not, so a point on
// the border of two adjoining rectangles lies in one of them. With x = 0 and width = 100, 99.5 is
// inside and 100 is not; an empty rectangle contains nothing.
bool contains(const Rect& r, Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// Sum of the differences in position and size, 0 for equal rectangles. A frame at (100, 130) of
// 800 × 570 against a listed one at (100, 100) of 800 × 600 gives 0 + 30 + 0 + 30 = 60.
double distance(const Rect& a, const Rect& b) {
  return std::abs(a.x - b.x) + std::abs(a.y - b.y) + std::abs(a.width - b.width) +
         std::abs(a.height - b.height);
}

// An object reference, (so); nothing for AT-SPI's null object.
std::shared_ptr<const AtspiObject> objectOf(GVariant* reference) {
  // The & in the format borrows both strings from `reference`; AtspiObject copies them, so the
  // caller may release the variant right after the call.
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(reference, "(&s&o)", &name, &path);
  if (!name || !*name || nullPath == path) return nullptr;
  return std::make_shared<AtspiObject>(name, path);
}

AxResult<AxValue> failed(int32_t code) { return {code, {}}; }
// For an element that could be read but has nothing to give under the name, as opposed to a read
// that failed.
AxResult<AxValue> noValue() { return {ax::noValue, {}}; }

// The AT-SPI side of the service: reads objects over the accessibility bus.
class Reader {
 public:
  // Keeps references only, so a Reader must not outlive the call it is made for. The caller's
  // shared_ptr holds the workspace alive meanwhile.
  Reader(AtspiBus& bus, Workspace& workspace) : bus_(bus), workspace_(workspace) {}

  AxResult<uint32_t> rawRole(const AtspiObject& object) {
    auto reply = bus_.call(object.bus, object.path, accessibleInterface, "GetRole", nullptr, "(u)");
    if (!reply.ok()) return {reply.code, 0};
    guint32 role = 0;
    g_variant_get(reply.body.get(), "(u)", &role);
    return {ax::success, role};
  }

  // Joins the 32-bit words of the state set, lowest first, so that state n is bit n of the result.
  // State 33 is bit 1 of the second word and lands on bit 32 + 1. A missing word leaves its states
  // unset.
  AxResult<uint64_t> states(const AtspiObject& object) {
    auto reply = bus_.call(object.bus, object.path, accessibleInterface, "GetState", nullptr, "(au)");
    if (!reply.ok()) return {reply.code, 0};
    GVariantIter* words = nullptr;
    g_variant_get(reply.body.get(), "(au)", &words);
    uint64_t set = 0;
    guint32 word = 0;
    // Words after the second are dropped: a shift by 64 would be undefined. The widening before
    // the shift is needed for the same reason, as a 32-bit value cannot be shifted by 32.
    for (int index = 0; index < 2 && g_variant_iter_next(words, "u", &word); ++index) {
      set |= uint64_t{word} << (32 * index);
    }
    g_variant_iter_free(words);
    return {ax::success, set};
  }

  // Takes the cached name or asks for the role number, then for the states only if the name
  // depends on them, and for the role's own name only if the number has no AX name. The first read
  // thus costs one to three bus calls, later ones none.
  AxResult<std::string> role(const AtspiObject& object) {
    {
      // Held only to look at the cache, not during the bus calls below, so a slow application does
      // not block other threads at this lock.
      std::lock_guard lock(object.lock);
      if (object.role) return {ax::success, *object.role};
    }
    auto raw = rawRole(object);
    if (raw.code != ax::success) return {raw.code, {}};
    uint64_t set = 0;
    if (access::roleDependsOnStates(raw.value)) {
      auto read = states(object);
      if (read.code != ax::success) return {read.code, {}};
      set = read.value;
    }
    std::string atspiName;
    if (!access::hasAxName(raw.value)) {
      auto reply = bus_.call(object.bus, object.path, accessibleInterface, "GetRoleName", nullptr, "(s)");
      if (!reply.ok()) return {reply.code, {}};
      const gchar* text = nullptr;
      g_variant_get(reply.body.get(), "(&s)", &text);
      atspiName = text;
    }
    std::string name = access::axRoleName(raw.value, set, atspiName);
    // Two threads may both get here after missing the cache; the later one overwrites the entry,
    // and each returns the name it worked out itself.
    std::lock_guard lock(object.lock);
    object.role = name;
    return {ax::success, name};
  }

  AxResult<AxValue> text(const AtspiObject& object, const char* property) {
    auto reply = bus_.property(object.bus, object.path, accessibleInterface, property);
    if (!reply.ok()) return failed(reply.code);
    // g_variant_get_string() may be used only on string types, so a property of another type
    // counts as no value. An empty string is still a success.
    if (!g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE_STRING)) return noValue();
    return {ax::success, std::string(g_variant_get_string(reply.body.get(), nullptr))};
  }

  // The range 0 to -1 asks for the whole text, -1 standing for its end.
  AxResult<AxValue> content(const AtspiObject& object) {
    auto reply =
        bus_.call(object.bus, object.path, textInterface, "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    if (!reply.ok()) return failed(reply.code);
    const gchar* content = nullptr;
    g_variant_get(reply.body.get(), "(&s)", &content);
    return {ax::success, std::string(content)};
  }

  AxResult<AxValue> number(const AtspiObject& object) {
    auto reply = bus_.property(object.bus, object.path, valueInterface, "CurrentValue");
    if (!reply.ok()) return failed(reply.code);
    if (!g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE_DOUBLE)) return noValue();
    return {ax::success, g_variant_get_double(reply.body.get())};
  }

  AxResult<AxValue> parent(const AtspiObject& object) {
    auto reply = bus_.property(object.bus, object.path, accessibleInterface, "Parent");
    if (!reply.ok()) return failed(reply.code);
    // objectOf() unpacks the pair without checking its type, so the check has to come first.
    if (!g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(so)"))) return noValue();
    auto parent = objectOf(reply.body.get());
    // Above an application lies AT-SPI's desktop, which is nobody's parent in the design's tree.
    if (!parent || parent->bus == ATSPI_DBUS_NAME_REGISTRY) return noValue();
    return {ax::success, AxElement(parent)};
  }

  // Takes a bus name and path instead of an object, so that applicationOf() can list the
  // registry's root too. Null references are left out, so positions in the list need not match
  // those in the reply.
  AxResult<std::vector<std::shared_ptr<const AtspiObject>>> children(const std::string& bus,
                                                                     const std::string& path) {
    auto reply = bus_.call(bus, path, accessibleInterface, "GetChildren", nullptr, "(a(so))");
    if (!reply.ok()) return {reply.code, {}};
    std::vector<std::shared_ptr<const AtspiObject>> list;
    GVariantIter* items = nullptr;
    g_variant_get(reply.body.get(), "(a(so))", &items);
    while (GVariant* item = g_variant_iter_next_value(items)) {
      if (auto child = objectOf(item)) list.push_back(std::move(child));
      // g_variant_iter_next_value() hands over a reference for each item, which has to be released
      // in every round.
      g_variant_unref(item);
    }
    g_variant_iter_free(items);
    return {ax::success, std::move(list)};
  }

  // The object's extents in Quartz global space.
  AxResult<Rect> extents(const AtspiObject& object, Point origin) {
    auto reply = bus_.call(object.bus, object.path, componentInterface, "GetExtents",
                           g_variant_new("(u)", guint32{ATSPI_COORD_TYPE_SCREEN}), "((iiii))");
    if (!reply.ok()) return {reply.code, {}};
    gint32 x = 0, y = 0, width = 0, height = 0;
    g_variant_get(reply.body.get(), "((iiii))", &x, &y, &width, &height);
    // Screen coordinates less the Quartz origin. With the primary monitor starting at x = 1920, an
    // object at screen x = 2000 lies at Quartz x = 80; the size stays as it is.
    return {ax::success, Rect{x - origin.x, y - origin.y, double(width), double(height)}};
  }

  // The object's child at a point in screen coordinates; null when there is none.
  AxResult<std::shared_ptr<const AtspiObject>> childAt(const AtspiObject& object, int x, int y) {
    auto reply = bus_.call(object.bus, object.path, componentInterface, "GetAccessibleAtPoint",
                           g_variant_new("(iiu)", x, y, guint32{ATSPI_COORD_TYPE_SCREEN}), "((so))");
    if (!reply.ok()) return {reply.code, nullptr};
    Variant reference(g_variant_get_child_value(reply.body.get(), 0));
    return {ax::success, objectOf(reference.get())};
  }

  // The accessible application of a process: its root object.
  AxResult<std::shared_ptr<const AtspiObject>> applicationOf(int32_t pid) {
    // The registry root's children are the accessible applications; each one's bus name is asked
    // for its process until one matches. An application whose process cannot be read is passed
    // over and does not end the search. No match is a success with null, which elementAt() answers
    // with the window element.
    auto apps = children(ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT);
    if (apps.code != ax::success) return {apps.code, nullptr};
    for (const auto& app : apps.value) {
      auto owner = bus_.processId(app->bus);
      if (owner.code == ax::success && owner.value == pid) return {ax::success, app};
    }
    return {ax::success, nullptr};
  }

  AxResult<AxElement> elementAt(Point quartz) {
    auto window = workspace_.windowAt(quartz);
    if (!window) return {ax::success, nullptr};
    AxElement fallback = std::make_shared<WindowElement>(window->number, window->ownerPid);
    if (window->ownerPid == 0) return {ax::success, fallback};

    auto app = applicationOf(window->ownerPid);
    // A failed read is reported as such. The window stands in only when the reads worked and found
    // no accessible application, or below no accessible window.
    if (app.code != ax::success) return {app.code, nullptr};
    if (!app.value) return {ax::success, fallback};

    Point origin = workspace_.screenOrigin();
    auto start = accessibleWindowAt(*app.value, *window, quartz, origin);
    if (start.code != ax::success) return {start.code, nullptr};
    if (!start.value) return {ax::success, fallback};

    // The reverse of the shift in extents(). floor() matters left of or above the screen's origin:
    // -0.5 belongs to pixel -1, while the cast alone would give 0.
    int x = static_cast<int>(std::floor(quartz.x + origin.x));
    int y = static_cast<int>(std::floor(quartz.y + origin.y));
    std::shared_ptr<const AtspiObject> current = start.value;
    // The comparison below stops at an object that returns itself, but not at two that return each
    // other; the limit ends such a loop with the object reached last.
    for (int depth = 0; depth < maxDepth; ++depth) {
      auto child = childAt(*current, x, y);
      // An object that is no component has nothing under it to find.
      if (ax::meansNoValue(child.code)) break;
      if (child.code != ax::success) return {child.code, nullptr};
      if (!child.value || *child.value == *current) break;
      current = child.value;
    }
    return {ax::success, current};
  }

  // The application's shown window under a point: a pop-up (menu, tooltip) before a frame, since
  // pop-ups lie above; among frames the one that matches the window list's window best.
  AxResult<std::shared_ptr<const AtspiObject>> accessibleWindowAt(const AtspiObject& app,
                                                                  const WorkspaceWindow& listed, Point quartz,
                                                                  Point origin) {
    auto windows = children(app.bus, app.path);
    if (windows.code != ax::success) return {windows.code, nullptr};
    std::shared_ptr<const AtspiObject> best;
    bool bestIsPopUp = false;
    double bestDistance = 0;
    for (const auto& candidate : windows.value) {
      auto set = states(*candidate);
      if (set.code != ax::success) return {set.code, nullptr};
      // A window that is not showing can still report extents over the point, so it is left out
      // before they are read.
      if (!((set.value >> ATSPI_STATE_SHOWING) & 1)) continue;
      auto bounds = extents(*candidate, origin);
      if (ax::meansNoValue(bounds.code)) continue;
      if (bounds.code != ax::success) return {bounds.code, nullptr};
      if (!contains(bounds.value, quartz)) continue;
      auto role = rawRole(*candidate);
      if (role.code != ax::success) return {role.code, nullptr};
      bool popUp = role.value == ATSPI_ROLE_WINDOW || role.value == ATSPI_ROLE_MENU ||
                   role.value == ATSPI_ROLE_POPUP_MENU || role.value == ATSPI_ROLE_TOOL_TIP;
      double apart = distance(bounds.value, listed.bounds);
      // The kind decides before the distance: a tooltip 900 apart replaces a frame 0 apart, and no
      // frame replaces a pop-up. Within one kind only a strictly smaller distance wins, so the
      // first stays on a tie.
      if (!best || (popUp && !bestIsPopUp) || (popUp == bestIsPopUp && apart < bestDistance)) {
        best = candidate;
        bestIsPopUp = popUp;
        bestDistance = apart;
      }
    }
    return {ax::success, best};
  }

  // `object` must be what `element` points to; both are passed because AXEditableAncestor hands
  // back the caller's own handle. Unknown names give ax::attributeUnsupported here, while windows
  // and applications answer most of them with no value.
  AxResult<AxValue> attribute(const AxElement& element, const AtspiObject& object, std::string_view name) {
    if (name == "AXRole") {
      auto read = role(object);
      if (read.code != ax::success) return failed(read.code);
      return {ax::success, read.value};
    }
    if (name == "AXTitle") {
      auto read = role(object);
      if (read.code != ax::success) return failed(read.code);
      // Plain text carries its words as its value, as it does in the design's tree.
      if (read.value == "AXStaticText") return noValue();
      return text(object, "Name");
    }
    if (name == "AXDescription") return text(object, "Description");
    if (name == "AXValue") return value(object);
    if (name == "AXParent") return parent(object);
    if (name == "AXChildren") {
      auto list = children(object.bus, object.path);
      if (list.code != ax::success) return failed(list.code);
      return {ax::success, std::vector<AxElement>(list.value.begin(), list.value.end())};
    }
    if (name == "AXPosition" || name == "AXSize") {
      // Position and size each ask for the extents anew, so for a moving object the two may come
      // from different moments.
      auto bounds = extents(object, workspace_.screenOrigin());
      if (bounds.code != ax::success) return failed(bounds.code);
      if (name == "AXPosition") return {ax::success, Point{bounds.value.x, bounds.value.y}};
      return {ax::success, Size{bounds.value.width, bounds.value.height}};
    }
    if (name == "AXEditableAncestor") {
      // Content that can be edited, the editable element itself included, as one region.
      auto set = states(object);
      if (set.code != ax::success) return failed(set.code);
      if (!((set.value >> ATSPI_STATE_EDITABLE) & 1)) return noValue();
      return {ax::success, element};
    }
    return failed(ax::attributeUnsupported);
  }

  // The role picks the source: none for secure fields, the name and then the content for static
  // text, the content for text roles, and the current number for the rest.
  AxResult<AxValue> value(const AtspiObject& object) {
    auto read = role(object);
    if (read.code != ax::success) return failed(read.code);
    // Answered before any text is asked for, so what was typed into the field is not requested.
    if (read.value == "AXSecureTextField") return noValue();
    if (read.value == "AXStaticText") {
      auto words = text(object, "Name");
      if (words.code != ax::success) return words;
      if (auto* name = std::get_if<std::string>(&words.value); name && !name->empty()) return words;
      auto typed = content(object);
      // Without readable content the name's own answer stands: an empty Name then gives a success
      // with an empty string, a Name of another type gives no value.
      return ax::meansNoValue(typed.code) ? words : typed;
    }
    if (isTextRole(read.value)) return content(object);
    auto numeric = number(object);
    // Many controls have no number; that becomes a plain lack of value, while other errors pass
    // through.
    return ax::meansNoValue(numeric.code) ? noValue() : numeric;
  }

  AxResult<std::vector<std::string>> attributeNames(const AtspiObject& object) {
    auto set = states(object);
    if (set.code != ax::success) return {set.code, {}};
    // The same eight for each object, even where reading one would give no value; only the
    // editable region depends on the states.
    std::vector<std::string> names = {"AXRole",   "AXTitle",    "AXDescription", "AXValue",
                                      "AXParent", "AXChildren", "AXPosition",    "AXSize"};
    if ((set.value >> ATSPI_STATE_EDITABLE) & 1) names.push_back("AXEditableAncestor");
    return {ax::success, std::move(names)};
  }

  AxResult<bool> isSettable(const AtspiObject& object, std::string_view name) {
    // Other names are answered without a bus call.
    if (name != "AXValue") return {ax::success, false};
    auto set = states(object);
    if (set.code != ax::success) return {set.code, false};
    return {ax::success, bool((set.value >> ATSPI_STATE_EDITABLE) & 1)};
  }

 private:
  AtspiBus& bus_;
  Workspace& workspace_;
};

// Role and parent come from the handle alone and still answer after the window has closed; title,
// position and size need the window to exist.
AxResult<AxValue> windowAttribute(Workspace& workspace, const WindowElement& element, std::string_view name) {
  if (name == "AXRole") return {ax::success, std::string("AXWindow")};
  if (name == "AXParent") {
    if (element.pid == 0) return noValue();
    return {ax::success, AxElement(std::make_shared<ApplicationElement>(element.pid))};
  }
  // Sorted out before the lookup, which may block on the display server, so other names cost
  // nothing.
  if (name != "AXTitle" && name != "AXPosition" && name != "AXSize") return noValue();
  auto window = workspace.window(element.number);
  if (!window) return failed(ax::invalidElement);
  if (name == "AXTitle") return {ax::success, window->title};
  if (name == "AXPosition") return {ax::success, Point{window->bounds.x, window->bounds.y}};
  return {ax::success, Size{window->bounds.width, window->bounds.height}};
}

AxResult<AxValue> applicationAttribute(Workspace& workspace, const ApplicationElement& element,
                                       std::string_view name) {
  if (name == "AXManualAccessibility") return failed(ax::attributeUnsupported);
  if (name == "AXRole") return {ax::success, std::string("AXApplication")};
  if (name == "AXTitle") {
    auto app = workspace.application(element.pid);
    // A process that is gone makes the element invalid; one that runs but has no readable name
    // merely lacks a value.
    if (!app) return failed(ax::invalidElement);
    if (!app->name) return noValue();
    return {ax::success, *app->name};
  }
  if (name == "AXFocusedWindow") {
    // Asked first because focusedWindow() answers nothing both for an ended process and for one
    // without a window; only the first is an error.
    if (workspace.isTerminated(element.pid)) return failed(ax::invalidElement);
    auto window = workspace.focusedWindow(element.pid);
    if (!window) return noValue();
    return {ax::success, AxElement(std::make_shared<WindowElement>(window->number, element.pid))};
  }
  return noValue();
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(std::chrono::milliseconds limit, std::shared_ptr<Workspace> workspace)
    : limit_(limit), workspace_(std::move(workspace)), bus_(std::make_unique<access::AtspiBus>(limit)) {}

// Defined here, where AtspiBus is a complete type, as deleting it through the unique_ptr requires.
AtspiAccessibility::~AtspiAccessibility() = default;

// Without a workspace of its own the service asks the slot at every call, so one set there later
// takes effect. Callers keep the returned pointer for the whole call, which holds the workspace
// alive even if the slot is changed meanwhile.
std::shared_ptr<Workspace> AtspiAccessibility::workspace() const {
  return workspace_ ? workspace_ : Workspace::slot().get();
}

// Tells whether the session bus gives out the accessibility bus's address, over a connection made
// for this question alone. Connecting and asking share one deadline, so together they get limit_,
// not limit_ each; setMessagingTimeout() does not change that limit.
bool AtspiAccessibility::trusted() {
  auto address = access::sessionBusAddress();
  if (!address) return false;
  auto deadline = std::chrono::steady_clock::now() + limit_;
  auto bus = access::connectToBus(*address, deadline);
  if (!bus) return false;
  bool answers =
      access::askForString(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", deadline)
          .has_value();
  // Only starts the closing: without a callback nothing waits for it to end.
  g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  return answers;
}

void AtspiAccessibility::setMessagingTimeout(double seconds) {
  // NaN, infinite, zero and negative times leave the limit in use as it is.
  if (!std::isfinite(seconds) || seconds <= 0) return;
  // Capping before the multiplication keeps the cast within int64_t. Rounding up keeps a tiny
  // limit from turning into zero: 0.0004 s is 0.4 ms and becomes 1 ms.
  bus_->setTimeout(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(std::min(seconds, 1e6) * 1000))));
}

AxElement AtspiAccessibility::application(int32_t pid) { return std::make_shared<ApplicationElement>(pid); }

AxResult<AxElement> AtspiAccessibility::elementAt(Point quartz) {
  // Refused up front, since the descent casts the coordinates to int, which is undefined for NaN
  // and infinity.
  if (!std::isfinite(quartz.x) || !std::isfinite(quartz.y)) return {ax::illegalArgument, nullptr};
  auto desktop = workspace();
  return Reader(*bus_, *desktop).elementAt(quartz);
}

// An AT-SPI object's process is that of its bus name; the other kinds carry theirs. A null element
// passes every cast as null, leaves pid at 0 and ends as ax::illegalArgument, as does a window of
// unknown owner.
AxResult<int32_t> AtspiAccessibility::processId(const AxElement& element) {
  if (auto* object = dynamic_cast<const AtspiObject*>(element.get())) return bus_->processId(object->bus);
  int32_t pid = 0;
  if (auto* window = dynamic_cast<const WindowElement*>(element.get())) pid = window->pid;
  if (auto* app = dynamic_cast<const ApplicationElement*>(element.get())) pid = app->pid;
  if (pid <= 0) return {ax::illegalArgument, 0};
  return {ax::success, pid};
}

// The three element types are final and unrelated, so at most one cast succeeds and their order
// does not matter. A null element falls through to the end.
AxResult<AxValue> AtspiAccessibility::attribute(const AxElement& element, std::string_view name) {
  auto desktop = workspace();
  if (auto* object = dynamic_cast<const AtspiObject*>(element.get())) {
    return Reader(*bus_, *desktop).attribute(element, *object, name);
  }
  if (auto* window = dynamic_cast<const WindowElement*>(element.get())) {
    return windowAttribute(*desktop, *window, name);
  }
  if (auto* app = dynamic_cast<const ApplicationElement*>(element.get())) {
    return applicationAttribute(*desktop, *app, name);
  }
  return failed(ax::illegalArgument);
}

AxResult<std::vector<std::string>> AtspiAccessibility::attributeNames(const AxElement& element) {
  if (auto* object = dynamic_cast<const AtspiObject*>(element.get())) {
    auto desktop = workspace();
    return Reader(*bus_, *desktop).attributeNames(*object);
  }
  // The lists for windows and applications are fixed and given without checking that the window or
  // process still exists.
  if (dynamic_cast<const WindowElement*>(element.get())) {
    return {ax::success, {"AXRole", "AXTitle", "AXParent", "AXPosition", "AXSize"}};
  }
  if (dynamic_cast<const ApplicationElement*>(element.get())) {
    return {ax::success, {"AXRole", "AXTitle", "AXFocusedWindow"}};
  }
  return {ax::illegalArgument, {}};
}

AxResult<bool> AtspiAccessibility::isSettable(const AxElement& element, std::string_view name) {
  if (auto* object = dynamic_cast<const AtspiObject*>(element.get())) {
    auto desktop = workspace();
    return Reader(*bus_, *desktop).isSettable(*object, name);
  }
  if (dynamic_cast<const WindowElement*>(element.get()) ||
      dynamic_cast<const ApplicationElement*>(element.get())) {
    return {ax::success, false};
  }
  return {ax::illegalArgument, false};
}

int32_t AtspiAccessibility::setAttribute(const AxElement& element, std::string_view, bool) {
  // Nothing here is set through accessibility: a tree is always exposed, and controls are not driven.
  if (!element) return ax::illegalArgument;
  return ax::attributeUnsupported;
}

}  // namespace muvra::platform
