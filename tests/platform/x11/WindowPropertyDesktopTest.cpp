/*
 * Writes properties of chosen type, format and bytes on a real window and checks what the readers
 * make of them. The fixture owns one connection and one small window that is never mapped, since
 * properties need no visible window. Writer and readers share that connection, so the server
 * handles each write before the read that follows. An absent or wrongly typed property has to come
 * back as nullopt, apart from titles, which fall back or end up empty.
 */
#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/x11/WindowProperty.hpp"
#include "platform/x11/XErrorTrap.hpp"

namespace muvra::platform::x11 {
namespace {

class WindowPropertyDesktop : public ::testing::Test {
 protected:
  WindowPropertyDesktop()
      : window(XCreateSimpleWindow(display.get(), display.root(), 0, 0, 10, 10, 0, 0, 0)) {}
  ~WindowPropertyDesktop() override { XDestroyWindow(display.get(), window); }

  // count is in items of the format, not bytes. For format 32 Xlib expects an array of long, even
  // where long has 64 bits.
  void set(const std::string& property, Atom type, int format, const void* data, int count) {
    XChangeProperty(display.get(), window, display.atom(property), type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), count);
  }
  void setText(const std::string& property, Atom type, const std::string& text) {
    set(property, type, 8, text.data(), static_cast<int>(text.size()));
  }

  // Declared before window, whose initialiser already needs the open connection.
  XDisplay display;
  Window window;
};

TEST_F(WindowPropertyDesktop, ReadsWmNameInEachEncoding) {
  struct Case {
    const char* type;
    std::string stored;
    std::string title;
  };
  // The byte e9 is é in Latin-1 and has to arrive as UTF-8, even under COMPOUND_TEXT. The last
  // case passes length 7 to keep the trailing NUL, which must not show up in the title.
  for (const auto& c : std::vector<Case>{{"STRING", "caf\xe9", "café"},
                                         {"UTF8_STRING", "café", "café"},
                                         {"COMPOUND_TEXT", "plain", "plain"},
                                         {"COMPOUND_TEXT", "caf\xe9", "café"},
                                         {"STRING", std::string("padded\0", 7), "padded"}}) {
    setText("WM_NAME", display.atom(c.type), c.stored);
    EXPECT_EQ(wmName(display, window), c.title) << c.type;
    EXPECT_EQ(windowTitle(display, window), c.title) << c.type;
  }
  // WM_NAME still holds "padded" here, so this shows that _NET_WM_NAME wins when both are set.
  setText("_NET_WM_NAME", display.atom("UTF8_STRING"), "Nét name");
  EXPECT_EQ(windowTitle(display, window), "Nét name");
  // _NET_WM_NAME of another type is not a UTF-8 name.
  setText("_NET_WM_NAME", XA_STRING, "wrong type");
  EXPECT_EQ(utf8Text(display, window, "_NET_WM_NAME"), std::nullopt);
}

TEST_F(WindowPropertyDesktop, ReadsListsOfTheirTypeOnly) {
  long cardinals[] = {1, 2, 20, 5};
  set("_NET_FRAME_EXTENTS", XA_CARDINAL, 32, cardinals, 4);
  EXPECT_EQ(cardinalList(display, window, "_NET_FRAME_EXTENTS"), (std::vector<unsigned long>{1, 2, 20, 5}));
  EXPECT_EQ(cardinal(display, window, "_NET_FRAME_EXTENTS"), 1u);
  EXPECT_EQ(windowList(display, window, "_NET_FRAME_EXTENTS"), std::nullopt);
  EXPECT_EQ(cardinalList(display, window, "_MUVRA_MISSING"), std::nullopt);
  // A list of items of the wrong size is refused, not misread.
  EXPECT_FALSE(WindowProperty<char>(display.get(), window, display.atom("_NET_FRAME_EXTENTS")).valid());

  set("_NET_CLIENT_LIST", XA_WINDOW, 32, nullptr, 0);
  // A property that exists with no items gives an empty list, distinct from the nullopt of a
  // missing one.
  EXPECT_EQ(windowList(display, window, "_NET_CLIENT_LIST"), std::vector<Window>{});
}

TEST_F(WindowPropertyDesktop, ReadsWmClass) {
  // Two NUL-terminated strings of 12 + 1 bytes each make 26; the explicit length keeps the NUL
  // between them.
  setText("WM_CLASS", XA_STRING, std::string("muvra-client\0Muvra-client\0", 26));
  auto names = wmClass(display, window);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->instance, "muvra-client");
  EXPECT_EQ(names->className, "Muvra-client");
}

TEST_F(WindowPropertyDesktop, AGoneWindowHasNoProperties) {
  // Set before the window is destroyed, so that the BadWindow errors of the reads below land in
  // the trap.
  XErrorTrap trap(display.get());
  Window gone = XCreateSimpleWindow(display.get(), display.root(), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(display.get(), gone);
  EXPECT_EQ(windowTitle(display, gone), "");
  EXPECT_EQ(wmClass(display, gone), std::nullopt);
  EXPECT_EQ(cardinal(display, gone, "_NET_WM_PID"), std::nullopt);
  EXPECT_EQ(trap.errorCode(), BadWindow);
}

}  // namespace
}  // namespace muvra::platform::x11
