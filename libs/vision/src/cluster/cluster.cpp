/*
 * Groups embeddings by average linkage: each one starts in a group of its own, and the two groups
 * with the highest mean pairwise cosine similarity merge until no pair reaches the threshold.
 * Similarities go into one n x n table first, and every round sums them again from it, so memory
 * grows with n squared and time with about n cubed.
 */
#include <algorithm>
#include <cmath>

#include "vision/cluster.hpp"

namespace vision {

std::expected<Embedding, VisionError> Embedding::make(std::vector<float> values) {
    if (values.size() != EMBEDDING_DIM) return std::unexpected(VisionError::invalid_embedding_dim(EMBEDDING_DIM, values.size()));
    return Embedding(std::move(values));
}

std::expected<Embedding, VisionError> Embedding::from_slice(std::span<const float> values) {
    if (values.size() != EMBEDDING_DIM) return std::unexpected(VisionError::invalid_embedding_dim(EMBEDDING_DIM, values.size()));
    return Embedding(std::vector<float>(values.begin(), values.end()));
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    // Spans of unequal length are compared over their common prefix.
    const std::size_t n = std::min(a.size(), b.size());
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // A vector of zeros has no direction; 0 is returned instead of the NaN from 0/0.
    if (na == 0.0f || nb == 0.0f) return 0.0f;
    return dot / (std::sqrt(nb) * std::sqrt(na));
}

float Embedding::cosine_similarity(const Embedding& a, const Embedding& b) {
    return vision::cosine_similarity(a.v_, b.v_);
}

std::vector<std::size_t> cluster_embeddings(std::span<const Embedding> embeddings, float threshold) {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    float t = threshold;
    // The negated test also catches NaN, which becomes -1 like any threshold below the range.
    if (!(t >= -1.0f)) t = -1.0f;
    if (t > 1.0f) t = 1.0f;
    // Pairwise similarities once; the linkage of two groups sums them in member order.
    std::vector<float> sim(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) sim[i * n + j] = Embedding::cosine_similarity(embeddings[i], embeddings[j]);
    std::vector<std::vector<std::size_t>> groups(n);
    for (std::size_t k = 0; k < n; ++k) groups[k] = {k};
    while (true) {
        bool found = false;
        float best = 0;
        std::size_t ba = 0, bb = 0;
        for (std::size_t a = 0; a < groups.size(); ++a) {
            for (std::size_t b = a + 1; b < groups.size(); ++b) {
                float sum = 0;
                for (std::size_t i : groups[a])
                    for (std::size_t j : groups[b]) sum += sim[i * n + j];
                const float avg = sum / static_cast<float>(groups[a].size() * groups[b].size());
                if (!(avg >= t)) continue;
                // Strictly greater replaces: on a tie the pair met first (smaller minima) stays.
                if (!found || avg > best) {
                    found = true;
                    best = avg;
                    ba = a;
                    bb = b;
                }
            }
        }
        if (!found) break;
        auto& A = groups[ba];
        A.insert(A.end(), groups[bb].begin(), groups[bb].end());
        // Keeps front() the smallest member, which the tie rule and the final numbering rely on.
        std::sort(A.begin(), A.end());
        // bb is always greater than ba, so the erase does not move the merged group.
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(bb));
    }
    std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
    std::vector<std::size_t> out(n);
    // Groups {0, 2} and {1} give out = {0, 1, 0}.
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::size_t i : groups[g]) out[i] = g;
    return out;
}

}  // namespace vision
