#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/AccessibilityService.hpp"

namespace muvra::test {

// An element of a fake accessibility tree: its attributes by AX name. An attribute it does not have
// has no value; one listed in `failures` fails with that code (ax::cannotComplete: a hung application),
// and a failure under "names" fails the list of its attribute names. An attribute set to nothing
// (monostate) is listed among the names without having a value.
struct FakeElement : platform::AccessibleElement {
  std::map<std::string, platform::AxValue> attributes;
  std::map<std::string, int32_t> failures;
  std::set<std::string> settable;
  int32_t pid = 0;
};

using FakeElementRef = std::shared_ptr<FakeElement>;

// Hangs `child` under `parent`: AXParent of the one, AXChildren of the other.
inline void adopt(const FakeElementRef& parent, const FakeElementRef& child) {
  child->attributes["AXParent"] = platform::AxElement(parent);
  auto& children = parent->attributes["AXChildren"];
  if (!std::holds_alternative<std::vector<platform::AxElement>>(children)) {
    children = std::vector<platform::AxElement>{};
  }
  std::get<std::vector<platform::AxElement>>(children).push_back(child);
}

// An accessibility service over a tree the test builds. Set it up before the tracker starts; the
// records (`timeout`, `switches`) may be read afterwards. The tree owns its elements: parents and
// children point at each other, and the tree unties them at its end.
class FakeAccessibilityTree : public platform::AccessibilityService {
 public:
  ~FakeAccessibilityTree() override {
    for (const auto& element : owned_) element->attributes.clear();
  }

  // Makes an element with some attributes.
  FakeElementRef element(std::map<std::string, platform::AxValue> attributes, int32_t pid = 0) {
    auto made = std::make_shared<FakeElement>();
    made->attributes = std::move(attributes);
    made->pid = pid;
    std::lock_guard lock(mutex);
    owned_.push_back(made);
    return made;
  }

  std::atomic<bool> answer{true};
  // What elementAt() finds, with its code, after `hang` (an application that answers late).
  FakeElementRef hit;
  int32_t hitCode = platform::ax::success;
  std::chrono::milliseconds hang{0};
  // Called on each elementAt() first, on the caller's thread.
  std::function<void()> onElementAt;
  // Application elements by process id; others are made empty on demand.
  std::map<int32_t, FakeElementRef> applications;
  int32_t setCode = platform::ax::success;

  std::atomic<double> timeout{0};
  std::mutex mutex;
  std::vector<std::pair<int32_t, bool>> switches;  // (pid, value) of every AXManualAccessibility set

  // How often an attribute was read, on any element.
  int reads(const std::string& name) {
    std::lock_guard lock(mutex);
    return readCounts_[name];
  }

  bool trusted() override { return answer; }
  void setMessagingTimeout(double seconds) override { timeout = seconds; }

  platform::AxElement application(int32_t pid) override {
    std::lock_guard lock(mutex);
    auto& app = applications[pid];
    if (!app) {
      app = std::make_shared<FakeElement>();
      app->attributes["AXRole"] = std::string("AXApplication");
      app->pid = pid;
    }
    return app;
  }

  platform::AxResult<platform::AxElement> elementAt(platform::Point) override {
    if (onElementAt) onElementAt();
    if (hang.count() > 0) std::this_thread::sleep_for(hang);
    return {hitCode, hit};
  }

  platform::AxResult<int32_t> processId(const platform::AxElement& element) override {
    return {platform::ax::success, fake(element).pid};
  }

  platform::AxResult<platform::AxValue> attribute(const platform::AxElement& element,
                                                  std::string_view name) override {
    {
      std::lock_guard lock(mutex);
      ++readCounts_[std::string(name)];
    }
    const FakeElement& e = fake(element);
    if (auto failure = e.failures.find(std::string(name)); failure != e.failures.end())
      return {failure->second, {}};
    auto found = e.attributes.find(std::string(name));
    if (found == e.attributes.end()) return {platform::ax::noValue, {}};
    return {platform::ax::success, found->second};
  }

  platform::AxResult<std::vector<std::string>> attributeNames(const platform::AxElement& element) override {
    const FakeElement& e = fake(element);
    if (auto failure = e.failures.find("names"); failure != e.failures.end()) return {failure->second, {}};
    std::vector<std::string> names;
    for (const auto& [name, value] : e.attributes) names.push_back(name);
    return {platform::ax::success, names};
  }

  platform::AxResult<bool> isSettable(const platform::AxElement& element, std::string_view name) override {
    return {platform::ax::success, fake(element).settable.contains(std::string(name))};
  }

  int32_t setAttribute(const platform::AxElement& element, std::string_view name, bool value) override {
    if (name == "AXManualAccessibility") {
      std::lock_guard lock(mutex);
      switches.emplace_back(fake(element).pid, value);
    }
    return setCode;
  }

 private:
  std::map<std::string, int> readCounts_;
  std::vector<FakeElementRef> owned_;

  static const FakeElement& fake(const platform::AxElement& element) {
    return dynamic_cast<const FakeElement&>(*element);
  }
};

}  // namespace muvra::test
