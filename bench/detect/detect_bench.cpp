// People clustering and the storing of detections, each against a reference in the same run.
//   detect_bench [faces...]   (default 10000 50000)

#include <cblas.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.hpp"
#include "pixorafe/ingest/detect.hpp"
#include "pixorafe/ingest/people.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pixorafe::ingest;

// Length of an embedding. The matrix rows, the centroid loops and the BLAS call all assume it, so
// an embedding of another length must not reach the clustering reference.
constexpr int DIM = 512;

// Faces of `people` identities with noise, each of unit length.
std::vector<people::FaceEntry> make_faces(std::size_t n, int identities, unsigned seed) {
    // The fixed seed gives repeated runs the same faces, so their times and cluster counts can be
    // compared.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(static_cast<std::size_t>(identities));
    for (auto& c : centres) {
        c.resize(DIM);
        for (auto& x : c) x = g(rng);
        // Unit length gives the noise added below the same relative size for every identity.
        c = people::normalize(c);
    }
    std::vector<people::FaceEntry> faces(n);
    std::uniform_int_distribution<int> pick(0, identities - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = centres[static_cast<std::size_t>(pick(rng))];
        std::vector<float> e(DIM);
        // Noise of 0.03 in each of 512 components has a length of about 0.03 * sqrt(512) = 0.68
        // against a centre of length 1. A face thus has a cosine of roughly 0.83 with its centre,
        // and two faces of one identity roughly 0.68 with each other.
        for (int k = 0; k < DIM; ++k) e[static_cast<std::size_t>(k)] = c[static_cast<std::size_t>(k)] + 0.03f * g(rng);
        // The identity picked is not kept in the entry: clustering has only the embedding to find
        // it by.
        faces[i] = {fmt::format("item{:06}", i), "rev", 0, people::normalize(e)};
    }
    return faces;
}

// The same greedy clustering with the similarities of one face to every cluster centroid taken as
// one matrix-vector product.
std::size_t reference_clusters(const std::vector<people::FaceEntry>& faces) {
    // Row k is the normalised form of sums[k]. Both must grow and change together, and the rows
    // stay contiguous so that BLAS can read them as one matrix.
    std::vector<float> units;  // clusters x DIM, row-major
    std::vector<std::vector<float>> sums;
    std::vector<float> sims;
    for (const auto& f : faces) {
        const auto e = people::normalize(f.embedding);
        const int c = static_cast<int>(sums.size());
        int chosen = -1;
        // The first face has no centroid to be compared with, so it skips the product and founds
        // cluster 0.
        if (c > 0) {
            sims.resize(static_cast<std::size_t>(c));
            // Rows and face are of unit length, so each dot product is a cosine similarity. Beta
            // is 0, so what an earlier face left in sims does not count.
            cblas_sgemv(CblasRowMajor, CblasNoTrans, c, DIM, 1.0f, units.data(), DIM, e.data(), 1, 0.0f, sims.data(), 1);
            float best = 0;
            // The comparison with best is >=, so on a tie the later cluster wins: if clusters 2
            // and 5 both pass the threshold with the same highest similarity, 5 is chosen.
            // Changing it to > could alter the clusters.
            for (int k = 0; k < c; ++k)
                if (sims[static_cast<std::size_t>(k)] >= people::JOIN_SIMILARITY && (chosen < 0 || sims[static_cast<std::size_t>(k)] >= best)) {
                    chosen = k;
                    best = sims[static_cast<std::size_t>(k)];
                }
        }
        if (chosen < 0) {
            sums.push_back(e);
            const auto u = people::normalize(e);
            units.insert(units.end(), u.begin(), u.end());
        } else {
            // The plain sum is enough, with no member count: dividing by the count would not
            // change the direction, and the row is normalised anyway.
            auto& s = sums[static_cast<std::size_t>(chosen)];
            for (int k = 0; k < DIM; ++k) s[static_cast<std::size_t>(k)] += e[static_cast<std::size_t>(k)];
            const auto u = people::normalize(s);
            // Overwrites the cluster's row in place; cluster 3, for example, starts at float 3 *
            // 512 = 1536.
            std::copy(u.begin(), u.end(), units.begin() + static_cast<std::ptrdiff_t>(chosen) * DIM);
        }
    }
    return sums.size();
}

// One face, three labels and two text blocks: with the three deletes, storing an item takes nine
// statements. The constant 0.044 makes the embedding almost unit length (0.044 * sqrt(512) is
// about 0.996).
detect::ItemDetections item(std::size_t i) {
    detect::ItemDetections d;
    d.item_id = fmt::format("item{:06}", i);
    d.model_rev = "rev";
    std::vector<float> e(DIM, 0.044f);
    d.faces = {{0, "[10.0,20.0,30.5,40.0]", e}};
    d.labels = {{"dog", 0.8f}, {"person", 0.9f}, {"tree", 0.4f}};
    d.texts = {{0, "[1.0,2.0,3.0,4.0]", "PIXORA"}, {2, "[5.0,6.0,7.0,8.0]", "2024"}};
    return d;
}

