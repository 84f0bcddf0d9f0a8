/*
 * Lays out table text in columns measured in characters. column_widths chooses the widths,
 * wrap_row breaks each cell into lines of that width through wrap_words, and pad_cell fills a line
 * up to the width with spaces. Lengths are UTF-8 code points, not bytes or display cells, and all
 * functions must count alike for the columns to line up.
 */
#include <algorithm>
#include <numeric>

#include "ui_components/markdown.hpp"

namespace ui_components::markdown::blocks {

namespace {

bool lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), lead_byte));
}

// Returns the byte offset where character n starts, or the whole size when the text has no more
// than n characters, so a cut there never splits a character.
std::size_t char_prefix_len(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lead_byte(text[i])) {
            if (seen == n) return i;
            ++seen;
        }
    }
    return text.size();
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
    // A width of 0 would make the splitting loop below run forever, since it takes w characters
    // off each time.
    const std::size_t w = width == 0 ? 1 : width;
    std::vector<std::string> lines;
    std::string line;
    std::size_t len = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t j = text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view word = text.substr(i, j - i);
        i = j;
        const std::size_t c = char_count(word);
        if (c > w) {
            if (!line.empty()) lines.push_back(std::move(line));
            std::size_t rest = c;
            // The last piece, 1 to w characters long, stays open so that later words can join it.
            // At width 3, "abcdefg h" gives "abc", "def" and "g h".
            while (rest > w) {
                const std::size_t cut = char_prefix_len(word, w);
                lines.emplace_back(word.substr(0, cut));
                word.remove_prefix(cut);
                rest -= w;
            }
            line.assign(word);
            len = rest;
        } else if (line.empty()) {
            line.assign(word);
            len = c;
        } else if (len + 1 + c > w) {
            lines.push_back(std::move(line));
            line.assign(word);
            len = c;
        } else {
            line.push_back(' ');
            line.append(word);
            len += 1 + c;
        }
    }
    // Runs for blank text too, so the result has at least one line, possibly empty.
    lines.push_back(std::move(line));
    return lines;
}

// Each column starts at its longest header or cell, capped at the available width; header entries
// past n are dropped and missing ones count as 0.
std::vector<std::size_t> column_widths(const std::vector<std::string>& header,
                                       const std::vector<std::vector<std::string>>& rows, std::size_t n,
                                       std::size_t available) {
    std::vector<std::size_t> widths;
    widths.reserve(header.size());
    for (const auto& h : header) widths.push_back(std::min(char_count(h), available));
    widths.resize(n, 0);
    for (const auto& row : rows) {
        const std::size_t m = std::min(n, row.size());
        for (std::size_t i = 0; i < m; ++i) widths[i] = std::max(widths[i], std::min(char_count(row[i]), available));
    }
    std::size_t sum = std::accumulate(widths.begin(), widths.end(), std::size_t{0});
    // Takes one character at a time from the widest column, the last one on a tie: widths 10 and 8
    // with 14 available end as 7 and 7. Only columns of at least 7 shrink, so none is cut below 6
    // and the sum may stay above the available width.
    while (sum > available) {
        std::size_t pick = widths.size();
        for (std::size_t i = 0; i < widths.size(); ++i)
            if (widths[i] >= 7 && (pick == widths.size() || widths[i] >= widths[pick])) pick = i;
        if (pick == widths.size()) break;
        --widths[pick];
        --sum;
    }
    return widths;
}

// Appends one list of lines per width without clearing the output. A short row gets a single empty
// line for each missing cell, and cells beyond the widths are ignored.
void wrap_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
              std::vector<std::vector<std::string>>& out) {
    for (std::size_t i = 0; i < widths.size(); ++i)
        out.push_back(wrap_words(i < cells.size() ? std::string_view(cells[i]) : std::string_view(), widths[i]));
}

std::vector<std::vector<std::string>> wrap_row(const std::vector<std::string>& cells,
                                               const std::vector<std::size_t>& widths) {
    std::vector<std::vector<std::string>> out;
    wrap_row(cells, widths, out);
    return out;
}

// Wraps only the columns in [first, last), clipped to the number of widths; element 0 of the
// result belongs to column first.
std::vector<std::vector<std::string>> wrap_row(const std::vector<std::string>& cells,
                                               const std::vector<std::size_t>& widths, std::size_t first,
                                               std::size_t last) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = first; i < last && i < widths.size(); ++i)
        out.push_back(wrap_words(i < cells.size() ? std::string_view(cells[i]) : std::string_view(), widths[i]));
    return out;
}

std::string pad_cell(std::string_view text, std::size_t width, md_parser::TableAlign alignment) {
    const std::size_t len = char_count(text);
    // Text longer than the width is returned whole, because the unsigned subtraction would
    // otherwise wrap round.
    const std::size_t p = width > len ? width - len : 0;
    std::string out;
    out.reserve(text.size() + p);
    // An odd space goes to the right: "ab" in width 5 gets one space before and two after.
    if (alignment == md_parser::kAlignCenter) {
        out.append(p / 2, ' ');
        out.append(text);
        out.append(p - p / 2, ' ');
    } else if (alignment == md_parser::kAlignRight) {
        out.append(p, ' ');
        out.append(text);
    } else {
        out.append(text);
        out.append(p, ' ');
    }
    return out;
}

}  // namespace ui_components::markdown::blocks
