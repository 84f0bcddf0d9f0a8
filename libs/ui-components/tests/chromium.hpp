#pragma once
// Headless Chromium for the browser tests: a page's DOM once its scripts have run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace ui_components_test {

// Runs a program with arguments (no shell) and `input` on its standard input; its standard output
// when it exits with status 0.
inline std::optional<std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& input = {}) {
    common::process::Command c(program);
    c.args(args)
        .stdin_to(common::process::Stdio::Piped)
        .stdout_to(common::process::Stdio::Piped)
        .stderr_to(common::process::Stdio::Null);
    auto child = c.spawn();
    if (!child) return std::nullopt;
    if (!input.empty()) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
        if (!common::process::write_all(child->stdin_pipe().get(), {bytes, input.size()})) return std::nullopt;
    }
    auto out = child->wait_with_output();
    if (!out || !out->status.success()) return std::nullopt;
    return std::string(out->out.begin(), out->out.end());
}

inline bool chromium_available() { return run_program("chromium", {"--version"}).has_value(); }

// The DOM of the page after 3 s of virtual time, with a private profile under `scratch`.
inline std::optional<std::string> chromium_dump_dom(const std::filesystem::path& html, const std::filesystem::path& scratch,
                                                    bool file_access = false) {
    std::vector<std::string> args = {"--headless", "--no-sandbox", "--disable-gpu",
                                     "--user-data-dir=" + (scratch / "profile").string()};
    if (file_access) args.push_back("--allow-file-access-from-files");
    args.insert(args.end(), {"--virtual-time-budget=3000", "--dump-dom", "file://" + html.string()});
    return run_program("chromium", args);
}

}  // namespace ui_components_test
