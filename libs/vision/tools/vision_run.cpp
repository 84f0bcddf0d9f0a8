// vision-run --models DIR IMAGE: the faces, labels and text blocks of one picture as JSON lines.
// Kinds whose model files are missing are skipped; with none installed the run fails.

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "json/writer.hpp"
#include "media/image.hpp"
#include "vision/backend.hpp"
#include "common/read_file.hpp"

namespace {

// Writes a key and its array, so the caller must have an object open on w.
void write_box(json::Writer& w, const vision::BBox& b) {
    w.key("box");
    w.begin_array();
    w.float64(b.x);
    w.float64(b.y);
    w.float64(b.w);
    w.float64(b.h);
    w.end_array();
}

// Returns 2 for wrong arguments, which keeps them apart from the 1 used when a run fails.
int usage() {
    std::fputs("usage: vision-run --models DIR IMAGE\n", stderr);
    return 2;
}

}  // namespace

// Reading, decoding or loading failures end the run at once. After that the three detectors run
// independently, so an error in one still lets the others print their results.
int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is only read when it exists.
    if (argc != 4 || std::string(argv[1]) != "--models") return usage();
    const std::string dir = argv[2];
    const auto read = common::read_whole_file(argv[3]);
    if (!read) {
        fmt::print(stderr, "error: cannot read {}\n", argv[3]);
        return 1;
    }
    const std::vector<std::uint8_t> bytes(read->begin(), read->end());
    auto image = media::image::decode_still(bytes);
    if (!image) {
        fmt::print(stderr, "error: {}\n", image.error().message());
        return 1;
    }
    auto backend = vision::backend::load_model_set(dir);
    if (!backend) {
        fmt::print(stderr, "error: vision: {}\n", backend.error().message());
        return 1;
    }
    // b refers to the object held by backend, which must stay alive until the last detector has
    // run.
    auto& b = **backend;
    int status = 0;
    // A kind without its files is passed over; with none installed nothing could run, which is
    // the mistyped or empty folder and no success.
    int missing = 0;
    // Each object gets its own string and writer, and puts adds the newline that keeps it to one
    // line.
    auto line = [](auto&& fill) {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        fill(w);
        w.end_object();
        std::puts(out.c_str());
    };
    // A kind that is not installed only raises the count and leaves the exit status alone. Other
    // errors are printed and set the status to 1, but do not stop the run.
    auto report = [&](const vision::VisionError& e) {
        if (e.kind() == vision::VisionError::Kind::ModelNotInstalled) {
            ++missing;
            return;
        }
        fmt::print(stderr, "error: vision: {}\n", e.message());
        status = 1;
    };
    if (auto faces = b.detect_faces(*image)) {
        for (const auto& f : *faces)
            line([&](json::Writer& w) {
                w.key("kind");
                w.string("face");
                write_box(w, f.bbox);
                w.key("score");
                w.float64(f.score);
                w.key("landmarks");
                w.begin_array();
                // Points are written flat as x, y, x, y, so a reader has to take the numbers in
                // pairs.
                for (const auto& p : f.landmarks) {
                    w.float64(p.x);
                    w.float64(p.y);
                }
                w.end_array();
            });
    } else {
        report(faces.error());
    }
    // Labels carry no box, unlike faces and text blocks.
    if (auto labels = b.detect_objects(*image)) {
        for (const auto& l : *labels)
            line([&](json::Writer& w) {
                w.key("kind");
                w.string("label");
                w.key("label");
                w.string(l.label);
                w.key("score");
                w.float64(l.score);
            });
    } else {
        report(labels.error());
    }
    if (auto blocks = b.recognize_text(*image)) {
        for (const auto& t : *blocks)
            line([&](json::Writer& w) {
                w.key("kind");
                w.string("text");
                w.key("text");
                w.string(t.text);
                write_box(w, t.bbox);
                w.key("score");
                w.float64(t.score);
            });
    } else {
        report(blocks.error());
    }
    // 3 is the number of detector calls above, each of which reports at most once; a fourth call
    // would need this number raised. With two kinds not installed and the third succeeding, the
    // exit status stays 0.
    if (missing == 3) {
        fmt::print(stderr, "error: vision: no model is installed in {}\n", dir);
        return 1;
    }
    return status;
}
