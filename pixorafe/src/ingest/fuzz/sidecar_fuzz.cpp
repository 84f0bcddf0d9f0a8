// libFuzzer target for the import's Takeout sidecar reader: the text read in memory and the same
// bytes read from a file while they are parsed agree, and reading never crashes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_file.hpp"
#include "pixorafe/ingest/metadata.hpp"

namespace ingest = pixorafe::ingest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto mem = ingest::parse_takeout_sidecar(std::span<const std::uint8_t>(data, size));
    pixora_fuzz::MemFile file(data, size);
    auto streamed = ingest::parse_takeout_sidecar_fd(file.fd());
    if (mem.has_value() != streamed.has_value()) std::abort();
    if (mem) {
        if (*mem != *streamed) std::abort();
        (void)ingest::sidecar_timestamp(*mem);
    }
    return 0;
}
