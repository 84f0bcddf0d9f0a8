#pragma once
// A budget of memory for decoded pictures. A picture's pixels cost its width times its height however
// small its file: each picture being worked on holds an estimate of them from before its decode until
// they are freed, and one that does not fit beside the others waits for them to finish. Peak memory so
// stays bounded by the budget, however many workers decode and however large the pictures claim to be.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pixorafe::ingest {

class DecodeMemory {
public:
    explicit DecodeMemory(std::uint64_t budget);
    DecodeMemory(const DecodeMemory&) = delete;
    DecodeMemory& operator=(const DecodeMemory&) = delete;

    // The gate shared by every import and back-fill of the process, of default_budget() bytes.
    static DecodeMemory& process();
    // A quarter of the machine's physical memory, at least 1 GiB.
    static std::uint64_t default_budget();

    // Bytes held until destroyed (or moved from).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept;
        Hold& operator=(Hold&& o) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        std::uint64_t bytes() const { return bytes_; }
        // What the gate held in all right after this was admitted, this included.
        std::uint64_t held_then() const { return held_then_; }
        void release();

    private:
        friend class DecodeMemory;
        DecodeMemory* gate_ = nullptr;
        std::uint64_t bytes_ = 0;
        std::uint64_t held_then_ = 0;
    };

    // Waits, in turn of arrival, while anything is held and `bytes` do not fit beside it. More than the whole budget is
    // admitted when nothing else is held, and then holds all of it: every picture is processed, the
    // largest alone. A holder must never wait for anything that waits on this gate.
    Hold reserve(std::uint64_t bytes);

    std::uint64_t budget() const { return budget_; }
    std::uint64_t held() const;
    // Reservations waiting for their turn or for room.
    std::size_t waiting() const;

private:
    void give_back(std::uint64_t bytes);

    const std::uint64_t budget_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;
    std::uint64_t next_ticket_ = 0;  // given to the next reservation
    std::uint64_t serving_ = 0;      // the reservation whose turn it is
};

}  // namespace pixorafe::ingest
