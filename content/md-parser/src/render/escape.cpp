#include <array>
#include <cstdint>

#include "md_parser/render.hpp"

namespace md_parser::render {

namespace {

constexpr std::array<bool, 256> make_special() {
    std::array<bool, 256> t{};
    t['"'] = t['&'] = t['\''] = t['<'] = t['>'] = true;
    return t;
}
constexpr std::array<bool, 256> kSpecial = make_special();

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (!kSpecial[c]) continue;
        out.append(p + run, i - run);
        switch (c) {
            case '"': out.append("&quot;"); break;
            case '&': out.append("&amp;"); break;
            case '\'': out.append("&#039;"); break;
            case '<': out.append("&lt;"); break;
            default: out.append("&gt;"); break;
        }
        run = i + 1;
    }
    out.append(p + run, n - run);
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string write_attributes(const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::string out;
    for (const auto& [name, value] : attributes) {
        out.push_back(' ');
        out.append(name);
        out.append("=\"");
        append_escaped(out, value);
        out.push_back('"');
    }
    return out;
}

}  // namespace md_parser::render
