// GIF frames through giflib, composited onto a canvas of the logical screen size.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "image/codecs.hpp"
#include "media/image.hpp"

namespace media::image {

namespace {

// A cursor over bytes it does not own, which must outlive it. pos never exceeds input.size(), and
// read_bytes relies on that.
struct Reader {
    std::span<const std::uint8_t> input;
    std::size_t pos = 0;
};

// giflib's input callback. At the end of the data it returns fewer bytes than asked for, which is
// how giflib notices a truncated file.
int read_bytes(GifFileType* gif, GifByteType* out, int n) {
    auto* r = static_cast<Reader*>(gif->UserData);
    const std::size_t want = n < 0 ? 0 : std::size_t(n);
    const std::size_t got = std::min(want, r->input.size() - r->pos);
    std::memcpy(out, r->input.data() + r->pos, got);
    r->pos += got;
    return int(got);
}

// Closes the giflib handle on each way out of the functions below, including their many error
// returns.
struct GifHandle {
    GifFileType* gif = nullptr;
    ~GifHandle() {
        if (gif) {
            int err = 0;
            DGifCloseFile(gif, &err);
        }
    }
};

// GifErrorString gives null for a code it does not know, and a string must not be built from null.
MediaError gif_error(int code) {
    const char* s = GifErrorString(code);
    return MediaError::gif(s ? s : "unknown error");
}

// Transparent black over the rectangle, clipped to the canvas.
void clear_rect(std::vector<std::uint8_t>& canvas, std::uint32_t sw, std::uint32_t sh, std::uint32_t left,
                std::uint32_t top, std::uint32_t w, std::uint32_t h) {
    // Must come first: with left beyond sw, the unsigned sw - left below would wrap to a huge
    // width.
    if (left >= sw || top >= sh) return;
    const std::uint32_t cw = std::min(w, sw - left), ch = std::min(h, sh - top);
    for (std::uint32_t y = 0; y < ch; ++y) {
        std::memset(canvas.data() + (std::size_t(top + y) * sw + left) * 4, 0, std::size_t(cw) * 4);
    }
}

}  // namespace

// Only opens the file, which reads the header and screen size but no image data. The limits match
// those in decode_gif_frames, so a size refused there is not reported here.
std::optional<detail::Size> detail::gif_size(std::span<const std::uint8_t> bytes) {
    // The reader is declared before the handle so that it is destroyed after it; giflib holds a
    // pointer to it until the close.
    Reader reader{bytes, 0};
    GifHandle h;
    int err = 0;
    h.gif = DGifOpen(&reader, read_bytes, &err);
    if (!h.gif) return std::nullopt;
    const std::uint32_t sw = std::uint32_t(h.gif->SWidth), sh = std::uint32_t(h.gif->SHeight);
    if (sw == 0 || sh == 0 || sw > kMaxStillSide || sh > kMaxStillSide) return std::nullopt;
    return detail::Size{sw, sh};
}

// Returns each frame as a full canvas picture, since a GIF image may cover only part of the screen
// and build on the ones before. Decoding stops at the trailer or after max_frames, and an error on
// the way discards the frames already made.
std::expected<std::vector<AnimationFrame>, MediaError> decode_gif_frames(std::span<const std::uint8_t> bytes,
                                                                         std::size_t max_frames) {
    Reader reader{bytes, 0};
    GifHandle h;
    int err = 0;
    h.gif = DGifOpen(&reader, read_bytes, &err);
    if (!h.gif) return std::unexpected(gif_error(err));
    GifFileType* gif = h.gif;

    const std::uint32_t sw = std::uint32_t(gif->SWidth), sh = std::uint32_t(gif->SHeight);
    if (sw == 0 || sh == 0) return std::unexpected(MediaError::malformed("zero-sized image"));
    if (sw > kMaxStillSide || sh > kMaxStillSide) return std::unexpected(MediaError::dimensions(sw, sh, kMaxStillSide));
    std::vector<std::uint8_t> canvas(std::size_t(sw) * sh * 4, 0);
    if (max_frames == 0) return std::unexpected(MediaError::malformed("gif with no frames"));

    std::vector<AnimationFrame> frames;
    GraphicsControlBlock gcb{};
    // A zeroed block would name colour 0 as transparent, so "none" has to be set explicitly.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    std::vector<GifPixelType> line;
    std::uint64_t held = canvas.size();  // the canvas and its copies in `frames`

    while (frames.size() < max_frames) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
            // ext[0] is the length of the sub-block and its data starts at ext + 1; the graphic
            // control data takes four bytes.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
            // The remaining sub-blocks must be read up to the null that ends them, or the next
            // record would be looked for in the middle of this one.
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        const GifImageDesc& desc = gif->Image;
        const std::uint32_t fw = std::uint32_t(desc.Width), fh = std::uint32_t(desc.Height);
        const std::uint32_t left = std::uint32_t(desc.Left), top = std::uint32_t(desc.Top);
        if (std::uint64_t(fw) * fh * 4 > kCodecMemoryLimit) return std::unexpected(MediaError::gif("memory limit exceeded"));
        // A frame's own colour map takes precedence over the file's shared one.
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!map) return std::unexpected(MediaError::gif("no color map"));

