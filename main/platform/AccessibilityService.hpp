#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/ServiceSlot.hpp"

namespace muvra::platform {

// Result codes of accessibility calls. They carry the numbers of the design's accessibility errors, so
// that a logged code means the same everywhere.
namespace ax {
inline constexpr int32_t success = 0;
inline constexpr int32_t failure = -25200;
inline constexpr int32_t illegalArgument = -25201;
inline constexpr int32_t invalidElement = -25202;  // the element or its application is gone
inline constexpr int32_t cannotComplete = -25204;  // no answer in time, or no bus to ask
inline constexpr int32_t attributeUnsupported = -25205;
inline constexpr int32_t notImplemented = -25208;
inline constexpr int32_t noValue = -25212;

// The three codes that mean "there is no value" rather than "the application did not answer".
constexpr bool meansNoValue(int32_t code) {
  return code == noValue || code == notImplemented || code == attributeUnsupported;
}
}  // namespace ax

// An element of the accessibility tree: a control, a window or an application. Opaque; only the
// service that made it can read it.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
};

using AxElement = std::shared_ptr<const AccessibleElement>;

// The value of an attribute. Nothing (monostate) when the attribute has no value.
using AxValue =
    std::variant<std::monostate, bool, double, std::string, Point, Size, AxElement, std::vector<AxElement>>;

// An answer and its code; `value` is meaningful only when `code` is ax::success.
template <class T>
struct AxResult {
  int32_t code = ax::success;
  T value{};
};

// The accessibility service (AT-SPI on the session bus). Calls may come from any thread.
//
// The element calls speak the design's accessibility model: roles and attributes by their AX names
// ("AXRole" is "AXButton", "AXTextField", "AXWindow", ...; "AXTitle", "AXDescription", "AXValue",
// "AXParent", "AXChildren", "AXPosition" and "AXSize" in Quartz global space, "AXFocusedWindow" of an
// application, "AXEditableAncestor" of content inside editable text). Every call that has to ask an
// application waits at most the messaging timeout for each answer; an application that does not answer
// in time gives ax::cannotComplete. "AXManualAccessibility" has no counterpart here: reading or
// setting it gives ax::attributeUnsupported.
//
// A service that cannot read the tree at all answers every element call with ax::cannotComplete and no
// element; the defaults below do that.
class AccessibilityService {
 public:
  virtual ~AccessibilityService() = default;

  // Whether the accessibility bus answers; never prompts, never throws, answers within about a second.
  virtual bool trusted() = 0;

  // The longest wait for any one answer of an application, for every later call of the process.
  virtual void setMessagingTimeout(double seconds);

  // The element of the application with this process id. Asks nothing yet.
  virtual AxElement application(int32_t pid);

  // The front-most element at a point in Quartz global space; no element over empty desktop.
  virtual AxResult<AxElement> elementAt(Point quartz);

  // The process id of the application the element belongs to.
  virtual AxResult<int32_t> processId(const AxElement& element);

  virtual AxResult<AxValue> attribute(const AxElement& element, std::string_view name);
  virtual AxResult<std::vector<std::string>> attributeNames(const AxElement& element);
  virtual AxResult<bool> isSettable(const AxElement& element, std::string_view name);
  // The result code of setting a Boolean attribute.
  virtual int32_t setAttribute(const AxElement& element, std::string_view name, bool value);

  static ServiceSlot<AccessibilityService>& slot();
};

}  // namespace muvra::platform
