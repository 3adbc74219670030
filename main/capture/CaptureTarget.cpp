#include "capture/CaptureTarget.hpp"

#include "host/JsonDecode.hpp"

namespace muvra {

CaptureTarget::Rect CaptureTarget::Rect::decode(const nlohmann::json& json) {
  const auto& object = decode::object(json, "\"rect\"");
  return Rect{decode::number(object, "x"), decode::number(object, "y"), decode::number(object, "width"),
              decode::number(object, "height")};
}

Payload CaptureTarget::Rect::encode() const {
  return Payload{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

CaptureTarget CaptureTarget::decode(const nlohmann::json& json) {
  const auto& object = decode::object(json, "the target");
  CaptureTarget target;
  target.kind = decode::string(object, "kind");
  target.displayId = decode::optionalUInt32(object, "displayId");
  target.windowId = decode::optionalUInt32(object, "windowId");
  target.rect = decode::optionalRecord<Rect>(object, "rect", Rect::decode);
  return target;
}

Payload CaptureTarget::encode() const {
  Payload payload = {{"kind", kind}};
  if (displayId) payload["displayId"] = *displayId;
  if (windowId) payload["windowId"] = *windowId;
  if (rect) payload["rect"] = rect->encode();
  return payload;
}

}  // namespace muvra
