// Graph diagrams of 100, 1,000 and 5,000 nodes (chains whose edges are listed in reverse
// order, fans, seeded random graphs with cycles), each measured in a child process of its own:
//   ours-svg:  libdiag::render_svg (parse + layout + SVG)
//   ours-text: libdiag::render_text at width 200 (parse + layout + canvas + edge routing)
//   dot:       Graphviz through libgvc: agmemread, gvLayout "dot", gvRenderData "svg"
// Prints the best wall time of the runs in ms, the child's peak RSS, and ours / dot.
//   diagrams_bench [--quick] [--limit SECONDS]   (--quick: 100 and 1,000 nodes only; dot is
//   stopped after SECONDS, default 300, and its time shown as "> limit", the ratios as "<")

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include "libdiag/libdiag.hpp"

namespace {

struct Graph {
    std::string ours;  // diagram source
    std::string dot;   // DOT source
};

Graph make(const std::vector<std::pair<int, int>>& edges, int nodes) {
    Graph g;
    g.dot = "digraph G {\n";
    for (int i = 0; i < nodes; ++i) {
        g.ours += fmt::format("n{}\n", i);
        g.dot += fmt::format("n{};\n", i);
    }
    for (auto [a, b] : edges) {
        g.ours += fmt::format("n{} -> n{}\n", a, b);
        g.dot += fmt::format("n{} -> n{};\n", a, b);
    }
    g.dot += "}\n";
    return g;
}

Graph chain(int n) {
    std::vector<std::pair<int, int>> e;
    for (int i = n - 1; i >= 1; --i) e.push_back({i - 1, i});
    return make(e, n);
}

Graph fan(int n) {
    std::vector<std::pair<int, int>> e;
    for (int i = 1; i < n; ++i) e.push_back({0, i});
    return make(e, n);
}

Graph random_graph(int n) {
    std::mt19937 rng(20261217u + static_cast<unsigned>(n));
    std::vector<std::pair<int, int>> e;
    // A spanning tree downwards, then half as many edges again in any direction (cycles).
    for (int i = 1; i < n; ++i) e.push_back({static_cast<int>(rng() % static_cast<unsigned>(i)), i});
    for (int i = 0; i < n / 2; ++i)
        e.push_back({static_cast<int>(rng() % static_cast<unsigned>(n)), static_cast<int>(rng() % static_cast<unsigned>(n))});
    return make(e, n);
}

struct Result {
    double ms = 0;
    long rss_kb = 0;
    std::size_t bytes = 0;
    bool timed_out = false;
};

// dot's crossing minimisation can run for a very long time on large graphs with cycles; a
// child that passes this is stopped and its time reported as "more than" the limit.
double g_limit_s = 300;

// Runs `work` `runs` times in a child process; the best time, the child's peak RSS.
Result measure(const std::function<std::size_t()>& work, int runs) {
    int fd[2];
    if (pipe(fd) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        double best = 1e300;
        std::size_t bytes = 0;
        for (int i = 0; i < runs; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            bytes = work();
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        const double out[2] = {best, static_cast<double>(bytes)};
        if (write(fd[1], out, sizeof out) != sizeof out) _exit(1);
        _exit(0);
    }
    close(fd[1]);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    struct rusage ru {};
    bool timed_out = false;
    while (wait4(pid, &status, WNOHANG, &ru) == 0) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > g_limit_s) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &ru);
            timed_out = true;
            break;
        }
        usleep(2000);
    }
    double in[2] = {g_limit_s * 1000, 0};
    if (!timed_out && read(fd[0], in, sizeof in) != sizeof in) std::fprintf(stderr, "child failed\n");
    close(fd[0]);
    return {in[0], ru.ru_maxrss, static_cast<std::size_t>(in[1]), timed_out};
}

std::size_t ours_svg(const std::string& src) {
    auto svg = libdiag::render_svg(src);
    if (!svg || svg->empty()) std::abort();
    return svg->size();
}

std::size_t ours_text(const std::string& src) {
    auto text = libdiag::render_text(src, 200, 100000);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().c_str());
        return 0;
    }
    return text->size();
}

std::size_t dot_svg(const std::string& src) {
    GVC_t* gvc = gvContext();
    Agraph_t* g = agmemread(src.c_str());
    if (!g) std::abort();
    gvLayout(gvc, g, "dot");
    char* data = nullptr;
    unsigned int len = 0;
    gvRenderData(gvc, g, "svg", &data, &len);
    gvFreeRenderData(data);
    gvFreeLayout(gvc, g);
    agclose(g);
    gvFreeContext(gvc);
    return len;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") quick = true;
        else if (a == "--limit" && i + 1 < argc) g_limit_s = std::atof(argv[++i]);
    }
    std::vector<int> sizes{100, 1000};
    if (!quick) sizes.push_back(5000);
    fmt::print("{:<8} {:>6} | {:>10} {:>9} | {:>10} {:>9} | {:>10} {:>9} | {:>9} {:>9}\n", "graph", "nodes",
               "svg ms", "svg MB", "text ms", "text MB", "dot ms", "dot MB", "svg/dot", "text/dot");
    struct Kind {
        const char* name;
        Graph (*make)(int);
    };
    const Kind kinds[] = {{"chain", chain}, {"fan", fan}, {"random", random_graph}};
    for (const auto& k : kinds) {
        for (int n : sizes) {
            const Graph g = k.make(n);
            const int runs = n <= 100 ? 20 : n <= 1000 ? 5 : 1;
            const auto svg = measure([&] { return ours_svg(g.ours); }, runs);
            std::fprintf(stderr, "%s %d: svg %.2f ms\n", k.name, n, svg.ms);
            const auto text = measure([&] { return ours_text(g.ours); }, runs);
            std::fprintf(stderr, "%s %d: text %.2f ms\n", k.name, n, text.ms);
            const auto dot = measure([&] { return dot_svg(g.dot); }, n >= 1000 ? 1 : runs);
            const char* bound = dot.timed_out ? "<" : "";
            fmt::print("{:<8} {:>6} | {:>10.2f} {:>9.1f} | {:>10.2f} {:>9.1f} | {:>1}{:>9.2f} {:>9.1f} | {:>1}{:>8.4f} {:>1}{:>8.4f}\n",
                       k.name, n, svg.ms, svg.rss_kb / 1024.0, text.ms, text.rss_kb / 1024.0, dot.timed_out ? ">" : "",
                       dot.ms, dot.rss_kb / 1024.0, bound, svg.ms / dot.ms, bound, text.ms / dot.ms);
            std::fflush(stdout);
        }
    }
    return 0;
}
