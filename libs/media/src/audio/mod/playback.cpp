/*
 * Plays a decoded audio source on an output device, with one worker thread per player. The worker
 * opens the device, decodes packets into a bounded sample queue, and the device's callback drains
 * that queue while counting what it took. The player's methods talk to both sides only through the
 * shared state, so pausing, volume, seeking and stopping are requests that the worker or the
 * callback picks up on its next pass. Starting is synchronous: the caller waits until the device
 * runs or has failed. After decoding ends, the worker stays until the queue is empty, so a seek in
 * that time can still restart decoding.
 */
#include "media/audio/playback.hpp"

#include <SDL.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>

namespace media::audio {

using namespace std::chrono_literals;

// State shared by the player handle, the worker and the device callback. It is held through shared
// pointers, also inside the stream's callbacks, so it outlives whichever of them goes first.
struct PlaybackShared {
    std::array<std::atomic<float>, spectrum::kBands> bands{};
    std::mutex queue_mutex;
    // Interleaved samples before volume is applied; guarded by queue_mutex.
    std::deque<float> queue;
    std::condition_variable wake;
    // Counts single samples, not frames: one second of 48 kHz stereo adds 96000. A seek overwrites
    // it with the position reached.
    std::atomic<std::uint64_t> consumed{0};
    std::mutex analyser_mutex;
    spectrum::Spectrum analyser;
    std::mutex seek_mutex;
    std::optional<Duration> pending_seek;
    std::mutex error_mutex;
    std::optional<MediaError> error;
    std::atomic<float> peak{0.0f};
    std::atomic<float> volume{1.0f};
    std::uint32_t rate;
    std::uint16_t channels;
    // `finished` means only that decoding is over; samples may still be queued. `ended` follows
    // when the worker has closed the stream.
    std::atomic<bool> stop{false}, paused{false}, finished{false}, lost{false}, spectrum_wanted{false};
    std::atomic<bool> ended{false};
    // Stays set once the stream is lost; `lost` itself is cleared when the loss is reported.
    std::atomic<bool> gone{false};

    PlaybackShared(std::uint32_t r, std::uint16_t c) : analyser(r, c), rate(r), channels(c) {}

