// media-play FILE: plays an audio file on the default output device, showing the position, the peak
// and the 24 band levels. Keys: p pause/resume, s seek ahead 10 s, q quit.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "media/audio/playback.hpp"

namespace {

// Raw keys while playing; the terminal is put back on every way out of main.
struct RawKeys {
    termios saved{};
    bool active = false;
    // Every early exit leaves active false, so the destructor restores only settings that were
    // really changed. Input from a pipe or file takes this path too.
    RawKeys() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // With VMIN and VTIME both 0, read returns at once even with no input; the waiting is done
        // by poll in key().
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawKeys() {
        if (active) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    int key(int wait_ms) const {
        // Without raw mode this still sleeps for the full wait, otherwise main's loop would spin.
        // The result -1 means no key.
        if (!active) return (usleep(unsigned(wait_ms) * 1000), -1);
        pollfd p{STDIN_FILENO, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, wait_ms) > 0 && read(STDIN_FILENO, &c, 1) == 1) return c;
        return -1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    auto source = media::audio::open_audio(argv[1]);
    if (!source) {
        std::fprintf(stderr, "%s: %s\n", argv[1], source.error().message().c_str());
        return 1;
    }
    // Printed before play(), because source is moved from there.
    std::fprintf(stderr, "%u Hz, %u channel(s)%s%s\n", source->sample_rate(), unsigned(source->channels()),
                 source->title() ? ", " : "", source->title() ? source->title()->c_str() : "");
    auto player = media::audio::play(std::move(*source));
    if (!player) {
        std::fprintf(stderr, "%s\n", player.error().message().c_str());
        return 1;
    }
    static const char* kBars[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    // Created after the early returns, so a failed open or play never touches the terminal.
    RawKeys keys;
    int status = 0;
    while (!player->is_finished() && player->is_active()) {
        // This wait also paces the display: with no key pressed it redraws about ten times a
        // second.
        const int k = keys.key(100);
        if (k == 'q') break;
        if (k == 'p') player->is_paused() ? player->resume() : player->pause();
        if (k == 's') {
            const auto at = player->position();
            player->seek(media::Duration{at.secs + 10, at.nanos});
        }
        std::string bars;
        // Rounds a level to one of nine bars: 0.5 gives int(4.5) = 4, the half block. The clamp
        // keeps levels below 0 or above 1 inside the table.
        for (float l : player->spectrum()) bars += kBars[std::min(8, std::max(0, int(l * 8.0f + 0.5f)))];
        const auto at = player->position();
        // The carriage return redraws the same line. Tenths come from whole nanoseconds:
        // 730'000'000 / 100'000'000 is 7.
        std::fprintf(stdout, "\r%4llu.%01u s  peak %.2f  %s%s", static_cast<unsigned long long>(at.secs),
                     at.nanos / 100'000'000u, double(player->peak()), bars.c_str(), player->is_paused() ? "  (paused)" : "");
        std::fflush(stdout);
        // An error sets the exit status but does not end the loop; only q or the player's own
        // state does.
        if (auto e = player->take_error()) {
            std::fprintf(stderr, "\n%s\n", e->message().c_str());
            status = 1;
        }
    }
    std::fprintf(stdout, "\n");
    return status;
}
