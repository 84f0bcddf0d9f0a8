#pragma once
// Temporary directories and environment for the sync tests.

#include "common/private_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

namespace pixorafe::sync::testing {

// A fresh directory under the private temp dir, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        auto base = common::private_temp_dir();
        if (!base) throw std::runtime_error(base.error());
        std::random_device rd;
        path_ = *base / fmt::format("sync-test-{:08x}{:08x}", rd(), rd());
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points XDG_DATA_HOME at a temporary directory for the test's lifetime, so the token key
// never lands in the real home directory.
class ScopedDataHome {
public:
    ScopedDataHome() : dir_() {
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    }
    ~ScopedDataHome() {
        if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

}  // namespace pixorafe::sync::testing
