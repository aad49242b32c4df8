// A small picture of a Studio viewport as a PNG file, made without an image library.
#pragma once

#include <string>

namespace fakestudio {

// An RGB picture of `width` × `height` pixels (each at least 1): sky above a grey baseplate.
std::string ViewportPNG(int width, int height);

}  // namespace fakestudio
