#pragma once

namespace muvra::platform {

// The widest vector instructions that the picture loops use. Every width gives the same bytes, so the
// choice is the processor's alone; tests cap it to compare the paths.
enum class VectorWidth { none, sse2, avx2, avx512 };

// The widest this processor runs, within the cap.
VectorWidth vectorWidth();

// Caps vectorWidth() for the whole process; returns the cap it replaces.
VectorWidth capVectorWidth(VectorWidth widest);

}  // namespace muvra::platform
