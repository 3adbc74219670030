#pragma once

// Memory for jobs that work through large pictures frame after frame.
namespace muvra::platform {

// Keeps freed large blocks (pictures of up to 64 MiB) in the process's heap for the next frame instead
// of handing them back to the system: on virtual machines each fresh page of a new block costs a page
// fault, and a 720p frame's buffers are thousands of pages. Process-wide; for the one-shot jobs.
void keepLargeBlocks();

}  // namespace muvra::platform