        const int disposal = gcb.DisposalMode;
        // Nothing is drawn after the last frame wanted: the canvas itself becomes its picture, and
        // its disposal never comes.
        const bool last = frames.size() + 1 == max_frames;
        std::vector<std::uint8_t> saved;
        // The copy has to be made before drawing, because it is what the canvas goes back to after
        // this frame.
        if (disposal == DISPOSE_PREVIOUS && !last) saved = canvas;

        // Each row is drawn onto the canvas as it is decoded, clipped to the screen; no copy of the
        // frame's own rectangle is made. Transparent and out-of-map pixels leave the canvas as it is.
        line.resize(fw);
        // A frame starting off the screen gets 0 rows or columns, which also keeps the unsigned
        // subtraction from wrapping.
        const std::uint32_t rows = top < sh ? std::min(fh, sh - top) : 0;
        const std::uint32_t cols = left < sw ? std::min(fw, sw - left) : 0;
        auto put_row = [&](std::uint32_t y) {
            // Rows below the screen are still decoded by the caller, as the compressed data is
            // sequential, and only their drawing is dropped.
            if (y >= rows) return;
            std::uint8_t* o = canvas.data() + (std::size_t(top + y) * sw + left) * 4;
            for (std::uint32_t x = 0; x < cols; ++x, o += 4) {
                const int idx = line[x];
                if (idx == gcb.TransparentColor || idx >= map->ColorCount) continue;
                const GifColorType& c = map->Colors[idx];
                o[0] = c.Red;
                o[1] = c.Green;
                o[2] = c.Blue;
                o[3] = 255;
            }
        };
        // A frame without area has no lines to read but still yields a picture of the canvas as it
        // stands.
        if (fw > 0 && fh > 0) {
            if (desc.Interlace) {
                // Interlaced rows arrive in four passes. With a height of 10 they are 0, 8, then
                // 4, then 2, 6, then 1, 3, 5, 7, 9, so y has to be the real row and not a running
                // count.
                static constexpr std::uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4; ++pass) {
                    for (std::uint32_t y = kStart[pass]; y < fh; y += kStep[pass]) {
                        if (DGifGetLine(gif, line.data(), int(fw)) == GIF_ERROR) {
                            return std::unexpected(gif_error(gif->Error));
                        }
                        put_row(y);
                    }
                }
            } else {
                for (std::uint32_t y = 0; y < fh; ++y) {
                    if (DGifGetLine(gif, line.data(), int(fw)) == GIF_ERROR) {
                        return std::unexpected(gif_error(gif->Error));
                    }
                    put_row(y);
                }
            }
        }

        const std::uint32_t delay = std::uint32_t(gcb.DelayTime < 0 ? 0 : gcb.DelayTime);
        RgbaImage shot;
        shot.width = sw;
        shot.height = sh;
        if (last) {
            // Moving the canvas away is possible only because the loop ends right after this frame
            // is stored.
            shot.pixels = std::move(canvas);
        } else {
            // The canvas and the copies handed out count against the codec's working memory, so
            // a few bytes of a file cannot ask for a gibibyte per frame.
            held += canvas.size();
            if (held > kCodecMemoryLimit) return std::unexpected(MediaError::gif("memory limit exceeded"));
            shot.pixels = canvas;
        }
        // GIF delays are in hundredths of a second: 250 becomes 2 s and 50 * 10,000,000 =
        // 500,000,000 ns.
        frames.push_back(AnimationFrame{std::move(shot), Duration{delay / 100, (delay % 100) * 10'000'000u}});
        if (last) break;

        // Disposal follows the snapshot, because it prepares the canvas for the next frame and
        // must not show in this one. Background means transparent here, and the remaining modes
        // leave the drawing in place.
        if (disposal == DISPOSE_BACKGROUND) {
            clear_rect(canvas, sw, sh, left, top, fw, fh);
        } else if (disposal == DISPOSE_PREVIOUS) {
            canvas = std::move(saved);
        }
        // A graphic control block applies to the one image that follows it.
        gcb = GraphicsControlBlock{};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    }
    if (frames.empty()) return std::unexpected(MediaError::malformed("gif with no frames"));
    return frames;
}

}  // namespace media::image
