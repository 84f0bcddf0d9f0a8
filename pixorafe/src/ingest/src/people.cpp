#include "pixorafe/ingest/people.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

#include "pixorafe/ingest/detect.hpp"

namespace pixorafe::ingest::people {

using sqlite_migrate::SqliteFailure;
using sync::replica::Replica;

std::vector<float> normalize(std::span<const float> v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    const float norm = std::sqrt(sum);
    std::vector<float> out(v.begin(), v.end());
    if (!(norm > 1.1920929e-7f)) return out;
    for (float& x : out) x /= norm;
    return out;
}

float dot(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

namespace {

constexpr std::size_t LANES = 16;

// out[j] = sum over k of u[k * LANES + j] * e[k], each lane in element order: the same
// operations as dot(), so the same bits, done for 16 clusters at once. Built for AVX2 as well
// where the processor has it (FMA is not used, so no product is fused with its sum).
typedef float Lanes8 __attribute__((vector_size(32)));

__attribute__((target_clones("avx2", "default"))) void block_dot(const float* u, const float* e, std::size_t dim,
                                                                float* out) {
    Lanes8 lo = {}, hi = {};
    for (std::size_t k = 0; k < dim; ++k) {
        Lanes8 a, b;
        std::memcpy(&a, u + k * LANES, sizeof a);
        std::memcpy(&b, u + k * LANES + 8, sizeof b);
        const float x = e[k];
        lo += a * x;
        hi += b * x;
    }
    std::memcpy(out, &lo, sizeof lo);
    std::memcpy(out + 8, &hi, sizeof hi);
}

struct Cluster {
    std::vector<float> sum;
    std::vector<std::size_t> members;
};

// The clusters' normalised sums, kept current (only the cluster that grew is normalised again)
// and laid out in blocks of LANES clusters, dimension by dimension, so that one face's
// similarities to a whole block are computed together. Each similarity is still the sum over
// the dimensions in element order in 32-bit floats, so the results equal dot() exactly.
class Centroids {
public:
    explicit Centroids(std::size_t dim) : dim_(dim) {}

    void set(std::size_t c, const std::vector<float>& unit) {
        if (c / LANES >= blocks_.size()) blocks_.emplace_back(dim_ * LANES, 0.0f);
        auto& b = blocks_[c / LANES];
        const std::size_t lane = c % LANES;
        for (std::size_t k = 0; k < dim_; ++k) b[k * LANES + lane] = unit[k];
    }

    // Similarities of e (of length dim) to the first n clusters.
    void similarities(const std::vector<float>& e, std::size_t n, std::vector<float>& out) const {
        out.resize(blocks_.size() * LANES);
        for (std::size_t bi = 0; bi * LANES < n; ++bi) {
            block_dot(blocks_[bi].data(), e.data(), dim_, out.data() + bi * LANES);
        }
    }

private:
    std::size_t dim_;
    std::vector<std::vector<float>> blocks_;
};

}  // namespace

std::vector<std::vector<std::size_t>> cluster_faces(const std::vector<FaceEntry>& faces) {
    std::vector<Cluster> clusters;
    std::vector<std::vector<float>> units;  // normalize(sum) of each cluster
    // The block layout serves the usual case of one embedding length throughout; any other
    // length falls back to dot() cluster by cluster.
    const std::size_t dim = faces.empty() ? 0 : faces.front().embedding.size();
    bool uniform = true;
    for (const auto& f : faces) uniform = uniform && f.embedding.size() == dim;
    Centroids centroids(dim);
    std::vector<float> sims;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        auto e = normalize(faces[i].embedding);
        if (uniform && !clusters.empty()) centroids.similarities(e, clusters.size(), sims);
        std::size_t chosen = clusters.size();
        float best = 0.0f;
        for (std::size_t c = 0; c < clusters.size(); ++c) {
            const float s = uniform ? sims[c] : dot(units[c], e);
            // NaN fails both comparisons; equal similarity prefers the later cluster.
            if (s >= JOIN_SIMILARITY && (chosen == clusters.size() || s >= best)) {
                chosen = c;
                best = s;
            }
        }
        if (chosen == clusters.size()) {
            units.push_back(normalize(e));
            if (uniform) centroids.set(chosen, units.back());
            clusters.push_back({std::move(e), {i}});
            continue;
        }
        auto& sum = clusters[chosen].sum;
        const std::size_t n = std::min(sum.size(), e.size());
        for (std::size_t k = 0; k < n; ++k) sum[k] += e[k];
        units[chosen] = normalize(sum);
        if (uniform) centroids.set(chosen, units[chosen]);
        clusters[chosen].members.push_back(i);
    }
    std::vector<std::vector<std::size_t>> out;
    out.reserve(clusters.size());
    for (auto& c : clusters) out.push_back(std::move(c.members));
    return out;
}

std::expected<std::int64_t, SqliteFailure> count_unassigned_faces(Replica& replica, std::string_view model_rev) {
    // Prepared once per replica connection: the library reload asks on every refresh.
    static constexpr const char SQL[] =
        "SELECT COUNT(*) AS n FROM item_faces f WHERE person_id IS NULL AND model_rev = ? "
        "AND NOT EXISTS (SELECT 1 FROM items i WHERE i.id = f.item_id AND i.deleted_at IS NOT NULL)";
    auto st = replica.cached(SQL);
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind(1, model_rev); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    return *row ? sqlite3_column_int64((*st)->raw(), 0) : 0;
}

std::expected<std::int64_t, SqliteFailure> cluster_people(Replica& replica, std::string_view model_rev) {
    auto& conn = replica.conn();
    std::vector<FaceEntry> faces;
    {
        auto st = conn.prepare(
            // The faces of a deleted item (deleted while its detection ran, or since) belong to no
            // person: a person made of them, or founded by one, would show pictures that are gone.
            "SELECT item_id, model_rev, face_idx, embedding FROM item_faces f WHERE model_rev = ? "
            "AND NOT EXISTS (SELECT 1 FROM items i WHERE i.id = f.item_id AND i.deleted_at IS NOT NULL) "
            "ORDER BY item_id, model_rev, face_idx");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, model_rev); !b) return std::unexpected(b.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            const auto blob = st->get_blob("embedding");
            faces.push_back({st->get_text("item_id"), st->get_text("model_rev"), st->get_int("face_idx"),
                             detect::embedding_from_blob(blob)});
        }
    }
    if (faces.empty()) return 0;
    const auto clusters = cluster_faces(faces);

    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    std::int64_t people = 0;
    auto write = [&]() -> std::expected<void, SqliteFailure> {
        if (auto r = conn.exec("UPDATE item_faces SET person_id = NULL"); !r) return r;
        auto st = conn.prepare(
            "UPDATE item_faces SET person_id = ? WHERE item_id = ? AND model_rev = ? AND face_idx = ?");
        if (!st) return std::unexpected(st.error());
        for (const auto& members : clusters) {
            if (members.size() < 2) continue;
            const auto& first = faces[members.front()];
            const std::string person = fmt::format("p:{}:{}", first.item_id, first.face_idx);
            for (std::size_t m : members) {
                const auto& f = faces[m];
                if (auto b = st->bind_all(person, f.item_id, f.model_rev, f.face_idx); !b) return b;
                auto r = st->run();
                (void)st->reset();
                if (!r) return r;
            }
            ++people;
        }
        return conn.exec("COMMIT");
    };
    if (auto r = write(); !r) {
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return std::unexpected(r.error());
    }
    return people;
}

}  // namespace pixorafe::ingest::people
