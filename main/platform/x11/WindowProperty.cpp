/*
 * Reads window properties into owned C++ values, so callers hold nothing that Xlib allocated. The
 * list readers share one template and differ only in the type they ask for; the single-number
 * reader takes the front of the CARDINAL list. Text goes two ways: a UTF8_STRING property is
 * copied as it is, while WM_NAME is read with whatever type it has and converted by that type.
 * Absence comes back as nullopt, except for the window title, which ends as an empty string.
 */
#include "platform/x11/WindowProperty.hpp"

#include <X11/Xutil.h>

namespace muvra::platform::x11 {

namespace {

template <class Item>
std::optional<std::vector<Item>> longList(XDisplay& display, Window window, const std::string& property,
                                          Atom type) {
  // Window and Atom are unsigned long in Xlib, as are CARDINAL items, so one item type serves all
  // three lists. A property that exists with no items is valid and gives an empty vector, not
  // nullopt.
  WindowProperty<unsigned long> value(display.get(), window, display.atom(property), type);
  if (!value.valid()) return std::nullopt;
  return std::vector<Item>(value.items().begin(), value.items().end());
}

std::string withoutTrailingNuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::vector<unsigned long>> cardinalList(XDisplay& display, Window window,
                                                       const std::string& property) {
  return longList<unsigned long>(display, window, property, XA_CARDINAL);
}

std::optional<std::vector<Window>> windowList(XDisplay& display, Window window, const std::string& property) {
  return longList<Window>(display, window, property, XA_WINDOW);
}

std::optional<std::vector<Atom>> atomList(XDisplay& display, Window window, const std::string& property) {
  return longList<Atom>(display, window, property, XA_ATOM);
}

std::optional<unsigned long> cardinal(XDisplay& display, Window window, const std::string& property) {
  auto items = cardinalList(display, window, property);
  // Tested apart from absence, since front() on an empty list is undefined.
  if (!items || items->empty()) return std::nullopt;
  return items->front();
}

std::optional<std::string> utf8Text(XDisplay& display, Window window, const std::string& property) {
  WindowProperty<char> value(display.get(), window, display.atom(property), display.atom("UTF8_STRING"));
  if (!value.valid()) return std::nullopt;
  return withoutTrailingNuls(std::string(value.items().begin(), value.items().end()));
}

std::optional<std::string> wmName(XDisplay& display, Window window) {
  WindowProperty<char> value(display.get(), window, XA_WM_NAME);
  if (!value.valid()) return std::nullopt;
  std::string bytes = withoutTrailingNuls(std::string(value.items().begin(), value.items().end()));
  // No type was asked for above, so the type the server reports decides how the bytes are read.
  if (value.type() == XA_STRING) return latin1ToUtf8(bytes);
  if (value.type() == display.atom("UTF8_STRING")) return bytes;

  // COMPOUND_TEXT and the rarer encodings: Xlib knows how to convert them.
  XTextProperty text{reinterpret_cast<unsigned char*>(bytes.data()), value.type(), 8, bytes.size()};
  char** list = nullptr;
  int count = 0;
  // A positive result counts characters that could not be converted, with substitutes in their
  // place, so the text is still used; only negative results are errors.
  if (Xutf8TextPropertyToTextList(display.get(), &text, &list, &count) >= Success && list) {
    std::string converted;
    for (int i = 0; i < count; ++i) converted += list[i];
    XFreeStringList(list);
    return converted;
  }
  // Keep what is plain ASCII, the common part of every X text encoding.
  std::string ascii;
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, they fail the second.
  for (char c : bytes) {
    if (c >= 0x20 && c < 0x7f) ascii += c;
  }
  return ascii;
}

std::string windowTitle(XDisplay& display, Window window) {
  // A _NET_WM_NAME that is present but empty wins too: WM_NAME is asked only when the property
  // cannot be read.
  if (auto title = utf8Text(display, window, "_NET_WM_NAME")) return *title;
  return wmName(display, window).value_or("");
}

std::optional<WmClass> wmClass(XDisplay& display, Window window) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(display.get(), window, &hint)) return std::nullopt;
  WmClass result{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  // The strings were copied into the result above, so Xlib's own can go.
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return result;
}

std::string latin1ToUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      result += c;
    } else {
      // Latin-1 codes equal the Unicode ones, so two bytes are enough: 0xe9 gives 0xc0 | 3 = 0xc3,
      // then 0x80 | 0x29 = 0xa9.
      result += static_cast<char>(0xc0 | (byte >> 6));
      result += static_cast<char>(0x80 | (byte & 0x3f));
    }
  }
  return result;
}

}  // namespace muvra::platform::x11
