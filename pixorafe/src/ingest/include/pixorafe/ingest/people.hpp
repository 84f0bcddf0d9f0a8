#pragma once
// People: stored faces grouped greedily by the similarity of their embeddings. A person is only
// the id written into the faces' person_id ("p:{item}:{face}" of its first face).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pixorafe/sync/replica/replica.hpp"
#include "sqlite-migrate/sqlite.hpp"

namespace pixorafe::ingest::people {

// Faces of one model-set revision only: embeddings of two model sets are never compared, and a
// face stored under two revisions is neither clustered nor counted twice. Faces of deleted items
// are neither counted nor clustered (they lose their person at the next clustering).
std::expected<std::int64_t, sqlite_migrate::SqliteFailure> count_unassigned_faces(sync::replica::Replica& replica,
                                                                                 std::string_view model_rev);

// Recomputes every assignment of the revision's faces and returns the number of people (clusters
// of two or more faces). Faces of other revisions lose their person in the same transaction.
std::expected<std::int64_t, sqlite_migrate::SqliteFailure> cluster_people(sync::replica::Replica& replica,
                                                                         std::string_view model_rev);

// The similarity a face needs to join a cluster.
inline constexpr float JOIN_SIMILARITY = 0.55f;

std::vector<float> normalize(std::span<const float> v);
float dot(std::span<const float> a, std::span<const float> b);

// One face of the list, and the greedy clustering over such a list (the clusters' members as
// positions in the list, in creation order).
struct FaceEntry {
    std::string item_id;
    std::string model_rev;
    std::int64_t face_idx = 0;
    std::vector<float> embedding;
};
std::vector<std::vector<std::size_t>> cluster_faces(const std::vector<FaceEntry>& faces);

}  // namespace pixorafe::ingest::people
