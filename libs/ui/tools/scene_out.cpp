/*
 * Turns a recorded list of drawing commands into one JSON object: the clear colour and an array of
 * commands in drawing order, each tagged with its kind. Small helpers write a key with its float
 * array or flatten a path into a string, and the main function picks the fields by payload type.
 * Pixels do not go into the JSON; they become PNG files in the output's folder while the commands
 * are walked, so they are written before the JSON that names them. The text is built completely in
 * memory, saved under a temporary name and then renamed over the target.
 */
#include "scene_out.hpp"

#include <fstream>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "gfx/image/bands.hpp"
#include "json/writer.hpp"

namespace ui_tools {

namespace {

namespace cmd = gfx::scene::cmd;

// Writes the bare array, so inside an object the caller must have written the key first, as colour
// and rect do.
void floats(json::Writer& w, std::initializer_list<float> v) {
  w.begin_array();
  for (float f : v) w.float64(f);
  w.end_array();
}
void colour(json::Writer& w, const char* key, gfx::scene::Rgba c) {
  w.key(key);
  floats(w, {c.r, c.g, c.b, c.a});
}
void rect(json::Writer& w, const char* key, gfx::scene::Bounds b) {
  w.key(key);
  floats(w, {b.x, b.y, b.w, b.h});
}
// Flattens a path into letters followed by absolute coordinates: a move to (0.5, 1.5), a line to
// (10.5, 5.5) and a close give "M0.5 1.5 L10.5 5.5 Z ", trailing space included. fmt prints the
// shortest digits that read back as the same float, so nothing is rounded away. An empty list
// gives an empty string.
std::string path_data(const gfx::scene::PathEls& els) {
  std::string d;
  for (const auto& e : els) {
    switch (e.kind) {
      case gfx::scene::PathKind::MoveTo: d += fmt::format("M{} {} ", e.p0.x, e.p0.y); break;
      case gfx::scene::PathKind::LineTo: d += fmt::format("L{} {} ", e.p0.x, e.p0.y); break;
      case gfx::scene::PathKind::QuadTo: d += fmt::format("Q{} {} {} {} ", e.p0.x, e.p0.y, e.p1.x, e.p1.y); break;
      case gfx::scene::PathKind::CubicTo:
        d += fmt::format("C{} {} {} {} {} {} ", e.p0.x, e.p0.y, e.p1.x, e.p1.y, e.p2.x, e.p2.y);
        break;
      case gfx::scene::PathKind::Close: d += "Z "; break;
    }
  }
  return d;
}

}  // namespace

void write_scene(const gfx::scene::Scene& scene, const std::filesystem::path& out) {
  namespace fs = std::filesystem;
  std::string text;
  // The writer fills text as it goes, so text holds complete JSON only after the final end_object.
  json::Writer w(text);
  w.begin_object();
  colour(w, "clear", scene.clear_colour);
  w.key("commands");
  w.begin_array();
  // Order matters: a clip, transform or opacity applies from its push to the matching pop, so
  // commands go out exactly in sequence.
  for (const auto& c : scene.commands) {
    w.begin_object();
    // One branch per payload type. A new command type needs a branch of its own here, or it goes
    // out as an object without a kind.
    if (auto* p = std::get_if<cmd::Rect>(&c.payload)) {
      w.key("kind"), w.string("Rect"), rect(w, "rect", p->rect), colour(w, "colour", p->colour);
      w.key("radius"), w.float64(p->radius);
    } else if (auto* p = std::get_if<cmd::Border>(&c.payload)) {
      w.key("kind"), w.string("Border"), rect(w, "rect", p->rect), colour(w, "colour", p->colour);
      w.key("radius"), w.float64(p->radius);
    } else if (auto* p = std::get_if<cmd::Text>(&c.payload)) {
      w.key("kind"), w.string("Text"), w.key("text"), w.string(p->text);
      w.key("pos"), floats(w, {p->pos.x, p->pos.y}), colour(w, "colour", p->colour);
      w.key("scale"), w.float64(p->scale), w.key("font"), w.uint64(p->font);
      w.key("bold"), w.boolean(p->bold), w.key("italic"), w.boolean(p->italic);
      w.key("underline"), w.boolean(p->underline), w.key("strike"), w.boolean(p->strike);
    } else if (auto* p = std::get_if<cmd::Path>(&c.payload)) {
      w.key("kind"), w.string("Path"), w.key("path"), w.string(path_data(p->elements));
      // Fill and stroke are optional, and an absent one leaves its key out instead of writing a
      // null.
      if (p->fill) colour(w, "fill", *p->fill);
      if (p->stroke) {
        w.key("stroke");
        w.begin_object();
        colour(w, "colour", p->stroke->colour);
        w.key("width"), w.float64(p->stroke->width);
        w.key("dash"), w.begin_array();
        for (float f : p->stroke->dash) w.float64(f);
        w.end_array();
        w.key("dash_offset"), w.float64(p->stroke->dash_offset);
        // Indexed by the numeric value of the cap enum, so this list has to keep the enum's order
        // and length.
        static const char* caps[] = {"Butt", "Square", "Round"};
        w.key("cap"), w.string(caps[static_cast<int>(p->stroke->cap)]);
        w.end_object();
      }
      w.key("even_odd"), w.boolean(p->even_odd);
    } else if (auto* p = std::get_if<cmd::Image>(&c.payload)) {
      const auto& bm = p->bitmap;
      // For scene.json, id 7 and generation 2 the name is "scene.json-image-7-2.png". Changed
      // content under a new generation gets a new file, so a scene written earlier still finds its
      // own picture.
      const std::string name = fmt::format("{}-image-{}-{}.png", out.filename().string(), bm.id, bm.generation);
      // An image already on disk is not encoded again, which keeps repeated scenes cheap. Video
      // frames and bitmaps without pixels get no file, yet their name still goes into the JSON.
      if (!fs::exists(out.parent_path() / name) && bm.pixels && !bm.video) {
        // The width is widened before the multiplication, so the product is computed in size_t.
        std::vector<std::uint32_t> px(static_cast<std::size_t>(bm.w) * bm.h);
        const auto& b = *bm.pixels;
        // Packs RGBA bytes into 0xRRGGBB and drops alpha: 18, 52, 86, 255 gives 0x123456. The
        // second condition stops at a short buffer; with 10 bytes, pixels 0 and 1 are copied and
        // the rest stay 0, which is black.
        for (std::size_t i = 0; i < px.size() && i * 4 + 3 < b.size(); ++i)
          px[i] = std::uint32_t(b[i * 4]) << 16 | std::uint32_t(b[i * 4 + 1]) << 8 | b[i * 4 + 2];
        const auto png = gfx::image::encode_png(px, bm.w, bm.h);
        std::ofstream(out.parent_path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      }
      w.key("kind"), w.string("Image"), rect(w, "rect", p->rect), w.key("image"), w.string(name);
      w.key("nearest"), w.boolean(bm.nearest);
    } else if (auto* p = std::get_if<cmd::Shadow>(&c.payload)) {
      w.key("kind"), w.string("Shadow"), rect(w, "rect", p->rect), colour(w, "colour", p->colour);
      w.key("radius"), w.float64(p->radius), w.key("blur"), w.float64(p->blur);
      w.key("offset_x"), w.float64(p->offset_x), w.key("offset_y"), w.float64(p->offset_y);
    } else if (auto* p = std::get_if<cmd::PushClip>(&c.payload)) {
      w.key("kind"), w.string("PushClip"), rect(w, "rect", p->rect);
    } else if (auto* p = std::get_if<cmd::PushClipPath>(&c.payload)) {
      w.key("kind"), w.string("PushClipPath"), w.key("path"), w.string(path_data(p->elements));
    } else if (std::get_if<cmd::PopClip>(&c.payload)) {
      w.key("kind"), w.string("PopClip");
    } else if (auto* p = std::get_if<cmd::PushTransform>(&c.payload)) {
      const auto& t = p->transform;
      w.key("kind"), w.string("PushTransform"), w.key("transform"), floats(w, {t.a, t.b, t.c, t.d, t.e, t.f});
    } else if (std::get_if<cmd::PopTransform>(&c.payload)) {
      w.key("kind"), w.string("PopTransform");
    } else if (auto* p = std::get_if<cmd::PushOpacity>(&c.payload)) {
      w.key("kind"), w.string("PushOpacity"), w.key("opacity"), w.float64(p->opacity);
    } else if (std::get_if<cmd::PopOpacity>(&c.payload)) {
      w.key("kind"), w.string("PopOpacity");
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // The temporary file sits in the target's own folder, because a rename can replace a file in one
  // step only within one file system.
  const fs::path tmp = out.string() + ".tmp";
  // The unnamed stream is closed at the end of this statement, so all the text is handed over
  // before the rename.
  std::ofstream(tmp, std::ios::binary) << text;
  // With an error code the rename does not throw; if it fails, the previous scene stays in place.
  std::error_code ec;
  fs::rename(tmp, out, ec);  // a reader sees the old scene or the new one, never half of one
}

}  // namespace ui_tools