    void store_error(MediaError e) {
        std::lock_guard lock(error_mutex);
        error = std::move(e);
    }
    // Empties the slot as it reads it, so each request is applied once. Of several seeks made
    // before the worker looks, only the last one counts.
    std::optional<Duration> take_seek() {
        std::lock_guard lock(seek_mutex);
        auto s = pending_seek;
        pending_seek.reset();
        return s;
    }
    void feed_analyser(std::span<const float> buffer) {
        // The analysis costs time in the device's callback, so it is skipped until somebody has
        // asked for a spectrum.
        if (!spectrum_wanted.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(analyser_mutex);
        analyser.compute_spectrum(buffer);
        const auto& levels = analyser.levels();
        // The levels are copied into atomics so that a reader need not take analyser_mutex and
        // hold up the callback.
        for (std::size_t b = 0; b < spectrum::kBands; ++b) bands[b].store(levels[b], std::memory_order_relaxed);
    }
    // The device's callback: never waits for decoding; missing samples are silence.
    void output(std::span<float> buffer) {
        // The queue and the consumed count stay untouched here, so the position stands still and
        // playback resumes at the same sample. The analyser is still fed the silence, so its
        // levels follow it.
        if (paused.load(std::memory_order_relaxed) || stop.load(std::memory_order_relaxed)) {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            feed_analyser(buffer);
            return;
        }
        const float vol = volume.load(std::memory_order_relaxed);
        std::size_t k = 0;
        {
            std::lock_guard lock(queue_mutex);
            // With 300 samples queued for a buffer of 1024, 300 are played, 724 become zero and
            // `consumed` grows by 300, so a gap does not advance the position.
            k = std::min(buffer.size(), queue.size());
            auto it = queue.begin();
            // Volume is applied on the way out, not when queueing, so a change is heard at once
            // instead of after the queued second.
            for (std::size_t i = 0; i < k; ++i, ++it) buffer[i] = *it * vol;
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
        }
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(k), buffer.end(), 0.0f);
        feed_analyser(buffer);
        consumed.fetch_add(k, std::memory_order_relaxed);
        wake.notify_one();
    }
};

namespace {

// Runs on the worker between packets. When the source refuses the seek, the queue and the position
// are left as they were and playback goes on.
void apply_seek(AudioSource& src, PlaybackShared& s, Duration position) {
    const auto reached = src.seek(position);
    if (!reached) return;
    {
        std::lock_guard lock(s.queue_mutex);
        s.queue.clear();
    }
    {
        std::lock_guard lock(s.analyser_mutex);
        s.analyser.reset();
    }
    // Turns the reached time, which may differ from the one asked for, back into samples: 2.5 s at
    // 48 kHz stereo is 240000. The negated test sends NaN to 0 as well, and the upper bound avoids
    // a conversion that would be undefined.
    const double c = reached->as_secs_f64() * double(s.rate) * double(s.channels);
    s.consumed.store(!(c > 0) ? 0 : c >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(c));
    s.wake.notify_all();
}

// Decodes until the source ends, stop is set or an error occurs; the first two return success.
// Seeks are applied here too, before the next packet is read.
std::expected<void, MediaError> fill(AudioSource& src, PlaybackShared& s, AudioStream& stream) {
    // About a second ahead of the device, but never more than a second of eight channels at
    // 384 kHz would take, whatever rate the file states.
    constexpr std::size_t kMaxQueued = std::size_t(8) * 384000;
    // Stereo at 44.1 kHz gives 88200 samples.
    const std::size_t capacity = std::min(std::size_t(s.channels) * s.rate, kMaxQueued);
    AudioPacket packet;
    std::vector<float> samples;
    while (!s.stop.load()) {
        if (auto seek = s.take_seek()) apply_seek(src, s, *seek);
        auto more = src.next_packet(packet);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (packet.track_id != src.track_id()) continue;
        if (auto d = src.decode_packet(packet, samples); !d) return std::unexpected(std::move(d.error()));
        std::size_t at = 0;
        while (at < samples.size() && !s.stop.load()) {
            {
                // A seek waiting: the rest of this packet belongs to the old position.
                std::lock_guard lock(s.seek_mutex);
                if (s.pending_seek) break;
            }
            std::unique_lock lock(s.queue_mutex);
            // Waits for room in the queue. The timeout matters: a dead device sends no wake-up,
            // and seek() notifies without holding queue_mutex, so its signal can be missed. The
            // lock is released around poll() so the callback can reach the queue meanwhile.
            while (s.queue.size() >= capacity && !s.stop.load()) {
                s.wake.wait_for(lock, 100ms);
                lock.unlock();
                stream.poll();
                lock.lock();
                // Taken while queue_mutex is held, so no code may lock these two in the opposite
                // order.
                std::lock_guard seek(s.seek_mutex);
                if (s.pending_seek) break;
            }
            // Zero when a pending seek ended the wait with the queue still full; the check at the
            // top of the loop then drops the rest of the packet.
            const std::size_t n = s.queue.size() >= capacity ? 0 : std::min(capacity - s.queue.size(), samples.size() - at);
            float m = 0.0f;
            for (std::size_t i = at; i < at + n; ++i) {
                const float a = std::abs(samples[i]);
                if (a > m) m = a;  // NaN compares false and is passed over
            }
            // Measured before volume, once per queued piece. A louder piece raises the peak at
            // once, a quieter one lets it fall by 15 percent: 1.0, 0.85, 0.7225.
            s.peak.store(std::min(std::max(m, s.peak.load(std::memory_order_relaxed) * 0.85f), 1.0f),
                         std::memory_order_relaxed);
            s.queue.insert(s.queue.end(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                           samples.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
    }
    return {};
}

// The worker's whole life. `started` must be given exactly one value, an error or nothing, because
// play_with() blocks on it.
void thread_main(AudioSource src, std::promise<std::optional<MediaError>> started, std::shared_ptr<PlaybackShared> s,
                 std::shared_ptr<AudioOutput> out) {
    pthread_setname_np(pthread_self(), "media-audio");
    std::unique_ptr<AudioStream> stream;
    bool reported = false;
    try {
        if (!out->has_default_device()) {
            started.set_value(MediaError::audio_output("no default output device"));
            return;
        }
        AudioOutput::Callbacks cb;
        cb.output = [s](std::span<float> buffer) { s->output(buffer); };
        cb.error = [s](const std::string& text) {
            std::fprintf(stderr, "media audio stream error: %s\n", text.c_str());
            s->gone.store(true);
            s->lost.store(true);
        };
        auto built = out->build_stream(s->channels, s->rate, std::move(cb));
        if (!built) {
            started.set_value(MediaError::audio_output(built.error()));
            return;
        }
        stream = std::move(*built);
        if (auto st = stream->start(); !st) {
            started.set_value(MediaError::audio_output(st.error()));
            stream.reset();
            return;
        }
        reported = true;
        started.set_value(std::nullopt);

        // An error ends decoding but not playback: what is already queued is still played by the
        // loop below.
        if (auto r = fill(src, *s, *stream); !r) s->store_error(std::move(r.error()));
        s->finished.store(true);
        // Lets the queue drain. While paused it does not shrink, so the thread stays and can still
        // serve a seek.
        while (!s->stop.load()) {
            std::this_thread::sleep_for(25ms);
            stream->poll();
            auto seek = s->take_seek();
            if (!seek) {
                bool empty = false;
                {
                    std::lock_guard lock(s->queue_mutex);
                    empty = s->queue.empty();
                }
                if (empty || s->stop.load()) break;
                continue;
            }
            apply_seek(src, *s, *seek);
            s->finished.store(false);
            if (auto r = fill(src, *s, *stream); !r) s->store_error(std::move(r.error()));
            s->finished.store(true);
        }
    } catch (...) {
        // A promise accepts one value only, so the failure goes through it only if the start was
        // not yet reported; the inner catch covers a value set just before the throw.
        if (!reported) {
            try {
                started.set_value(MediaError::audio_output("audio decode thread panicked"));
            } catch (...) {
            }
        }
        s->store_error(MediaError::audio_output("audio decode thread panicked"));
        s->finished.store(true);
        s->wake.notify_all();
    }
    // The device is closed before `ended` is raised, so whoever sees the flag knows the stream is
    // gone.
    stream.reset();
    s->ended.store(true);
}

// ---- SDL2 -------------------------------------------------------------------------------------

class SdlStream final : public AudioStream {
public:
    SdlStream(AudioOutput::Callbacks cb) : cb_(std::move(cb)) {}
    ~SdlStream() override {
        if (dev_) SDL_CloseAudioDevice(dev_);
    }
    std::expected<void, std::string> start() override {
        // SDL opens a device paused; this lets the callback begin.
        SDL_PauseAudioDevice(dev_, 0);
        if (SDL_GetAudioDeviceStatus(dev_) != SDL_AUDIO_PLAYING) return std::unexpected(std::string(SDL_GetError()));
        return {};
    }
    void poll() override {
        // Called on the worker thread, which is how a vanished device is noticed. The flag keeps
        // repeated polls from reporting it again.
        if (!lost_reported_ && SDL_GetAudioDeviceStatus(dev_) == SDL_AUDIO_STOPPED) {
            lost_reported_ = true;
            cb_.error("the device stopped");
        }
    }
    static void callback(void* self, Uint8* bytes, int len) {
        auto* s = static_cast<SdlStream*>(self);
        // SDL passes a length in bytes: 4096 bytes are 1024 float samples.
        s->cb_.output(std::span<float>(reinterpret_cast<float*>(bytes), static_cast<std::size_t>(len) / sizeof(float)));
    }
    SDL_AudioDeviceID dev_ = 0;

private:
    AudioOutput::Callbacks cb_;
    bool lost_reported_ = false;
};

class SdlOutput final : public AudioOutput {
public:
    bool has_default_device() override {
        static std::once_flag once;
        static bool ok = false;
        // SDL's audio subsystem is initialised once per process, and later calls return that first
        // result.
        std::call_once(once, [] { ok = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; });
        return ok;
    }
    std::expected<std::unique_ptr<AudioStream>, std::string> build_stream(std::uint16_t channels, std::uint32_t rate,
                                                                          Callbacks callbacks) override {
        auto stream = std::make_unique<SdlStream>(std::move(callbacks));
        SDL_AudioSpec want{}, have{};
        want.freq = static_cast<int>(rate);
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(std::min<std::uint16_t>(channels, 255));
        want.samples = 0;  // the host's default
        want.callback = &SdlStream::callback;
        // SDL keeps this raw pointer, so the stream must stay at its address while the device is
        // open; handing it on by unique_ptr ensures that.
        want.userdata = stream.get();
        if (channels > 255) return std::unexpected(std::string("too many channels"));
        // No allowed changes: the device plays the source's own rate and layout or refuses.
        stream->dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (stream->dev_ == 0) return std::unexpected(std::string(SDL_GetError()));
        return stream;
    }
};

}  // namespace

std::shared_ptr<AudioOutput> sdl_audio_output() { return std::make_shared<SdlOutput>(); }

std::expected<AudioPlayer, MediaError> play(AudioSource source) { return play_with(std::move(source), sdl_audio_output()); }

std::expected<AudioPlayer, MediaError> play_with(AudioSource source, std::shared_ptr<AudioOutput> output) {
    AudioPlayer p;
    // The tags and format are read first because the source is moved into the thread below.
    p.title_ = source.title();
    p.artist_ = source.artist();
    p.album_ = source.album();
    p.duration_ = source.duration();
    p.shared_ = std::make_shared<PlaybackShared>(source.sample_rate(), source.channels());
    std::promise<std::optional<MediaError>> started;
    auto result = started.get_future();
    try {
        p.thread_ = std::thread(thread_main, std::move(source), std::move(started), p.shared_, std::move(output));
    } catch (const std::system_error& e) {
        return std::unexpected(MediaError::audio_output(std::string("spawn failed: ") + e.what()));
    }
    try {
        // Blocks until the device has started or failed. On failure, `p` is destroyed on return,
        // which joins the thread.
        if (auto err = result.get()) return std::unexpected(std::move(*err));
    } catch (const std::future_error&) {
        return std::unexpected(MediaError::audio_output("playback thread exited"));
    }
    return p;
}

AudioPlayer::AudioPlayer(AudioPlayer&&) noexcept = default;

AudioPlayer::~AudioPlayer() {
    // A moved-from player has no shared state and nothing to stop.
    if (!shared_) return;
    stop();
    if (thread_.joinable()) thread_.join();
}

void AudioPlayer::pause() { shared_->paused.store(true); }
void AudioPlayer::resume() { shared_->paused.store(false); }
bool AudioPlayer::is_paused() const { return shared_->paused.load(); }

void AudioPlayer::stop() {
    shared_->stop.store(true);
    std::lock_guard lock(shared_->queue_mutex);  // no waiter misses the flag between its check and its wait
    shared_->wake.notify_all();
}

// Only records the target and returns; position() changes once the worker has applied it.
void AudioPlayer::seek(Duration position) {
    {
        std::lock_guard lock(shared_->seek_mutex);
        shared_->pending_seek = position;
    }
    shared_->wake.notify_all();
}

// NaN is handled apart because std::clamp would return it unchanged. Values up to 2 amplify.
void AudioPlayer::set_volume(float v) { shared_->volume.store(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 2.0f)); }
float AudioPlayer::volume() const { return shared_->volume.load(); }

Duration AudioPlayer::position() const {
    const std::uint64_t c = shared_->consumed.load();
    std::uint64_t ns = 0;
    // Saturates instead of wrapping, which at 48 kHz stereo happens after roughly 53 hours.
    if (__builtin_mul_overflow(c, 1'000'000'000ull, &ns)) ns = std::numeric_limits<std::uint64_t>::max();
    // At least 1, so a zero rate or channel count cannot divide by zero.
    const std::uint64_t per = std::max<std::uint64_t>(std::uint64_t(shared_->rate) * shared_->channels, 1);
    return Duration::from_nanos(ns / per);
}

float AudioPlayer::peak() const { return shared_->peak.load(); }

std::array<float, spectrum::kBands> AudioPlayer::spectrum() {
    // Turns the analysis on for good; the first call may return zeros because no buffer has been
    // analysed yet.
    shared_->spectrum_wanted.store(true);
    std::array<float, spectrum::kBands> out{};
    for (std::size_t b = 0; b < spectrum::kBands; ++b) out[b] = shared_->bands[b].load(std::memory_order_relaxed);
    return out;
}

bool AudioPlayer::is_finished() const {
    if (!shared_->finished.load()) return false;
    std::lock_guard lock(shared_->queue_mutex);
    return shared_->queue.empty();
}

bool AudioPlayer::is_active() const { return !shared_->gone.load() && !shared_->ended.load(); }

std::optional<MediaError> AudioPlayer::take_error() {
    {
        std::lock_guard lock(shared_->error_mutex);
        if (shared_->error) {
            auto e = std::move(shared_->error);
            // Moving from an optional leaves it engaged, so it must be reset or the same error
            // would be reported again.
            shared_->error.reset();
            return e;
        }
    }
    // A stored decoding error goes first; a loss of the device is then returned by the next call.
    if (shared_->lost.exchange(false)) {
        // Reported once; the player stays inactive.
        return MediaError::audio_output("output stream lost (device disconnected or suspended)");
    }
    return std::nullopt;
}

}  // namespace media::audio
