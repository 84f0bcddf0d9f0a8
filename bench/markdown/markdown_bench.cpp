// A seeded 8 MB document of paragraphs only (emphasis, code, links, autolinks, math), so
// that all three writers do the same work, rendered by ours (split at blank lines, parse +
// render_inlines inside <p>), md4c's md_html and cmark_markdown_to_html in one run.
// Then the growth of hostile paragraphs (unclosed openers, 10k to 100k characters) and the
// cost of one formula through to_html.
//
// The three writers run in turns (bench/timing.hpp), each the best of several runs in
// thread CPU time, as are the hostile series and the per-formula figures. Prints MB/s and
// the ratios ours / reference (above 1: ours faster).

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <cmark.h>
#include <fmt/format.h>
#include <md4c-html.h>
#include <md4c.h>

#include "bench/timing.hpp"
#include "md_parser/inline.hpp"
#include "md_parser/math.hpp"
#include "md_parser/render.hpp"

namespace {

std::string make_document(std::size_t bytes) {
    std::mt19937 rng(20261217);
    const char* words[] = {"photo", "album", "river", "light", "evening", "camera", "summer", "trip",
                           "the",   "a",     "of",    "and",   "with",    "from",   "over",   "under"};
    const auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    std::string doc;
    doc.reserve(bytes + 4096);
    while (doc.size() < bytes) {
        const int lines = 2 + static_cast<int>(rng() % 4);
        for (int l = 0; l < lines; ++l) {
            const int items = 8 + static_cast<int>(rng() % 8);
            for (int k = 0; k < items; ++k) {
                if (k) doc += ' ';
                switch (rng() % 14) {
                    case 0: doc += "*" + word() + "*"; break;
                    case 1: doc += "**" + word() + " " + word() + "**"; break;
                    case 2: doc += "`" + word() + "()`"; break;
                    case 3: doc += "[" + word() + "](https://example.org/" + word() + ")"; break;
                    case 4: doc += "<https://example.org/" + word() + ">"; break;
                    case 5: doc += "$x^" + std::to_string(rng() % 10) + " + y$"; break;
                    default: doc += word(); break;
                }
            }
            doc += '\n';
        }
        doc += '\n';
    }
    return doc;
}

// Each writer appends to one output buffer that is reused from run to run, so the figures
// do not count the first touch of fresh pages (costly on a virtual machine).
void ours(const std::string& doc, std::string& out) {
    std::size_t at = 0;
    while (at < doc.size()) {
        std::size_t end = doc.find("\n\n", at);
        if (end == std::string::npos) end = doc.size();
        std::string_view para(doc.data() + at, end - at);
        while (!para.empty() && para.back() == '\n') para.remove_suffix(1);
        if (!para.empty()) {
            out += "<p>";
            out += md_parser::render::render_inlines(md_parser::inline_::parse(para), std::nullopt);
            out += "</p>\n";
        }
        at = end + 2;
    }
}

void md4c_out(const MD_CHAR* text, MD_SIZE size, void* user) { static_cast<std::string*>(user)->append(text, size); }

void md4c(const std::string& doc, std::string& out) {
    md_html(doc.data(), static_cast<MD_SIZE>(doc.size()), md4c_out, &out,
            MD_FLAG_STRIKETHROUGH | MD_FLAG_LATEXMATHSPANS | MD_FLAG_PERMISSIVEURLAUTOLINKS, 0);
}

void cmark(const std::string& doc, std::string& out) {
    char* html = cmark_markdown_to_html(doc.data(), doc.size(), CMARK_OPT_DEFAULT);
    out.append(html);
    std::free(html);
}

// CPU time of this thread: the figures hold on a machine shared with other work.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string g_out;

template <class F>
double best_seconds(F&& f, int runs, std::size_t& out_size) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        g_out.clear();
        const double t0 = cpu_now();
        f(g_out);
        const double s = cpu_now() - t0;
        out_size = g_out.size();
        best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main() {
    const std::string doc = make_document(8u << 20);
    g_out.resize(doc.size() * 4);  // touch the pages once
    const double mb = static_cast<double>(doc.size()) / 1e6;
    // The three writers in turns (round-robin), each the best of its runs in thread CPU
    // time: on a machine shared with other work that figure moves least.
    const auto three = [&](const std::string& text, int runs, std::size_t (&sizes)[3]) {
        std::vector<double> cpu(3, 1e30);
        const auto write = [&](void (*f)(const std::string&, std::string&), std::size_t k) {
            return [&, f, k] {
                g_out.clear();
                const double t0 = cpu_now();
                f(text, g_out);
                cpu[k] = std::min(cpu[k], cpu_now() - t0);
                sizes[k] = g_out.size();
            };
        };
        bench::best_of_each(runs, {write(ours, 0), write(md4c, 1), write(cmark, 2)});
        return cpu;
    };
    std::size_t n[3] = {};
    const auto t = three(doc, 7, n);
    std::size_t dollars = 0;
    for (char c : doc) dollars += c == '$';
    fmt::print("document: {:.1f} MB of paragraphs, {} formulas\n", mb, dollars / 2);
    fmt::print("  ours   {:8.1f} MB/s  ({} bytes of HTML)\n", mb / t[0], n[0]);
    fmt::print("  md4c   {:8.1f} MB/s  ({} bytes of HTML)\n", mb / t[1], n[1]);
    fmt::print("  cmark  {:8.1f} MB/s  ({} bytes of HTML)\n", mb / t[2], n[2]);
    fmt::print("  ours / md4c  = {:.2f}   (target: at least 0.67)\n", t[1] / t[0]);
    fmt::print("  ours / cmark = {:.2f}   (target: at least 1)\n", t[2] / t[0]);

    // The same document with its math written as plain text: how much of our time is MathML.
    std::string plain = doc;
    for (char& c : plain)
        if (c == '$') c = '%';
    const auto p = three(plain, 5, n);
    fmt::print("without math: ours {:.1f}, md4c {:.1f}, cmark {:.1f} MB/s; ours / md4c = {:.2f}, ours / cmark = {:.2f}\n",
               mb / p[0], mb / p[1], mb / p[2], p[1] / p[0], p[2] / p[0]);

    fmt::print("\nhostile paragraphs: parse + render_inlines, time per size (linear growth: x10 from 10k to 100k)\n");
    const char* openers[] = {"*", "_", "[", "`", "$", "~~", "**", "![", "<", "[a](", "$$"};
    for (const char* o : openers) {
        fmt::print("  {:5}", fmt::format("\"{}\"", o));
        double first = 0, last = 0;
        for (std::size_t size : {10000u, 30000u, 100000u}) {
            std::string text;
            while (text.size() < size) text += std::string(o) + "a ";
            std::size_t n = 0;
            const double t = best_seconds(
                [&](std::string& o) { o += md_parser::render::render_inlines(md_parser::inline_::parse(text), std::nullopt); },
                3, n);
            if (size == 10000u) first = t;
            last = t;
            fmt::print("  {:>6}: {:8.3f} ms", size, t * 1e3);
        }
        fmt::print("   growth x{:.1f}\n", last / first);
    }

    fmt::print("\nto_html per formula\n");
    const char* formulas[] = {"x^2 + y^2 = r^2", "sum(x_k, k, n) = int(f(x), a, b)", "[[1,2],[3,4]]",
                              "lim(x -> 0, sin(x)/x) = 1", "alpha + beta -> gamma"};
    for (const char* f : formulas) {
        const int reps = 200000;
        std::size_t total = 0;
        const double t0 = cpu_now();
        for (int r = 0; r < reps; ++r) total += md_parser::math::to_html(f, false)->size();
        const double s = cpu_now() - t0;
        fmt::print("  {:36} {:7.2f} us  ({} bytes)\n", f, s / reps * 1e6, total / reps);
    }
    return 0;
}
