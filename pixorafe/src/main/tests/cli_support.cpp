/*
 * Runs programs for the command-line tests and reads back what they leave. A run lays the caller's
 * variables over the test's own environment, collects both output streams through pipes and
 * returns them with the exit status. Other helpers split text into lines, load the library's item
 * rows and make a private runtime directory.
 */
#include "cli_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "sqlite-migrate/sqlite.hpp"

extern char** environ;

namespace cli_test {

Outcome run_pixorafe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {PIXORAFE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env);
}

Outcome run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // An empty value removes the variable: {"HOME", ""} starts the program without HOME, not with
    // HOME set to nothing.
    for (const auto& [k, v] : env) {
        if (v.empty()) vars.erase(k);
        else vars[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The char* arrays point into these strings, so the string vectors must stay unchanged until
    // the spawn returns.
    std::vector<std::string> argv_strings = args;
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the original pipe ends out of the started program; the duplicates on 1
    // and 2 lack the flag and survive.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // With a write end still open here, read would never report end of file and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn " + args.at(0));
    Outcome o;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    // Both pipes are drained together: reading one to its end first could leave the child blocked
    // on the other once that is full.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream can stay in the array.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 3 gives 3; death by a signal gives -1.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

std::vector<LibraryItem> library_items(const std::filesystem::path& db) {
    auto conn = sqlite_migrate::Connection::open_readonly(db.string());
    if (!conn) throw std::runtime_error("open library");
    // Sorted by file name, so tests can rely on positions: a.jpg comes before b.png whatever the
    // import order.
    auto st = conn->prepare(
        "SELECT id, owner, scope, kind, orig_hash, placehash, filename, thumb_hash, preview_hash, avif_hash, camera, "
        "taken_at, tz_offset_min, width, height, lat, lon FROM items ORDER BY filename");
    if (!st) throw std::runtime_error("prepare");
    std::vector<LibraryItem> items;
    for (;;) {
        // Two levels of result: an empty `row` is a failed step, while a false value inside it
        // means the rows are used up.
        auto row = st->step();
        if (!row) throw std::runtime_error("step");
        if (!*row) break;
        LibraryItem i;
        i.id = st->get_text("id");
        i.owner = st->get_text("owner");
        i.scope = st->get_text("scope");
        i.kind = st->get_text("kind");
        i.orig_hash = st->get_text("orig_hash");
        i.placehash = st->get_text("placehash");
        i.filename = st->get_opt_text("filename");
        i.thumb_hash = st->get_opt_text("thumb_hash");
        i.preview_hash = st->get_opt_text("preview_hash");
        i.avif_hash = st->get_opt_text("avif_hash");
        i.camera = st->get_opt_text("camera");
        i.taken_at = st->get_int("taken_at");
        i.tz_offset_min = st->get_opt_int("tz_offset_min");
        i.width = st->get_opt_int("width");
        i.height = st->get_opt_int("height");
        i.lat = st->get_opt_double("lat");
        i.lon = st->get_opt_double("lon");
        items.push_back(std::move(i));
    }
    return items;
}

std::filesystem::path private_runtime_dir(const std::filesystem::path& parent) {
    auto runtime = parent / "run";
    std::filesystem::create_directories(runtime);
    // Set explicitly because create_directories is subject to the umask and leaves an existing
    // directory's mode alone; owner_all is 0700.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    return runtime;
}

}  // namespace cli_test
