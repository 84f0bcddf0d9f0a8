#pragma once
// A blob store for tests that hands every call on to a FileBlobStore: a test overrides a call
// to fail it, or to run a step of its own between two of the caller's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pixoraserver_repo/blobs.hpp"

namespace repo_test {

using pixoraserver::repo::BlobClass;
using pixoraserver::repo::BlobStore;
using pixoraserver::repo::FileBlobStore;
using pixoraserver::repo::RepoResult;

// A store that hands every call on to a FileBlobStore; tests override what they need.
struct Forwarding : BlobStore {
    FileBlobStore& inner;
    explicit Forwarding(FileBlobStore& s) : inner(s) {}
    RepoResult<std::uint64_t> staged_len(BlobClass c, std::string_view h) override { return inner.staged_len(c, h); }
    RepoResult<std::uint64_t> write_staged_chunk(BlobClass c, std::string_view h,
                                                 std::span<const unsigned char> b) override {
        return inner.write_staged_chunk(c, h, b);
    }
    RepoResult<void> commit_staged(BlobClass c, std::string_view h) override { return inner.commit_staged(c, h); }
    RepoResult<void> put(BlobClass c, std::string_view h, std::span<const unsigned char> b) override {
        return inner.put(c, h, b);
    }
    RepoResult<std::optional<std::pair<std::filesystem::path, BlobClass>>> locate(std::string_view h) override {
        return inner.locate(h);
    }
    RepoResult<std::vector<std::string>> list(BlobClass c) override { return inner.list(c); }
    RepoResult<void> remove(BlobClass c, std::string_view h) override { return inner.remove(c, h); }
    RepoResult<std::uint64_t> sweep_staging(std::uint64_t a) override { return inner.sweep_staging(a); }
    RepoResult<std::optional<std::int64_t>> stored_at(BlobClass c, std::string_view h) override {
        return inner.stored_at(c, h);
    }
    RepoResult<bool> remove_if_older(BlobClass c, std::string_view h, std::int64_t cutoff) override {
        return inner.remove_if_older(c, h, cutoff);
    }
    RepoResult<bool> keep(BlobClass c, std::string_view h) override { return inner.keep(c, h); }
};

}  // namespace repo_test
