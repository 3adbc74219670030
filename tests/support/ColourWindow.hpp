#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace muvra::test {

using namespace std::chrono_literals;

// A rectangle in root coordinates (pixels).
struct RootBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const RootBox&) const = default;
};

// A window filled with one colour (0xRRGGBB), on an X connection of its own, for tests that look at
// pixels. Its header keeps Xlib out of the tests: Xlib's macros (Status, None) clash with our names.
class ColourWindow {
 public:
  enum class Kind {
    bare,    // override-redirect: exactly where asked, above the managed windows, without a frame
    managed  // framed by the window manager, which may place it elsewhere
  };

  // Returns once the window is on screen (and, when managed, framed). Throws std::runtime_error when
  // it does not get there in time.
  ColourWindow(Kind kind, RootBox box, uint32_t rgb, const std::string& displayName = "");
  ~ColourWindow();
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;

  unsigned long xid() const;

  // Repaints the whole window in another colour.
  void fill(uint32_t rgb);
  // Asks for a new position of the window (of the client, for a managed window).
  void move(int x, int y);
  // Asks for a new size of the window (of the client, for a managed window).
  void resize(int width, int height);
  // Unmaps the window, and maps it again (raised); both return once the window is there or gone.
  void hide();
  void show();
  // Destroys the window.
  void close();

  // The top-level window around it (the window manager's frame, border included), and the window
  // itself, as they are now.
  RootBox frame();
  RootBox client();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A wallpaper of one colour, named on the root by _XROOTPMAP_ID as wallpaper setters leave it, for as
// long as it lives; then the root has none again. Returns once the property is set.
class Wallpaper {
 public:
  explicit Wallpaper(uint32_t rgb, const std::string& displayName = "");
  ~Wallpaper();
  Wallpaper(const Wallpaper&) = delete;
  Wallpaper& operator=(const Wallpaper&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct DesktopMonitor {
  uint32_t id = 0;  // the display id
  RootBox box;
};

// The monitors of the display ("" means $DISPLAY), primary first.
std::vector<DesktopMonitor> desktopMonitors(const std::string& displayName = "");

}  // namespace muvra::test
