#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/OverlayDesktop.hpp"
#include "support/Canvas.hpp"

namespace muvra::test {

// A desktop for the overlay without a display server: its screens and pointer are set by the test,
// its panels record what is asked of them and paint on demand, and the test sends the events. What it
// records outlives the desktop (the overlay drops it at the end of a run).
class FakeOverlayDesktop : public platform::OverlayDesktop {
 public:
  struct Panel {
    platform::Rect frame;
    std::string name;
    platform::PanelClient* client = nullptr;
    bool front = false;
    bool closed = false;
    double alpha = 1;
    platform::PanelCursor cursor = platform::PanelCursor::crosshair;
    int displayRequests = 0;

    // Paints the panel as the desktop would.
    Canvas paint() const {
      Canvas canvas(static_cast<int>(frame.width), static_cast<int>(frame.height));
      auto painter = canvas.painter();
      client->drawPanel(painter);
      return canvas;
    }
    // A pointer event at a point of the panel (y down, as the desktop sends them).
    void send(platform::PanelEvent::Type type, double x, double y, int clicks = 1) const {
      client->panelEvent(platform::PanelEvent{type, {x, y}, clicks});
    }
  };

  struct Record {
    std::vector<platform::OverlayScreenInfo> screens;
    platform::Point mouse;  // Quartz global space
    std::vector<std::shared_ptr<Panel>> panels;
    Handlers handlers;
    bool started = false;
    bool stopped = false;
    bool destroyed = false;
  };

  explicit FakeOverlayDesktop(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ~FakeOverlayDesktop() override { record_->destroyed = true; }

  void start(platform::MainLoop&, Handlers handlers) override {
    record_->started = true;
    record_->handlers = std::move(handlers);
  }
  void stop() override { record_->stopped = true; }
  std::vector<platform::OverlayScreenInfo> screens() override { return record_->screens; }
  platform::Point mouseLocation() override { return record_->mouse; }
  std::unique_ptr<platform::OverlayPanel> openPanel(const platform::Rect& frame, const std::string& name,
                                                    platform::PanelClient& client) override {
    auto panel = std::make_shared<Panel>();
    panel->frame = frame;
    panel->name = name;
    panel->client = &client;
    record_->panels.push_back(panel);
    return std::make_unique<FakePanel>(panel, record_);
  }
  std::optional<platform::Image> windowIcon(uint32_t) override { return std::nullopt; }

 private:
  class FakePanel : public platform::OverlayPanel {
   public:
    FakePanel(std::shared_ptr<Panel> panel, std::shared_ptr<Record> record)
        : panel_(std::move(panel)), record_(std::move(record)) {}
    ~FakePanel() override { panel_->closed = true; }
    void orderFront() override { panel_->front = true; }
    void orderOut() override { panel_->front = false; }
    void setAlpha(double alpha) override { panel_->alpha = alpha; }
    void setNeedsDisplay() override { ++panel_->displayRequests; }
    void displayNow() override { ++panel_->displayRequests; }
    void setCursor(platform::PanelCursor cursor) override { panel_->cursor = cursor; }
    platform::Point mouseLocation() override {
      return {record_->mouse.x - panel_->frame.x, record_->mouse.y - panel_->frame.y};
    }

   private:
    std::shared_ptr<Panel> panel_;
    std::shared_ptr<Record> record_;
  };

  std::shared_ptr<Record> record_;
};

}  // namespace muvra::test
