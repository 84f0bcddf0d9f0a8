// People clustering on real replica files.

#include <cmath>
#include <random>

#include <sqlite3.h>

#include "detect_support.hpp"
#include "pixorafe/ingest/people.hpp"

namespace {

using namespace detect_test;
using namespace pixorafe::ingest;

constexpr const char* REV = "rev-a";

// Writes a face row directly, without a row for its item, so a test that needs the item's state
// must add it separately. It returns void because ASSERT_TRUE leaves the function with a plain
// return; a failure here ends the helper, not the calling test.
void add_face(ReplicaDir& db, const std::string& item, int idx, std::vector<float> emb, const char* rev = REV,
              const char* person = nullptr) {
    auto st = db.r().conn().prepare(
        "INSERT INTO item_faces (item_id, model_rev, face_idx, box, embedding, person_id, rev) "
        "VALUES (?, ?, ?, '[0.0,0.0,1.0,1.0]', ?, ?, 0)");
    ASSERT_TRUE(st);
    auto blob = detect::embedding_to_blob(emb);
    // Fills parameters 1 to 3, which is why the embedding is number 4 and the person number 5.
    ASSERT_TRUE(st->bind_all(item, rev, idx));
    ASSERT_TRUE(st->bind_blob(4, blob.data(), blob.size()));
    // NULL is how a face without a person is stored, and it is what the count of unassigned faces
    // looks for.
    ASSERT_TRUE(person ? st->bind(5, person) : st->bind_null(5));
    ASSERT_TRUE(st->run());
}

// The components are kept as given: unit(2, 0) has length 2. Scaling is left to the clustering,
// which the table below relies on.
std::vector<float> unit(float x, float y, float z = 0) { return {x, y, z}; }

// SQLite counts the rows inserted, updated or deleted since the connection was opened. Equal
// values before and after mean that no row was written; reads do not show.
int statements_run(ReplicaDir& db) { return sqlite3_total_changes(db.r().conn().raw()); }

TEST(People, NormalizeAndDot) {
    EXPECT_EQ(people::normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
    // Vectors of zero or nearly zero length come back unchanged, which avoids dividing by a length
    // that carries no direction.
    EXPECT_EQ(people::normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_EQ(people::normalize(std::vector<float>{1e-8f}), (std::vector<float>{1e-8f}));
    // Only the common length is multiplied: 1*4 + 2*5 = 14, and the third component is ignored. An
    // empty vector therefore gives 0.
    EXPECT_EQ(people::dot(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
    EXPECT_EQ(people::dot(std::vector<float>{}, std::vector<float>{4, 5}), 0.0f);
}

TEST(People, ClusteringTable) {
    struct Face {
        std::string item;
        int idx;
        std::vector<float> emb;
    };
    struct Case {
        const char* name;
        std::vector<Face> faces;
        // Clusters of at least two faces; a face left alone is no person and keeps NULL.
        std::int64_t people;
        std::vector<std::string> persons;  // person_id by (item_id, face_idx)
    };
    // Faces are taken by item id and face index, not in the order of insertion: b is stored first,
    // yet the person is named p:a:3 after its first face in that order. A zero vector has
    // similarity 0 to everything, which is below the threshold, so even two of them stay apart.
    const Case cases[] = {
        {"identical pair", {{"b", 0, unit(1, 0)}, {"a", 3, unit(2, 0)}}, 1, {"p:a:3", "p:a:3"}},
        {"three dissimilar", {{"a", 0, unit(1, 0, 0)}, {"b", 0, unit(0, 1, 0)}, {"c", 0, unit(0, 0, 1)}}, 0,
         {"NULL", "NULL", "NULL"}},
        // c is equally close (0.6) to a's and b's clusters: it joins the later one, b's.
        {"tie goes to the later cluster",
         {{"a", 0, unit(0.6f, 0.8f)}, {"b", 0, unit(0.6f, -0.8f)}, {"c", 0, unit(1, 0)}},
         1,
         {"NULL", "p:b:0", "p:b:0"}},
        {"zero vector founds its own cluster", {{"a", 0, unit(0, 0)}, {"b", 0, unit(0, 0)}, {"c", 0, unit(1, 0)}}, 0,
         {"NULL", "NULL", "NULL"}},
    };
    for (const auto& c : cases) {
        ReplicaDir db;
        for (const auto& f : c.faces) add_face(db, f.item, f.idx, f.emb);
        EXPECT_EQ(*people::count_unassigned_faces(db.r(), REV), static_cast<std::int64_t>(c.faces.size()));
        auto r = people::cluster_people(db.r(), REV);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.people) << c.name;
        EXPECT_EQ(db.column("SELECT coalesce(person_id, 'NULL') FROM item_faces ORDER BY item_id, face_idx"),
                  c.persons)
            << c.name;
    }
}

TEST(People, ExactlyTheThresholdJoins) {
    // Both start as the same vector. If the search below finds no match, their similarity stays 1
    // and the assertion after it fails, so the test cannot pass by accident.
    std::vector<people::FaceEntry> faces = {{"a", REV, 0, {1, 0}}, {"b", REV, 0, {1, 0}}};
    // Find a pair of unit vectors whose computed similarity is exactly 0.55f.
    float y = 0;
    // Steps through every float in the range, because scaling rounds and the pair that lands
    // exactly on the threshold cannot be written down in advance.
    for (float x = 0.54f; x < 0.56f; x = std::nextafter(x, 1.0f)) {
        y = std::sqrt(1.0f - x * x);
        auto n = people::normalize(std::vector<float>{x, y});
        if (people::dot(std::vector<float>{1, 0}, n) == 0.55f) {
            faces[1].embedding = {x, y};
            break;
        }
    }
    ASSERT_EQ(people::dot(people::normalize(faces[0].embedding), people::normalize(faces[1].embedding)), 0.55f);
    EXPECT_EQ(people::cluster_faces(faces).size(), 1u);
    // The smallest possible step down in x puts the similarity just under the threshold.
    // cluster_faces also returns clusters of one, so the split shows as two.
    faces[1].embedding[0] = std::nextafter(faces[1].embedding[0], 0.0f);
    EXPECT_EQ(people::cluster_faces(faces).size(), 2u);
}

TEST(People, EmptyRunsNoStatement) {
    ReplicaDir db;
    // The only face belongs to another revision, so there is nothing to cluster for the current
    // one. Its person must survive: the run has to stop before the step that clears old
    // assignments.
    add_face(db, "x", 0, unit(1, 0), "rev-old", "p:x:0");
    const int before = statements_run(db);
    auto r = people::cluster_people(db.r(), REV);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(statements_run(db), before);
    EXPECT_EQ(db.column("SELECT person_id FROM item_faces"), (std::vector<std::string>{"p:x:0"}));
}

TEST(People, OnlyTheCurrentRevisionIsClusteredAndCounted) {
    ReplicaDir db;
    // The same two faces stored under two revisions, and an old face that would bridge them.
    add_face(db, "a", 0, unit(1, 0), "rev-old", "p:a:0");
    add_face(db, "b", 0, unit(1, 0), "rev-old");
    add_face(db, "a", 0, unit(1, 0));
    // Compared with (1, 0) this scores 0.9 / sqrt(0.82), about 0.99, and joins a. The face of c
    // scores only about 0.06 against their sum and stays alone.
    add_face(db, "b", 0, unit(0.9f, 0.1f));
    add_face(db, "c", 0, unit(0, 1));
    EXPECT_EQ(*people::count_unassigned_faces(db.r(), REV), 3);
    auto r = people::cluster_people(db.r(), REV);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(db.column("SELECT model_rev || ' ' || item_id || ' ' || coalesce(person_id, 'NULL') FROM item_faces "
                        "ORDER BY model_rev, item_id"),
              (std::vector<std::string>{"rev-a a p:a:0", "rev-a b p:a:0", "rev-a c NULL", "rev-old a NULL",
                                        "rev-old b NULL"}));
    EXPECT_EQ(*people::count_unassigned_faces(db.r(), REV), 1);
    // A second run on unchanged data writes the same ids.
    ASSERT_EQ(*people::cluster_people(db.r(), REV), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM item_faces WHERE person_id = 'p:a:0'"), 2);
}

// Faces of deleted items (deleted while detection ran, or later) are no one's: they found no
// person, join none and are not waiting for one.
TEST(People, FacesOfDeletedItemsAreLeftOut) {
    ReplicaDir db;
    db.add({.id = "a", .deleted_at = 5});
    db.add({.id = "b"});
    db.add({.id = "c"});
    db.add({.id = "d", .deleted_at = 5});
    db.add({.id = "e", .deleted_at = 5});
    // a (deleted) comes first and would found the person of b and c; d and e, both deleted,
    // would make a person of their own.
    add_face(db, "a", 0, unit(1, 0, 0), REV, "p:a:0");
    add_face(db, "b", 0, unit(1, 0, 0));
    add_face(db, "c", 0, unit(1, 0, 0));
    add_face(db, "d", 0, unit(0, 1, 0));
    add_face(db, "e", 0, unit(0, 1, 0));
    // A face whose item row is not in the replica is not a deleted item's.
    add_face(db, "f", 0, unit(0, 0, 1));
    // The faces of b, c and f. Since f has no item row, a plain inner join with the items would
    // lose it; only a row that is marked deleted excludes a face.
    EXPECT_EQ(*people::count_unassigned_faces(db.r(), REV), 3);
    auto r = people::cluster_people(db.r(), REV);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(db.column("SELECT item_id || ' ' || coalesce(person_id, 'NULL') FROM item_faces ORDER BY item_id"),
              (std::vector<std::string>{"a NULL", "b p:b:0", "c p:b:0", "d NULL", "e NULL", "f NULL"}));
    // Only f is left waiting for a person.
    EXPECT_EQ(*people::count_unassigned_faces(db.r(), REV), 1);
}

TEST(People, FailedWriteKeepsPreviousAssignments) {
    ReplicaDir db;
    add_face(db, "a", 0, unit(1, 0), REV, "old");
    add_face(db, "b", 0, unit(1, 0), REV, "old");
    // The trigger lets person ids be cleared and refuses only new ones, so a run fails after it
    // may already have cleared the old ones. ABORT undoes the failing statement but leaves the
    // transaction open, so the run must roll back itself; the checks below look for the closed
    // transaction and the old ids.
    db.exec("CREATE TEMP TRIGGER no BEFORE UPDATE OF person_id ON item_faces WHEN NEW.person_id IS NOT NULL "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = people::cluster_people(db.r(), REV);
    ASSERT_FALSE(r);
    EXPECT_FALSE(db.r().conn().in_transaction());
    EXPECT_EQ(db.column("SELECT person_id FROM item_faces"), (std::vector<std::string>{"old", "old"}));
}

}  // namespace

namespace {

// The clustering as written out plainly: every similarity through normalize() and dot().
std::vector<std::vector<std::size_t>> plain_clusters(const std::vector<people::FaceEntry>& faces) {
    // One running sum of scaled embeddings per cluster, at the same index as its members. It is
    // scaled only when compared, so each face keeps equal weight however large the cluster grows.
    std::vector<std::vector<float>> sums;
    std::vector<std::vector<std::size_t>> members;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        auto e = people::normalize(faces[i].embedding);
        int chosen = -1;
        float best = 0;
        for (std::size_t c = 0; c < sums.size(); ++c) {
            const float s = people::dot(people::normalize(sums[c]), e);
            // The threshold itself is enough, and >= best lets a later cluster win a tie. The test
            // on chosen is needed for the first match, when best holds no similarity yet.
            if (s >= 0.55f && (chosen < 0 || s >= best)) {
                chosen = static_cast<int>(c);
                best = s;
            }
        }
        if (chosen < 0) {
            sums.push_back(e);
            members.push_back({i});
            continue;
        }
        auto& sum = sums[static_cast<std::size_t>(chosen)];
        // The sum keeps the length of the face that founded the cluster: a shorter face adds to
        // its first components only, and the extra ones of a longer face are dropped.
        for (std::size_t k = 0; k < std::min(sum.size(), e.size()); ++k) sum[k] += e[k];
        members[static_cast<std::size_t>(chosen)].push_back(i);
    }
    return members;
}

TEST(People, BlockedSimilaritiesMatchThePlainClustering) {
    // A fixed seed makes each run draw the same faces, so a mismatch can be repeated.
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (bool mixed_lengths : {false, true}) {
        std::vector<std::vector<float>> centres(40, std::vector<float>(64));
        for (auto& c : centres)
            for (auto& x : c) x = g(rng);
        std::vector<people::FaceEntry> faces;
        for (int i = 0; i < 600; ++i) {
            // 7 and 40 share no factor, so the faces go round all 40 centres (0, 7, 14, 21, 28,
            // 35, 2, ...) before one repeats. Neighbouring faces belong to different people, and
            // each centre gets 15 faces.
            auto e = centres[static_cast<std::size_t>(i * 7 % 40)];
            for (auto& x : e) x += 0.6f * g(rng);
            // Cuts 12 of the 600 faces to 48 components, so that vectors of unequal length meet
            // within one run.
            if (mixed_lengths && i % 50 == 0) e.resize(48);
            faces.push_back({"i", "r", i, e});
        }
        const auto got = people::cluster_faces(faces);
        EXPECT_EQ(got, plain_clusters(faces)) << mixed_lengths;
        // These bounds keep the comparison meaningful: a single large cluster or 600 lone faces
        // would match the reference too easily.
        EXPECT_GT(got.size(), 30u);
        EXPECT_LT(got.size(), 300u);
    }
}

}  // namespace
