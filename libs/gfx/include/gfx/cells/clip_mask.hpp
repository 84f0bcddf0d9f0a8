#pragma once
// The clip-mask cache lookup shared by every sink.
#include "gfx/raster/raster.hpp"
