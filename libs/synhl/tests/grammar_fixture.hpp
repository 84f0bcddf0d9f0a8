#pragma once
// The grammar home of a whole test program: built before the first test, removed after the last.
#include <gtest/gtest.h>

#include "npm_grammar_home.hpp"

namespace synhl_test {

// One grammar home for a whole test program: built before the first test, removed after the last.
// `names` are loaded at once; `deferred` are only listed, for tests that load them later.
class GrammarEnvironment : public ::testing::Environment {
public:
  GrammarEnvironment(std::vector<std::string> names, std::vector<std::string> deferred = {})
      : names_(std::move(names)), deferred_(std::move(deferred)) {}
  void SetUp() override {
    auto all = names_;
    all.insert(all.end(), deferred_.begin(), deferred_.end());
    home_ = std::make_unique<NpmGrammarHome>(all);
    current() = this;
    ASSERT_TRUE(home_->ok());
    std::string failure = home_->load(names_, SYNHL_GRAMMAR_CACHE);
    ASSERT_EQ(failure, "");
  }
  void TearDown() override {
    current() = nullptr;
    home_.reset();
  }
  std::string load_deferred() { return home_->load(deferred_, SYNHL_GRAMMAR_CACHE); }
  NpmGrammarHome& home() { return *home_; }
  static GrammarEnvironment*& current() {
    static GrammarEnvironment* env = nullptr;
    return env;
  }

private:
  std::vector<std::string> names_;
  std::vector<std::string> deferred_;
  std::unique_ptr<NpmGrammarHome> home_;
};

inline std::string load_deferred() { return GrammarEnvironment::current()->load_deferred(); }

}  // namespace synhl_test
