// A manager's keys: setting, pinning and wiping them.
#include "manager_keys.h"

#include <algorithm>

namespace ravlin {

bool ManagerKeys::set_static(const std::uint8_t* secret) {
    Key publicKey;
    // Derived into a local first, so a refused secret leaves the old pair and its flag as they
    // were.
    if (!crypto::public_key_of(secret, publicKey.data())) return false;
    crypto::wipe(staticSecret_.data(), staticSecret_.size());
    std::copy(secret, secret + crypto::kKeySize, staticSecret_.begin());
    staticPublic_ = publicKey;
    hasStatic_ = true;
    return true;
}

void ManagerKeys::pin_server(const std::uint8_t* publicKey) {
    std::copy(publicKey, publicKey + crypto::kKeySize, pinned_.begin());
    hasPin_ = true;
}

// Also run by the destructor. Both flags drop, so sealed() turns false until a key is set again.
void ManagerKeys::clear() {
    crypto::wipe(staticSecret_.data(), staticSecret_.size());
    staticPublic_.fill(0);
    pinned_.fill(0);
    hasStatic_ = hasPin_ = false;
}

}  // namespace ravlin
