#include "pixorafe/ingest/people.hpp"

#include <cmath>

#include <fmt/format.h>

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

struct Cluster {
    std::vector<float> sum;
    // normalize(sum), kept current: only the cluster that grew is normalised again.
    std::vector<float> unit;
    std::vector<std::size_t> members;
};

}  // namespace

std::vector<std::vector<std::size_t>> cluster_faces(const std::vector<FaceEntry>& faces) {
    std::vector<Cluster> clusters;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        auto e = normalize(faces[i].embedding);
        Cluster* chosen = nullptr;
        float best = 0.0f;
        for (auto& c : clusters) {
            const float s = dot(c.unit, e);
            // NaN fails both comparisons; equal similarity prefers the later cluster.
            if (s >= JOIN_SIMILARITY && (!chosen || s >= best)) {
                chosen = &c;
                best = s;
            }
        }
        if (!chosen) {
            Cluster c;
            c.unit = normalize(e);
            c.sum = std::move(e);
            c.members.push_back(i);
            clusters.push_back(std::move(c));
            continue;
        }
        const std::size_t n = std::min(chosen->sum.size(), e.size());
        for (std::size_t k = 0; k < n; ++k) chosen->sum[k] += e[k];
        chosen->unit = normalize(chosen->sum);
        chosen->members.push_back(i);
    }
    std::vector<std::vector<std::size_t>> out;
    out.reserve(clusters.size());
    for (auto& c : clusters) out.push_back(std::move(c.members));
    return out;
}

std::expected<std::int64_t, SqliteFailure> count_unassigned_faces(Replica& replica, std::string_view model_rev) {
    auto st = replica.conn().prepare("SELECT COUNT(*) AS n FROM item_faces WHERE person_id IS NULL AND model_rev = ?");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, model_rev); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row ? st->get_int("n") : 0;
}

std::expected<std::int64_t, SqliteFailure> cluster_people(Replica& replica, std::string_view model_rev) {
    auto& conn = replica.conn();
    std::vector<FaceEntry> faces;
    {
        auto st = conn.prepare(
            "SELECT item_id, model_rev, face_idx, embedding FROM item_faces WHERE model_rev = ? "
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
