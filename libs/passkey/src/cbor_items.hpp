#pragma once
// libcbor items with their reference released on scope exit, and typed reads of them.

#include <cbor.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "passkey/webauthn.hpp"

namespace passkey::detail {

class CborItem {
public:
    explicit CborItem(cbor_item_t* p) : p_(p) {}
    CborItem(CborItem&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    CborItem& operator=(CborItem&&) = delete;
    ~CborItem();
    const cbor_item_t* get() const { return p_; }

private:
    cbor_item_t* p_;
};

// One whole CBOR item: the shape check first, then libcbor; nothing may follow it.
std::expected<CborItem, std::string> load_cbor(std::span<const std::uint8_t> data);

std::optional<std::int64_t> cbor_int(const cbor_item_t* it);
std::optional<Bytes> cbor_bytes(const cbor_item_t* it);
std::optional<std::string> cbor_text(const cbor_item_t* it);

}  // namespace passkey::detail
