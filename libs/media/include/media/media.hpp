#pragma once
// Everything of the media library.
#include "media/duration.hpp"
#include "media/error.hpp"
#include "media/image.hpp"
#include "media/process.hpp"
#include "media/transcode/decode.hpp"
#include "media/video/av1.hpp"
#include "media/video/avif.hpp"
#include "media/video/encode.hpp"
#include "media/video/frame.hpp"
#include "media/video/probe.hpp"
#include "media/video/programs.hpp"
#include "media/video/yuv.hpp"
