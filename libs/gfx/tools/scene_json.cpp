/*
 * Turns the text of a scene file into a Scene, one drawing command per array element in file
 * order. The text is parsed to a JSON tree first, then a Reader around each object fetches typed
 * fields by name, and the object's kind decides which fields are asked for. Helpers report bad
 * input by throwing Fail, which scene_from_json catches and turns into its error result, so the
 * exception does not leave this code. Images are loaded and path strings parsed along the way, so
 * a bad one fails the whole scene.
 */
#include "scene_json.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "gfx/svg/svg.hpp"
#include "json/json.hpp"
#include "media/image.hpp"
#include "common/read_file.hpp"

namespace gfx_tool {

using namespace gfx::scene;

namespace {

// Carries a finished message that already names the place, such as "command 3: missing field
// `rect`".
struct Fail {
    std::string msg;
};

// Tries the three forms in which the parser may hold a number, so 1, -1 and 1.5 are all accepted
// where a scene wants one. Gives nullopt when none fits, and the caller adds the field name to the
// error.
std::optional<double> number(const json::Value& v) {
    if (auto p = v.as_float()) return *p;
    if (auto p = v.as_unsigned()) return static_cast<double>(*p);
    if (auto p = v.as_signed()) return static_cast<double>(*p);
    return std::nullopt;
}

// Holds a reference to the JSON value, not a copy, so the parsed document must outlive the Reader.
// The where text is the prefix of its error messages.
class Reader {
public:
    Reader(const json::Value& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

    // Returns null only for an absent optional field; an absent required one throws. The type is
    // not looked at here, so each typed getter checks it.
    const json::Value* get(std::string_view key, bool required) const {
        const json::Value* v = obj_.find(key);
        if (!v && required) throw Fail{fmt::format("{}: missing field `{}`", where_, key)};
        return v;
    }
    // With n = 0 an array of any length passes; otherwise the length must match exactly, which
    // lets callers index the result without a check. An absent optional field gives an empty
    // vector.
    std::vector<float> floats(std::string_view key, std::size_t n, bool required = true) const {
        const json::Value* v = get(key, required);
        if (!v) return {};
        const auto* arr = v->as_array();
        if (!arr || (n != 0 && arr->size() != n))
            throw Fail{fmt::format("{}: field `{}` must be an array of {} numbers", where_, key, n)};
        std::vector<float> out;
        for (const auto& e : *arr) {
            auto d = number(e);
            if (!d) throw Fail{fmt::format("{}: field `{}` must hold numbers", where_, key)};
            out.push_back(static_cast<float>(*d));
        }
        return out;
    }
    // The default stands in only for an absent field. One of the wrong type, such as "radius":"5",
    // is an error.
    float num(std::string_view key, float def) const {
        const json::Value* v = get(key, false);
        if (!v) return def;
        auto d = number(*v);
        if (!d) throw Fail{fmt::format("{}: field `{}` must be a number", where_, key)};
        return static_cast<float>(*d);
    }
    bool flag(std::string_view key) const {
        const json::Value* v = get(key, false);
        if (!v) return false;
        const bool* b = v->as_bool();
        if (!b) throw Fail{fmt::format("{}: field `{}` must be true or false", where_, key)};
        return *b;
    }
    std::string str(std::string_view key) const {
        const json::Value* v = get(key, true);
        const std::string* s = v->as_string();
        if (!s) throw Fail{fmt::format("{}: field `{}` must be a string", where_, key)};
        return *s;
    }
    Bounds bounds(std::string_view key) const {
        auto f = floats(key, 4);
        return {f[0], f[1], f[2], f[3]};
    }
    Rgba colour(std::string_view key) const {
        auto f = floats(key, 4);
        return {f[0], f[1], f[2], f[3]};
    }
    // Keeps an absent colour apart from a given one. Once the key exists it must be a full colour,
    // so a malformed value throws and does not count as absent.
    std::optional<Rgba> opt_colour(std::string_view key) const {
        if (!get(key, false)) return std::nullopt;
        return colour(key);
    }
    PathEls path(std::string_view key) const {
        auto parsed = gfx::svg::parse_path_data(str(key));
        if (!parsed) throw Fail{fmt::format("{}: field `{}`: {}", where_, key, parsed.error())};
        return std::move(*parsed);
    }
    const std::string& where() const { return where_; }

private:
    const json::Value& obj_;
    std::string where_;
};

// An absent stroke gives nullopt. In a present one only the colour is required. The nested Reader
// extends the prefix, so errors read like "command 2 stroke: missing field `colour`".
std::optional<Stroke> read_stroke(const Reader& r) {
    const json::Value* v = r.get("stroke", false);
    if (!v) return std::nullopt;
    if (!v->is_object()) throw Fail{fmt::format("{}: field `stroke` must be an object", r.where())};
    Reader s(*v, r.where() + " stroke");
    Stroke st;
    st.colour = s.colour("colour");
    st.width = s.num("width", 1.0f);
    // A dash list may have any length, and leaving it out gives an empty one.
    st.dash = s.floats("dash", 0, false);
    st.dash_offset = s.num("dash_offset", 0.0f);
    const json::Value* cap = s.get("cap", false);
    if (cap) {
        const std::string* name = cap->as_string();
        if (name && *name == "Butt") st.cap = LineCap::Butt;
        else if (name && *name == "Square") st.cap = LineCap::Square;
        else if (name && *name == "Round") st.cap = LineCap::Round;
        else throw Fail{fmt::format("{}: field `cap` must be \"Butt\", \"Square\" or \"Round\"", s.where())};
    }
    return st;
}

// Reading, decoding and building the bitmap can each fail, and each failure throws with the
// command's prefix. The decoded pixels are moved into the bitmap, so img must not be used for them
// afterwards.
gfx::bitmap::Bitmap load_png(const std::filesystem::path& file, bool nearest, const std::string& where) {
    const auto read = common::read_whole_file(file);
    if (!read) throw Fail{fmt::format("{}: cannot read {}", where, file.string())};
    const std::vector<std::uint8_t> bytes(read->begin(), read->end());
    auto img = media::image::decode_still(bytes);
    if (!img) throw Fail{fmt::format("{}: {}: {}", where, file.string(), img.error().message())};
    auto bm = gfx::bitmap::Bitmap::from_rgba(img->width, img->height, std::move(img->pixels), false);
    if (!bm) throw Fail{fmt::format("{}: {}", where, bm.error())};
    bm->nearest = nearest;
    return std::move(*bm);
}

// Builds one command from its JSON object. The index in messages counts from 0, so "command 0" is
// the first element. Fields the kind does not ask for are not looked at and cause no error.
SceneCommand read_command(const json::Value& v, std::size_t index, const std::filesystem::path& base) {
    const std::string where = fmt::format("command {}", index);
    if (!v.is_object()) throw Fail{where + ": must be an object"};
    Reader r(v, where);
    const std::string kind = r.str("kind");
    if (kind == "Rect") return cmd::Rect{r.bounds("rect"), r.colour("colour"), r.num("radius", 0)};
    if (kind == "Border") return cmd::Border{r.bounds("rect"), r.colour("colour"), r.num("radius", 0)};
    if (kind == "Text") {
        cmd::Text t;
        t.text = r.str("text");
        auto pos = r.floats("pos", 2);
        t.pos = {pos[0], pos[1]};
        t.colour = r.colour("colour");
        t.scale = r.num("scale", 1);
        t.font = static_cast<std::uint16_t>(r.num("font", 0));
        t.bold = r.flag("bold");
        t.italic = r.flag("italic");
        t.underline = r.flag("underline");
        t.strike = r.flag("strike");
        return t;
    }
    if (kind == "Path") return cmd::Path{r.path("path"), read_stroke(r), r.opt_colour("fill"), r.flag("even_odd")};
    if (kind == "Image") {
        // With base "scenes" and the name "a.png" this opens scenes/a.png.
        const std::filesystem::path file = base / r.str("image");
        return cmd::Image{r.bounds("rect"), load_png(file, r.flag("nearest"), where)};
    }
    if (kind == "Shadow")
        return cmd::Shadow{r.bounds("rect"),   r.colour("colour"),   r.num("radius", 0),
                           r.num("blur", 0),   r.num("offset_x", 0), r.num("offset_y", 0)};
    if (kind == "PushClip") return cmd::PushClip{r.bounds("rect")};
    if (kind == "PushClipPath") return cmd::PushClipPath{r.path("path")};
    if (kind == "PopClip") return cmd::PopClip{};
    if (kind == "PushTransform") {
        auto f = r.floats("transform", 6);
        return cmd::PushTransform{Affine{f[0], f[1], f[2], f[3], f[4], f[5]}};
    }
    if (kind == "PopTransform") return cmd::PopTransform{};
    if (kind == "PushOpacity") return cmd::PushOpacity{r.num("opacity", 1)};
    if (kind == "PopOpacity") return cmd::PopOpacity{};
    throw Fail{fmt::format("{}: unknown kind \"{}\"", where, kind)};
}

}  // namespace

// Syntax errors and a top level that is not an object are returned directly; errors below that
// arrive as Fail. The scene is local, so on failure the caller gets only the message and no partly
// filled scene.
std::expected<Scene, std::string> scene_from_json(std::string_view text, const std::filesystem::path& base_dir) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error().message());
    if (!doc->is_object()) return std::unexpected(std::string("scene must be a JSON object"));
    try {
        Scene scene;
        Reader top(*doc, "scene");
        // Without a "clear" field the scene keeps the clear colour it was constructed with.
        if (top.get("clear", false)) scene.clear_colour = top.colour("clear");
        const json::Value* cmds = top.get("commands", true);
        const auto* arr = cmds->as_array();
        if (!arr) return std::unexpected(std::string("scene: field `commands` must be an array"));
        for (std::size_t i = 0; i < arr->size(); ++i) scene.commands.push_back(read_command((*arr)[i], i, base_dir));
        return scene;
    } catch (const Fail& f) {
        return std::unexpected(f.msg);
    }
}

}  // namespace gfx_tool
