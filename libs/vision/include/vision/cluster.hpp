#pragma once
// Face embeddings and their average-linkage clustering on cosine similarity.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "vision/error.hpp"

namespace vision {

inline constexpr std::size_t EMBEDDING_DIM = 512;

class Embedding {
public:
    static std::expected<Embedding, VisionError> make(std::vector<float> values);
    static std::expected<Embedding, VisionError> from_slice(std::span<const float> values);
    static float cosine_similarity(const Embedding& a, const Embedding& b);
    const std::vector<float>& values() const { return v_; }

private:
    explicit Embedding(std::vector<float> v) : v_(std::move(v)) {}
    std::vector<float> v_;
};

float cosine_similarity(std::span<const float> a, std::span<const float> b);

// One group number per embedding; groups are numbered by their smallest member.
std::vector<std::size_t> cluster_embeddings(std::span<const Embedding> embeddings, float threshold);

}  // namespace vision
