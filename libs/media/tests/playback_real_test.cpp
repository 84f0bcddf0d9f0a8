// Playback of real files: through a fake output whose callback the test drives, and through SDL's
// disk driver, which writes what the device would play to a file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "media/audio/playback.hpp"
#include "test_support.hpp"

using namespace media;
using namespace media::audio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An output whose stream plays only when the test asks it to.
class FakeOutput final : public AudioOutput {
public:
    struct State {
        std::mutex m;
        Callbacks cb;
        bool started = false;
        std::string refuse_build, refuse_start;
        bool no_device = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    class Stream final : public AudioStream {
    public:
        explicit Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}
        ~Stream() override {
            std::lock_guard lock(s_->m);
            s_->started = false;
            s_->cb = {};
        }
        std::expected<void, std::string> start() override {
            std::lock_guard lock(s_->m);
            if (!s_->refuse_start.empty()) return std::unexpected(s_->refuse_start);
            s_->started = true;
            return {};
        }

    private:
        std::shared_ptr<State> s_;
    };

    bool has_default_device() override { return !state->no_device; }
    std::expected<std::unique_ptr<AudioStream>, std::string> build_stream(std::uint16_t, std::uint32_t,
                                                                          Callbacks cb) override {
        std::lock_guard lock(state->m);
        if (!state->refuse_build.empty()) return std::unexpected(state->refuse_build);
        state->cb = std::move(cb);
        return std::make_unique<Stream>(state);
    }
    // One device buffer of n samples, as the device would ask for it.
    std::vector<float> pull(std::size_t n) {
        std::vector<float> buf(n, -9.0f);
        std::lock_guard lock(state->m);
        if (state->started && state->cb.output) state->cb.output(buf);
        return buf;
    }
    void fail(const std::string& text) {
        std::lock_guard lock(state->m);
        state->cb.error(text);
    }
};

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return f();
}

class Playback : public ::testing::Test {
protected:
    media_test::TempDir tmp;
    fs::path wav(const std::string& name, double seconds) {
        const fs::path p = tmp / name;
        EXPECT_TRUE(media_test::run_ffmpeg({"-f", "lavfi", "-i",
                                            "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
                                                ",pan=stereo|c0=c0|c1=0.5*c0",
                                            "-c:a", "pcm_f32le", p.string()}));
        return p;
    }
};

}  // namespace

TEST_F(Playback, TheCallbackPlaysTheQueueWithTheVolume) {
    const auto file = wav("a.wav", 3.0);
    const auto decoded = decode_all(file);
    ASSERT_TRUE(decoded);
    auto out = std::make_shared<FakeOutput>();
    auto player = play_with(*open_audio(file), out);
    ASSERT_TRUE(player) << player.error().message();
    // A fresh player: zero levels; the decoder runs up to one second ahead.
    for (float l : player->spectrum()) EXPECT_EQ(l, 0.0f);
    player->set_volume(3.0f);
    EXPECT_EQ(player->volume(), 2.0f);
    player->set_volume(-1.0f);
    EXPECT_EQ(player->volume(), 0.0f);
    player->set_volume(0.5f);
    ASSERT_TRUE(eventually([&] { return player->peak() > 0.1f; }));
    EXPECT_NEAR(player->peak(), 0.125f, 0.01f);  // measured before the volume
    // Give the decoder time to fill its one second ahead, then play half of it.
    std::this_thread::sleep_for(500ms);
    std::vector<float> heard;
    while (heard.size() < 48000) {
        auto b = out->pull(4800);
        heard.insert(heard.end(), b.begin(), b.end());
    }
    for (std::size_t i = 0; i < 48000; ++i) ASSERT_EQ(heard[i], decoded->samples[i] * 0.5f) << i;
    EXPECT_EQ(player->position(), (Duration{0, 500'000'000}));  // 48000 samples at 48 kHz stereo
    auto levels = player->spectrum();
    out->pull(4096);  // the analyser sees buffers from the first spectrum call on
    levels = player->spectrum();
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.0f);

    // Paused: silence, the position stands still and the levels decay.
    player->pause();
    EXPECT_TRUE(player->is_paused());
    const auto before = player->position();
    const auto quiet = out->pull(4800);
    for (float x : quiet) ASSERT_EQ(x, 0.0f);
    EXPECT_EQ(player->position(), before);
    player->resume();

    // Seeking: the position jumps to where the reader landed before anything new plays; two
    // seeks before the thread looks apply only the second.
    player->seek(Duration{0, 500'000'000});
    player->seek(Duration{2, 0});
    ASSERT_TRUE(eventually([&] { return player->position() == Duration{2, 0}; }));
    std::this_thread::sleep_for(300ms);
    std::vector<float> after;
    while (after.size() < 48000) {
        auto b = out->pull(4800);
        after.insert(after.end(), b.begin(), b.end());
    }
    for (std::size_t i = 0; i < 48000; ++i) ASSERT_EQ(after[i], decoded->samples[192000 + i] * 0.5f) << i;

    // Draining to the end.
    while (!player->is_finished()) out->pull(4800);
    EXPECT_FALSE(player->take_error());
    EXPECT_TRUE(eventually([&] { return !player->is_active(); }));
}

