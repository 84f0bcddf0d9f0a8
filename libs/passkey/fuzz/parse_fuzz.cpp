// Every reader of outside bytes in the relying party: CBOR shapes, attestation objects,
// authenticator data, COSE keys and the stored credential record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <passkey/webauthn.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    (void)passkey::cbor_item_length(in);
    (void)passkey::parse_attestation_object(in);
    (void)passkey::parse_authenticator_data(in);
    (void)passkey::PublicKey::from_cose(in);
    (void)passkey::passkey_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (auto att = passkey::parse_attestation_object(in)) {
        if (auto ad = passkey::parse_authenticator_data(att->auth_data); ad && ad->attested)
            (void)passkey::PublicKey::from_cose(ad->attested->cose_key);
    }
    return 0;
}
