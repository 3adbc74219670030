#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/XDisplay.hpp"

namespace muvra::platform::x11 {

// One window property as the server holds it, freed on destruction. T is the C type of one item as
// Xlib hands it out: char or unsigned char for format 8, short for format 16, and long or unsigned
// long (Window, Atom, CARDINAL) for format 32, which Xlib widens to long even on 64-bit machines.
// A missing property, one of another type or format, or a failed request (the window is gone) gives
// an invalid property with no items. Errors go to the caller's XErrorTrap, if any.
template <class T>
class WindowProperty {
  static_assert(sizeof(T) == 1 || sizeof(T) == sizeof(short) || sizeof(T) == sizeof(long),
                "items of a window property are 8-bit, short or long");

 public:
  WindowProperty(Display* display, Window window, Atom property, Atom type = AnyPropertyType) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units: far more than any property we read.
    int status = XGetWindowProperty(display, window, property, 0, 1L << 24, False, type, &actualType,
                                    &actualFormat, &count, &bytesAfter, &data);
    data_.reset(data);
    if (status != Success || !data || actualFormat != format()) return;
    if (type != AnyPropertyType && actualType != type) return;
    type_ = actualType;
    size_ = count;
    valid_ = true;
  }

  bool valid() const { return valid_; }
  Atom type() const { return type_; }
  std::span<const T> items() const {
    return valid_ ? std::span<const T>(reinterpret_cast<const T*>(data_.get()), size_) : std::span<const T>();
  }

 private:
  static constexpr int format() { return sizeof(T) == 1 ? 8 : sizeof(T) == sizeof(short) ? 16 : 32; }

  struct Free {
    void operator()(unsigned char* data) const { XFree(data); }
  };

  std::unique_ptr<unsigned char, Free> data_;
  Atom type_ = None;
  size_t size_ = 0;
  bool valid_ = false;
};

// The items of a CARDINAL, WINDOW or ATOM list property; nothing when the property is missing.
std::optional<std::vector<unsigned long>> cardinalList(XDisplay& display, Window window,
                                                       const std::string& property);
std::optional<std::vector<Window>> windowList(XDisplay& display, Window window, const std::string& property);
std::optional<std::vector<Atom>> atomList(XDisplay& display, Window window, const std::string& property);

// The first item of a CARDINAL property (_NET_WM_PID, say).
std::optional<unsigned long> cardinal(XDisplay& display, Window window, const std::string& property);

// A UTF8_STRING property (_NET_WM_NAME), as it is stored; trailing NULs dropped.
std::optional<std::string> utf8Text(XDisplay& display, Window window, const std::string& property);

// WM_NAME as UTF-8, whichever of STRING (Latin-1), UTF8_STRING or COMPOUND_TEXT it is stored as.
std::optional<std::string> wmName(XDisplay& display, Window window);

// The title a person sees: _NET_WM_NAME, else WM_NAME; "" when there is neither.
std::string windowTitle(XDisplay& display, Window window);

struct WmClass {
  std::string instance;   // res_name
  std::string className;  // res_class
};

std::optional<WmClass> wmClass(XDisplay& display, Window window);

// Latin-1 text (the STRING type) as UTF-8.
std::string latin1ToUtf8(std::string_view text);

}  // namespace muvra::platform::x11
