#pragma once

namespace muvra::Permissions {

// Whether the display server accepts a connection, without asking anyone; bounded like every
// screen-capture request.
bool preflightScreenCapture();
// There is no prompt to show on this platform; kept so that "permission" reads as designed.
void requestScreenCapture();
// True when a shareable-content request answers within its limit.
bool probeScreenCapture();
// Whether the accessibility bus answers; never prompts.
bool accessibilityTrusted();

}  // namespace muvra::Permissions