// Accepts the success codes of open, exec, prepare and step alike; any other code ends the
// program, so no timing is printed after a failed statement.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The statements of one store through the C API, prepared once.
struct RawStore {
    sqlite3* db = nullptr;
    sqlite3_stmt* del[3]{};
    sqlite3_stmt *face = nullptr, *label = nullptr, *text = nullptr;
    explicit RawStore(const fs::path& path) {
        check(sqlite3_open(path.c_str(), &db), db);
        // With WAL, synchronous = NORMAL spares a sync at each commit. The busy timeout and
        // synchronous settings belong to this connection alone, so they must be set here.
        check(sqlite3_exec(db, "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;",
                           nullptr, nullptr, nullptr), db);
        const char* dels[] = {"DELETE FROM item_faces WHERE item_id = ? AND model_rev = ?",
                              "DELETE FROM item_labels WHERE item_id = ? AND model_rev = ?",
                              "DELETE FROM item_text WHERE item_id = ? AND model_rev = ?"};
        // Preparing compiles against the schema, so the tables must already exist in the file.
        for (int i = 0; i < 3; ++i) check(sqlite3_prepare_v2(db, dels[i], -1, &del[i], nullptr), db);
        check(sqlite3_prepare_v2(db, "INSERT INTO item_faces (item_id, model_rev, face_idx, box, embedding, person_id, rev) VALUES (?, ?, ?, ?, ?, NULL, 0)", -1, &face, nullptr), db);
        check(sqlite3_prepare_v2(db, "INSERT INTO item_labels (item_id, model_rev, label, score, rev) VALUES (?, ?, ?, ?, 0)", -1, &label, nullptr), db);
        check(sqlite3_prepare_v2(db, "INSERT INTO item_text (item_id, model_rev, block_idx, box, text, rev) VALUES (?, ?, ?, ?, ?, 0)", -1, &text, nullptr), db);
    }
    ~RawStore() {
        // Statements go before the connection: sqlite3_close refuses to close while any is
        // unfinalised.
        for (auto* s : del) sqlite3_finalize(s);
        sqlite3_finalize(face);
        sqlite3_finalize(label);
        sqlite3_finalize(text);
        sqlite3_close(db);
    }
    void run(sqlite3_stmt* s) {
        check(sqlite3_step(s), db);
        // A stepped statement must be reset before it can be bound again for the next row.
        sqlite3_reset(s);
    }
    void store(const detect::ItemDetections& d) {
        // Takes the write lock at the start; each item is a transaction of its own.
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        // Old rows of the same item and revision go first, so storing an item again in a later
        // turn replaces its rows instead of adding to them.
        for (auto* s : del) {
            sqlite3_bind_text(s, 1, d.item_id.data(), static_cast<int>(d.item_id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, d.model_rev.data(), static_cast<int>(d.model_rev.size()), SQLITE_TRANSIENT);
            run(s);
        }
        for (const auto& f : d.faces) {
            const auto blob = detect::embedding_to_blob(f.embedding);
            sqlite3_bind_text(face, 1, d.item_id.data(), static_cast<int>(d.item_id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(face, 2, d.model_rev.data(), static_cast<int>(d.model_rev.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(face, 3, f.face_idx);
            sqlite3_bind_text(face, 4, f.box.data(), static_cast<int>(f.box.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(face, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            run(face);
        }
        for (const auto& l : d.labels) {
            sqlite3_bind_text(label, 1, d.item_id.data(), static_cast<int>(d.item_id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(label, 2, d.model_rev.data(), static_cast<int>(d.model_rev.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(label, 3, l.label.data(), static_cast<int>(l.label.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(label, 4, static_cast<double>(l.score));
            run(label);
        }
        for (const auto& t : d.texts) {
            sqlite3_bind_text(text, 1, d.item_id.data(), static_cast<int>(d.item_id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(text, 2, d.model_rev.data(), static_cast<int>(d.model_rev.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(text, 3, t.block_idx);
            sqlite3_bind_text(text, 4, t.box.data(), static_cast<int>(t.box.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(text, 5, t.text.data(), static_cast<int>(t.text.size()), SQLITE_TRANSIENT);
            run(text);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Keeps the sgemv reference on one thread, so its time does not depend on the number of cores.
    openblas_set_num_threads(1);
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 50000};

    for (std::size_t n : sizes) {
        const auto faces = make_faces(n, 200, 7);
        std::size_t ours_n = 0, ref_n = 0;
        const auto [ours, ref] = bench::pair_ms(
            3, [&] { ours_n = people::cluster_faces(faces).size(); }, [&] { ref_n = reference_clusters(faces); });
        fmt::print("cluster_people {} faces ({} clusters / reference {}): ours {:.1f} ms, OpenBLAS sgemv {:.1f} ms, ratio {:.2f}x\n",
                   n, ours_n, ref_n, ours, ref, ours / ref);
    }

    const fs::path dir = fs::temp_directory_path() / fmt::format("detect-bench-{}", ::getpid());
    fs::create_directories(dir);
    {
        auto replica = pixorafe::sync::replica::open_replica(dir / "ours.sqlite");
        // Opened so that the raw file gets the replica's tables before RawStore prepares its
        // statements.
        auto other = pixorafe::sync::replica::open_replica(dir / "raw.sqlite");
        if (!replica || !other) {
            std::fprintf(stderr, "cannot open the replicas\n");
            return 1;
        }
        RawStore raw(dir / "raw.sqlite");
        std::vector<detect::ItemDetections> items;
        // Built before the timing starts, so both sides store the same ready-made items.
        for (std::size_t i = 0; i < 1000; ++i) items.push_back(item(i));
        const auto [ours, ref] = bench::pair_ms(
            3,
            [&] {
                for (const auto& d : items)
                    if (!detect::store_detections(*replica, d)) std::exit(1);
            },
            [&] {
                for (const auto& d : items) raw.store(d);
            });
        fmt::print("store_detections 1000 items: ours {:.1f} ms, raw sqlite3 {:.1f} ms, ratio {:.2f}x\n", ours, ref,
                   ours / ref);
    }
    // The block above has ended, so the connections are closed before their files are removed.
    fs::remove_all(dir);
    return 0;
}
