#include "pixorafe/ingest/import.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <unordered_set>

#include "common/channel.hpp"
#include "common/cores.hpp"
#include "common/private_dir.hpp"
#include "common/thread_name.hpp"
#include "common/uuid.hpp"
#include "pixorafe/ingest/decode_memory.hpp"
#include "pixorafe/ingest/exif.hpp"
#include "pixorafe/ingest/hash.hpp"
#include "pixorafe/ingest/schedule.hpp"
#include "pixorafe/ingest/thumbs.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/turn.hpp"
#include "pixoraserver_repo/util.hpp"

namespace pixorafe::ingest {
namespace {

using SteadyClock = std::chrono::steady_clock;
double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

namespace repo = pixoraserver::repo;
namespace replica_ns = pixorafe::sync::replica;

// What a worker makes of one candidate: everything but the writes.
struct Prepared {
    LoadedPicture picture;
    ImportMetadata metadata;
    thumbs::Derived derived;
    double load_seconds = 0;
};

// The gate of an import's decodes, and the most it held at once while they went through it.
struct DecodeGate {
    DecodeMemory& memory;
    std::atomic<std::uint64_t> peak{0};

    DecodeMemory::Hold reserve(std::uint64_t bytes) {
        auto hold = memory.reserve(bytes);
        const std::uint64_t now = hold.held_then();
        std::uint64_t seen = peak.load(std::memory_order_relaxed);
        while (seen < now && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
        return hold;
    }
};

// `hash` is the content hash the candidate was tested and will be stored under.
std::expected<Prepared, ImportError> prepare(const ImportCandidate& c, std::string_view hash, CandidateLoader& loader,
                                             bool concurrent, DecodeGate& gate, thumbs::SpareCores* spare = nullptr) {
    try {
        Prepared p;
        auto t = SteadyClock::now();
        auto loaded = loader.load(c);
        p.load_seconds = seconds_since(t);
        if (!loaded) return std::unexpected(loaded.error());
        // Rewritten since it was hashed: its derived images and metadata would not be those of the
        // original stored under the hash (which the store may hold already, from an earlier import).
        if (!loaded->sha256.empty() && loaded->sha256 != hash)
            return std::unexpected(ImportError::io(c.path, "changed while it was being imported"));
        p.picture = std::move(*loaded);
        // A large picture's EXIF is read from its head; its pixels come from ffmpeg reading the file.
        p.metadata = exif::read_exif(p.picture.bytes, c.sidecar, c.fallback_time);
        thumbs::PictureRef ref = !p.picture.in_memory()     ? thumbs::PictureRef::large_file(c.path, *p.picture.file)
                                 : c.is_archive_entry() ? thumbs::PictureRef::archive_entry(c.path)
                                                        : thumbs::PictureRef{c.path, c.file};
        std::span<const std::uint8_t> bytes;
        if (p.picture.in_memory()) bytes = p.picture.bytes;
        // Held from before the decode until make_derived has freed the pixels. Nothing done meanwhile
        // waits on the import's calling thread, which may itself be waiting here for a picture of its own.
        auto hold = gate.reserve(thumbs::decoded_memory(ref, bytes, false));
        auto derived =
            thumbs::make_derived(ref, bytes, p.metadata.mirror ? 1 : 0, p.metadata.quarter_turns, concurrent, {}, spare);
        hold.release();
        if (!derived) return std::unexpected(derived.error());
        p.derived = std::move(*derived);
        if (!p.picture.in_memory()) p.picture.bytes = {};  // only the file is needed from here on
        return p;
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImportError::unsupported(c.path + ": not enough memory to process the picture"));
    } catch (const std::exception& e) {
        return std::unexpected(ImportError::unsupported(c.path + ": " + e.what()));
    }
}

// Stores an original that is too large to hold from its file, in pieces through the store's staging
// file. A staging file left by an earlier attempt is taken as the start of the same content (its name
// is the content's hash); if it was not, the check at commit removes it and the copy starts over.
// The file is opened as it was read before (`follow_links`): a pipe put in its place since would
// block, a device never end, and a link lead outside the folder.
// The staging file is shared by everyone storing the same content, and its pieces are appended
// as they come: another import of the library storing the same picture at once (the App's and a
// command's) would mix its pieces with these, and neither could commit. Such copies take turns
// (`turns`), and the one whose turn comes second finds the original stored.
std::expected<void, ImportError> put_from_file(repo::BlobStore& store, std::string_view hash,
                                               const std::filesystem::path& file, bool follow_links,
                                               const replica_ns::TurnFile& turns) {
    constexpr std::size_t kPiece = 1u << 20;
    auto stored = store.stored_at(repo::BlobClass::Orig, hash);
    if (!stored) return std::unexpected(ImportError::repo(stored.error()));
    if (*stored) return {};
    const replica_ns::Turn turn(turns);
    stored = store.stored_at(repo::BlobClass::Orig, hash);
    if (!stored) return std::unexpected(ImportError::repo(stored.error()));
    if (*stored) return {};
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto staged = store.staged_len(repo::BlobClass::Orig, hash);
        if (!staged) return std::unexpected(ImportError::repo(staged.error()));
        auto fd = open_regular_file(file, follow_links);
        if (!fd) return std::unexpected(fd.error());
        std::FILE* in = ::fdopen(fd->get(), "rb");
        if (!in) return std::unexpected(ImportError::io_errno(file, errno));
        (void)fd->release();
        struct Close {
            std::FILE* f;
            ~Close() { std::fclose(f); }
        } close{in};
        std::uint64_t offset = attempt == 0 ? *staged : 0;
        if (offset > 0 && ::fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0)
            return std::unexpected(ImportError::io_errno(file, errno));
        std::vector<unsigned char> buf(kPiece);
        for (;;) {
            std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
            if (n == 0) {
                if (std::ferror(in)) return std::unexpected(ImportError::io_errno(file, errno ? errno : EIO));
                break;
            }
            auto w = store.write_staged_chunk(repo::BlobClass::Orig, hash, std::span<const unsigned char>(buf.data(), n));
            if (!w) return std::unexpected(ImportError::repo(w.error()));
        }
        auto committed = store.commit_staged(repo::BlobClass::Orig, hash);
        if (committed) return {};
        if (offset == 0 || committed.error().kind() != repo::RepoError::Kind::BlobMismatch)
            return std::unexpected(ImportError::repo(committed.error()));
    }
    return std::unexpected(ImportError::io(file.string(), "the original could not be stored"));
}

using PrepareResult = std::expected<Prepared, ImportError>;

// Worker threads that prepare candidates; each keeps its own archive open between entries. A worker at
// work holds a core of `spare_`; the others' cores are lent to the pictures being prepared.
class Workers {
public:
    Workers(unsigned count, bool concurrent, std::uint64_t in_memory_limit, DecodeGate& gate)
        : concurrent_(concurrent), in_memory_limit_(in_memory_limit), gate_(gate), spare_(count) {
        for (unsigned i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~Workers() {
        tasks_.close();
        for (auto& t : threads_) t.join();
    }
    bool empty() const { return threads_.empty(); }

    // The candidate's index is sent on `done` once its result is ready.
    std::future<PrepareResult> submit(const ImportCandidate& c, std::string hash, std::size_t index) {
        auto promise = std::make_shared<std::promise<PrepareResult>>();
        auto future = promise->get_future();
        tasks_.send([promise, &c, hash = std::move(hash), index, this](CandidateLoader& loader) {
            spare_.hold();
            struct Release {
                thumbs::SpareCores& spare;
                ~Release() { spare.release(); }
            } release{spare_};
            promise->set_value(prepare(c, hash, loader, concurrent_, gate_, &spare_));
            done_.send(index);
        });
        return future;
    }
    std::size_t wait_done() { return done_.recv().value_or(0); }

private:
    void run() {
        common::set_current_thread_name("pixora-import");
        CandidateLoader loader(in_memory_limit_);
        while (auto task = tasks_.recv()) (*task)(loader);
    }
    bool concurrent_;
    std::uint64_t in_memory_limit_;
    DecodeGate& gate_;
    thumbs::SpareCores spare_;
    common::Channel<std::function<void(CandidateLoader&)>> tasks_;
    common::Channel<std::size_t> done_;
    std::vector<std::thread> threads_;
};

struct Slot {
    enum Kind { Failed, Duplicate, Deferred, Dispatched };
    std::size_t index = 0;
    Kind kind = Failed;
    std::string hash;
    std::optional<ImportError> error;
    std::future<PrepareResult> future;
};

}  // namespace

unsigned default_parallel_pictures() {
    return common::usable_cores();
}

std::expected<ImportReport, ImportError> import_tuned(const std::filesystem::path& path, std::string_view owner,
                                                      std::string_view scope, sync::replica::Replica& replica,
                                                      repo::BlobStore& store, const ImportLimits& limits,
                                                      const ImportProgress& progress, const ImportTuning& tuning) {
    auto emit = [&](ImportEvent e) {
        if (progress) progress(std::move(e));
    };
    const common::Clock& clock = tuning.clock ? *tuning.clock : *common::system_clock();
    // Scratch files (encodes, staged archive entries) go to a directory of this process's own, so that
    // those of a killed import are removed by the next one. Without it they go to the shared private
    // directory as before.
    auto scratch = common::ProcessScratchDir::acquire(SCRATCH_NAME);

    auto candidates = collect_candidates(path, limits, clock);
    if (!candidates) return std::unexpected(candidates.error());
    emit(ImportEvent::Found{candidates->size()});

    // The duplicate set: every orig_hash of the replica, all scopes and tombstones included.
    std::unordered_set<std::string> known;
    {
        auto rows = replica_ns::load_table_rows(replica, replica_ns::SyncTable::Items);
        if (!rows) return std::unexpected(ImportError::replica(rows.error()));
        for (const auto& row : *rows)
            if (const auto* item = row.get_if<replica_ns::ItemRow>()) known.insert(item->orig_hash);
    }

    StageTimes local_times;
    StageTimes& times = tuning.times ? *tuning.times : local_times;
    ImportReport report;

    std::optional<DecodeMemory> own_memory;
    if (tuning.decode_memory) own_memory.emplace(tuning.decode_memory);
    DecodeGate gate{own_memory ? *own_memory : DecodeMemory::process()};

    const unsigned parallel = std::max(1u, tuning.parallel_pictures);
    std::optional<Workers> workers;
    if (parallel > 1) {
        workers.emplace(parallel, tuning.concurrent_encodes, tuning.in_memory_limit, gate);
        if (workers->empty()) workers.reset();
    }
    CandidateLoader own_loader(tuning.in_memory_limit);

    auto fail = [&](const ImportCandidate& c, const ImportError& e) {
        std::string text = e.message();
        emit(ImportEvent::Failed{c.path, text});
        report.failed.emplace_back(c.path, std::move(text));
    };
    auto skip = [&](const ImportCandidate& c) {
        emit(ImportEvent::Skipped{c.path, std::string(DUPLICATE_REASON)});
        report.skipped.emplace_back(c.path, std::string(DUPLICATE_REASON));
    };

    const replica_ns::TurnFile original_turns(replica, "originals");
    // Stores the blobs and writes the row of a prepared candidate.
    auto finish = [&](const ImportCandidate& c, const std::string& content_hash, PrepareResult prepared) {
        if (!prepared) return fail(c, prepared.error());
        Prepared& p = *prepared;
        times.load += p.load_seconds;
        times.decode += p.derived.times.decode;
        times.resize += p.derived.times.resize;
        times.encode += p.derived.times.encode;

        auto t = SteadyClock::now();
        auto put = [&](repo::BlobClass cls, const std::string& h, std::span<const std::uint8_t> bytes)
            -> std::expected<void, ImportError> {
            auto r = store.put(cls, h, std::span<const unsigned char>(bytes.data(), bytes.size()));
            if (!r) return std::unexpected(ImportError::repo(r.error()));
            return {};
        };
        const thumbs::Thumbnails& th = p.derived.thumbnails;
        std::optional<std::string> thumb_hash, preview_hash;
        if (th.thumb) thumb_hash = repo::blobs::sha256_hex(std::span<const unsigned char>(th.thumb->data(), th.thumb->size()));
        if (th.preview)
            preview_hash = repo::blobs::sha256_hex(std::span<const unsigned char>(th.preview->data(), th.preview->size()));
        if (p.picture.in_memory()) {
            if (auto r = put(repo::BlobClass::Orig, content_hash, p.picture.bytes); !r) return fail(c, r.error());
        } else if (auto r = put_from_file(store, content_hash, *p.picture.file, c.follow_links, original_turns); !r) {
            return fail(c, r.error());
        }
        if (th.thumb)
            if (auto r = put(repo::BlobClass::Thumb, *thumb_hash, *th.thumb); !r) return fail(c, r.error());
        if (th.preview)
            if (auto r = put(repo::BlobClass::Preview, *preview_hash, *th.preview); !r) return fail(c, r.error());
        if (p.derived.full)
            if (auto r = put(repo::BlobClass::Avif, p.derived.full->second, p.derived.full->first); !r)
                return fail(c, r.error());

        replica_ns::ItemRow item;
        item.id = common::new_uuid_v4();
        item.owner = std::string(owner);
        item.scope = std::string(scope);
        item.rev = 0;
        item.kind = replica_ns::ItemKind::Photo;
        item.taken_at = p.metadata.taken_at;
        item.tz_offset_min = p.metadata.tz_offset_min;
        item.filename = c.file_name;
        item.orig_hash = content_hash;
        if (p.derived.full) item.avif_hash = p.derived.full->second;
        item.thumb_hash = thumb_hash;
        item.preview_hash = preview_hash;
        item.placehash = th.placehash;
        item.width = th.width;
        item.height = th.height;
        item.lat = p.metadata.lat;
        item.lon = p.metadata.lon;
        item.camera = p.metadata.camera;
        item.favorite = false;
        item.rotation = 0;
        const std::string id = item.id;
        // Another import into the same library may have brought the same content in since the
        // duplicate set was read: the write checks again.
        auto queued = replica_ns::outbox_enqueue_new_item(replica, scope, item);
        if (!queued) return fail(c, ImportError::replica(queued.error()));
        times.store += seconds_since(t);
        known.insert(content_hash);
        if (!*queued) return skip(c);
        times.pictures++;

        emit(ImportEvent::Imported{c.path, id});
        report.imported.push_back(id);
    };

    // Hashes and tests a candidate; hands it to a worker when it needs processing.
    std::unordered_set<std::string> in_flight;
    auto start = [&](std::size_t i) {
        const ImportCandidate& c = (*candidates)[i];
        Slot slot;
        slot.index = i;
        auto t = SteadyClock::now();
        if (c.archive_entry) {
            slot.hash = c.archive_entry->sha256;
        } else {
            auto h = hash::hash_file(c.file, c.follow_links);
            if (!h) {
                slot.error = h.error();
                times.hash += seconds_since(t);
                return slot;
            }
            slot.hash = std::move(*h);
        }
        times.hash += seconds_since(t);
        if (known.contains(slot.hash)) {
            slot.kind = Slot::Duplicate;
        } else if (!workers || in_flight.contains(slot.hash)) {
            // Without workers, or behind a picture with the same content still being prepared: decided
            // when its turn comes.
            slot.kind = Slot::Deferred;
        } else {
            slot.kind = Slot::Dispatched;
            in_flight.insert(slot.hash);
            slot.future = workers->submit(c, slot.hash, i);
        }
        return slot;
    };

    // Results are finished in candidate order; `schedule` says which picture starts next.
    const std::size_t count = candidates->size();
    std::vector<std::uint64_t> size(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const ImportCandidate& c = (*candidates)[i];
        if (c.archive_entry) {
            size[i] = c.archive_entry->entry.uncompressed_size;
        } else {
            std::error_code ec;
            auto n = std::filesystem::file_size(c.file, ec);
            if (!ec) size[i] = n;
        }
    }
    PictureSchedule schedule(std::move(size), workers ? parallel : 1);
    std::vector<std::optional<Slot>> slots(count);
    std::vector<bool> ready(count, false);
    std::size_t working = 0;  // handed to a worker, result not ready
    while (!schedule.done()) {
        while (working < parallel) {
            const auto i = schedule.next();
            if (!i) break;
            slots[*i] = start(*i);
            if (slots[*i]->kind == Slot::Dispatched) ++working;
            else ready[*i] = true;
        }
        const std::size_t head = schedule.head();
        if (!ready[head]) {
            ready[workers->wait_done()] = true;
            --working;
            continue;
        }
        Slot slot = std::move(*slots[head]);
        slots[head].reset();
        const ImportCandidate& c = (*candidates)[slot.index];
        schedule.finished();
        switch (slot.kind) {
            case Slot::Failed:
                fail(c, *slot.error);
                break;
            case Slot::Duplicate:
                skip(c);
                break;
            case Slot::Deferred:
                if (known.contains(slot.hash)) skip(c);
                else finish(c, slot.hash, prepare(c, slot.hash, own_loader, tuning.concurrent_encodes, gate));
                break;
            case Slot::Dispatched: {
                PrepareResult r = slot.future.get();
                in_flight.erase(slot.hash);
                // A copy of the same content may have been imported since this one was handed out:
                // one queued behind an earlier copy that then failed.
                if (known.contains(slot.hash)) skip(c);
                else finish(c, slot.hash, std::move(r));
                break;
            }
        }
    }
    times.decode_memory_peak = std::max(times.decode_memory_peak, gate.peak.load());
    return report;
}

std::expected<ImportReport, ImportError> import_with_limits(const std::filesystem::path& path, std::string_view owner,
                                                            std::string_view scope, sync::replica::Replica& replica,
                                                            repo::BlobStore& store, const ImportLimits& limits,
                                                            const ImportProgress& progress) {
    ImportTuning tuning;
    tuning.parallel_pictures = default_parallel_pictures();
    return import_tuned(path, owner, scope, replica, store, limits, progress, tuning);
}

std::expected<ImportReport, ImportError> import(const std::filesystem::path& path, std::string_view owner,
                                                std::string_view scope, sync::replica::Replica& replica,
                                                repo::BlobStore& store, const ImportProgress& progress) {
    return import_with_limits(path, owner, scope, replica, store, ImportLimits{20000, 21474836480ull}, progress);
}

}  // namespace pixorafe::ingest
