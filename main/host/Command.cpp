/*
 * Turns one input line into a Command by reading each key with its expected type, while leaving it
 * to the code that runs the command to check that the fields it needs are there.
 */
#include "host/Command.hpp"

#include "base/JsonDecode.hpp"

namespace muvra {

Command Command::decode(std::string_view line) {
  auto json = decode::parse(line);
  const auto& object = decode::object(json, "the command");
  Command command;
  // The one required key. Its value is not compared with the known commands here, so a line with
  // an unknown name still decodes and its id can go into the error reply.
  command.cmd = decode::string(object, "cmd");
  command.id = decode::optionalInteger(object, "id");
  command.request = decode::optionalBool(object, "request");
  command.displayId = decode::optionalUInt32(object, "displayId");
  command.target = decode::optionalRecord<CaptureTarget>(object, "target", CaptureTarget::decode);
  command.output = decode::optionalString(object, "output");
  command.select = decode::optionalRecord<SelectJob>(object, "select", SelectJob::decode);
  command.systemAudio = decode::optionalBool(object, "systemAudio");
  command.micDeviceId = decode::optionalString(object, "micDeviceId");
  command.cameraDeviceId = decode::optionalString(object, "cameraDeviceId");
  command.excludeWindowIds = decode::optionalUInt32List(object, "excludeWindowIds");
  command.x = decode::optionalNumber(object, "x");
  command.y = decode::optionalNumber(object, "y");
  command.action = decode::optionalString(object, "action");
  command.durationMs = decode::optionalNumber(object, "durationMs");
  return command;
}

}  // namespace muvra