TEST_F(Playback, SeekingWhilePausedAndAfterDecodingFinished) {
    const auto file = wav("b.wav", 1.5);
    auto out = std::make_shared<FakeOutput>();
    auto player = play_with(*open_audio(file), out);
    ASSERT_TRUE(player);
    // 1.5 s: decoding stops at the one-second queue; playing half a second lets it finish.
    std::size_t pulled = 0;
    while (!eventually([&] { return player->is_finished() || pulled > 200000; }, 20ms)) {
        out->pull(4800);
        pulled += 4800;
    }
    player->pause();
    player->seek(Duration{0, 250'000'000});
    ASSERT_TRUE(eventually([&] { return player->position() == Duration{0, 250'000'000}; }));
    EXPECT_FALSE(player->is_finished());
    for (float x : out->pull(4800)) ASSERT_EQ(x, 0.0f);  // nothing heard until resume
    player->resume();
    auto b = out->pull(4800);
    EXPECT_NE(b[2], 0.0f);
}

TEST_F(Playback, StartUpFailuresAndALostDevice) {
    const auto file = wav("c.wav", 0.5);
    struct Case {
        bool no_device;
        std::string build, start, text;
    };
    const Case cases[] = {
        {true, "", "", "audio output failed: no default output device"},
        {false, "Unsupported number of audio channels.", "", "audio output failed: Unsupported number of audio channels."},
        {false, "", "device busy", "audio output failed: device busy"},
    };
    for (const auto& c : cases) {
        auto out = std::make_shared<FakeOutput>();
        out->state->no_device = c.no_device;
        out->state->refuse_build = c.build;
        out->state->refuse_start = c.start;
        auto p = play_with(*open_audio(file), out);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), c.text);
    }
    auto out = std::make_shared<FakeOutput>();
    auto player = play_with(*open_audio(file), out);
    ASSERT_TRUE(player);
    out->fail("unplugged");
    EXPECT_FALSE(player->is_active());
    auto e = player->take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "audio output failed: output stream lost (device disconnected or suspended)");
    EXPECT_FALSE(player->take_error());
    EXPECT_FALSE(player->is_active());
    // Stopping with a full queue ends the thread quickly.
    const auto t0 = std::chrono::steady_clock::now();
    player->stop();
    { auto gone = std::move(*player); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(Playback, ThroughSdlsDiskDriver) {
    const auto file = wav("d.wav", 1.0);
    const auto decoded = decode_all(file);
    ASSERT_TRUE(decoded);
    const fs::path raw = tmp / "device.raw";
    media_test::EnvGuard driver("SDL_AUDIODRIVER", "disk");
    media_test::EnvGuard target("SDL_DISKAUDIOFILE", raw.c_str());
    auto player = play(*open_audio(file));
    ASSERT_TRUE(player) << player.error().message();
    player->set_volume(0.25f);
    // Play a little, pause, seek back to 0.5 s while paused, stay paused a while, resume.
    ASSERT_TRUE(eventually([&] { return player->position() >= Duration{0, 200'000'000}; }, 10000ms));
    player->pause();
    player->seek(Duration{0, 500'000'000});
    ASSERT_TRUE(eventually([&] { return player->position() == Duration{0, 500'000'000}; }));
    std::this_thread::sleep_for(300ms);
    player->resume();
    ASSERT_TRUE(eventually([&] { return player->is_finished(); }, 10000ms));
    const auto t0 = std::chrono::steady_clock::now();
    player->stop();
    { auto gone = std::move(*player); }
    // The device thread finishes its buffer first; a loaded machine can stretch that.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);

    // What the device wrote, as runs of sound between stretches of silence: the paused stretch
    // is silent, and the last run is the file from 0.5 s to its end at a quarter of its level.
    const auto bytes = media_test::read_file(raw);
    std::vector<float> written(bytes.size() / 4);
    std::memcpy(written.data(), bytes.data(), written.size() * 4);
    const std::size_t tail = decoded->samples.size() - 48000;  // 0.5 s to the end, in samples
    // Find that tail at the end of what was written, before the silence after it.
    std::size_t end = written.size();
    while (end > 0 && written[end - 1] == 0.0f) --end;
    const std::size_t last_nonzero_in_file = [&] {
        std::size_t i = decoded->samples.size();
        while (i > 0 && decoded->samples[i - 1] == 0.0f) --i;
        return i;
    }();
    ASSERT_GE(end, last_nonzero_in_file - 48000);
    const std::size_t start = end - (last_nonzero_in_file - 48000);
    for (std::size_t i = 0; i < tail && start + i < written.size(); ++i) {
        ASSERT_EQ(written[start + i], decoded->samples[48000 + i] * 0.25f) << i;
    }
    // Before it, the silence while paused: the test paused for 0.3 s; the device's pace under load
    // is looser, so at least a third of that (9,600 stereo samples) is asked for.
    std::size_t quiet = 0, best = 0;
    for (std::size_t i = 0; i < start; ++i) {
        quiet = written[i] == 0.0f ? quiet + 1 : 0;
        best = std::max(best, quiet);
    }
    EXPECT_GE(best, 9600u);
}
