// A manager's keys for sealed sessions: its own static key pair (the server's
// identity, or the client's for the IK handshake) and the server key the client
// pins. Secrets are wiped when replaced and when the manager goes.
#ifndef RAVLIN_MANAGER_KEYS_H
#define RAVLIN_MANAGER_KEYS_H

#include <array>
#include <cstdint>

#include "../crypto/keys.h"

namespace ravlin {

class ManagerKeys {
  public:
    using Key = std::array<std::uint8_t, crypto::kKeySize>;

    ManagerKeys() = default;
    ~ManagerKeys() { clear(); }
    ManagerKeys(const ManagerKeys&) = delete;
    ManagerKeys& operator=(const ManagerKeys&) = delete;

    // False for a secret that gives no usable public key (or without crypto).
    bool set_static(const std::uint8_t* secret);
    void pin_server(const std::uint8_t* publicKey);
    bool has_static() const { return hasStatic_; }
    bool has_pin() const { return hasPin_; }
    const Key& static_public() const { return staticPublic_; }
    const Key& static_secret() const { return staticSecret_; }
    const Key& pinned() const { return pinned_; }
    // Sessions are sealed once either key is set.
    bool sealed() const { return hasStatic_ || hasPin_; }
    void clear();

  private:
    Key staticSecret_{};
    Key staticPublic_{};
    Key pinned_{};
    bool hasStatic_ = false;
    bool hasPin_ = false;
};

}  // namespace ravlin

#endif
