// The Noise Protocol Framework's handshake (revision 34) with X25519,
// ChaCha20-Poly1305 and BLAKE2b, on libsodium: CipherState, SymmetricState and
// HandshakeState for the patterns Ravlin's sealed sessions use.
#ifndef RAVLIN_CRYPTO_NOISE_H
#define RAVLIN_CRYPTO_NOISE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravlin::noise {

constexpr std::size_t kKeySize = 32;   // DHLEN, and the cipher's key size
constexpr std::size_t kHashSize = 64;  // HASHLEN of BLAKE2b
constexpr std::size_t kTagSize = 16;
constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};  // reserved for rekey

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;

// Makes libsodium ready (once per process; safe from any thread). False when it
// cannot start, in which case nothing here may be used.
bool ready();

// Overwrites `size` bytes with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);

// An X25519 key pair whose secret half is wiped when it goes.
struct KeyPair {
    Key publicKey{};
    Key secretKey{};
    bool present = false;

    KeyPair() = default;
    KeyPair(const KeyPair& other) = default;
    KeyPair& operator=(const KeyPair& other) = default;
    ~KeyPair() { wipe(secretKey.data(), secretKey.size()); }

    // The pair of a given secret (public half computed); false for a weak secret.
    static bool from_secret(const std::uint8_t* secret, KeyPair& out);
    static KeyPair generate();
};

// The AEAD primitives of the cipher functions: the 96-bit nonce is 32 zero bits
// followed by the 64-bit little-endian counter.
void aead_encrypt(const Key& key, std::uint64_t nonce, const std::uint8_t* ad, std::size_t adSize,
                  const std::uint8_t* plain, std::size_t plainSize, std::uint8_t* out);
bool aead_decrypt(const Key& key, std::uint64_t nonce, const std::uint8_t* ad, std::size_t adSize,
                  const std::uint8_t* sealed, std::size_t sealedSize, std::uint8_t* out);
// REKEY(k): the first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zeros).
Key rekey(const Key& key);

// A key and its nonce counter. Wipes its key when it goes.
class CipherState {
  public:
    CipherState() = default;
    CipherState(const CipherState& other) = default;
    CipherState& operator=(const CipherState& other) = default;
    ~CipherState() { clear(); }

    void initialize_key(const Key& key);
    bool has_key() const { return hasKey_; }
    void set_nonce(std::uint64_t nonce) { nonce_ = nonce; }
    // Append the sealed (or, without a key, plain) text to `out`; false when
    // the nonces ran out. The decrypting side leaves the nonce alone on failure.
    bool encrypt_with_ad(const std::uint8_t* ad, std::size_t adSize, const std::uint8_t* plain,
                         std::size_t size, Bytes& out);
    bool decrypt_with_ad(const std::uint8_t* ad, std::size_t adSize, const std::uint8_t* sealed,
                         std::size_t size, Bytes& out);
    void rekey();
    const Key& key() const { return key_; }
    void clear();

  private:
    Key key_{};
    std::uint64_t nonce_ = 0;
    bool hasKey_ = false;
};

class SymmetricState {
  public:
    ~SymmetricState();
    void initialize(const std::string& protocolName);
    void mix_key(const std::uint8_t* ikm, std::size_t size);
    void mix_hash(const std::uint8_t* data, std::size_t size);
    void mix_key_and_hash(const std::uint8_t* ikm, std::size_t size);
    bool encrypt_and_hash(const std::uint8_t* plain, std::size_t size, Bytes& out);
    bool decrypt_and_hash(const std::uint8_t* sealed, std::size_t size, Bytes& out);
    void split(CipherState& first, CipherState& second) const;
    bool has_key() const { return cipher_.has_key(); }
    const Hash& handshake_hash() const { return h_; }

  private:
    CipherState cipher_;
    Hash ck_{};
    Hash h_{};
};

// The handshake patterns built here, by their names in the protocol name.
enum class Pattern { NN, NK, KK, IK, XX, NKpsk2, XXpsk3 };

// Parses "Noise_<pattern>_25519_ChaChaPoly_BLAKE2b"; false for anything else.
bool parse_protocol_name(const std::string& name, Pattern& pattern);
std::string protocol_name(Pattern pattern);

struct HandshakeConfig {
    Pattern pattern = Pattern::NK;
    bool initiator = true;
    Bytes prologue;
    KeyPair localStatic;  // s, where the pattern needs one
    Key remoteStatic{};   // rs, known beforehand (the pinned server key)
    bool remoteStaticKnown = false;
    Key psk{};  // the pre-shared key of the psk patterns
    // Tests only: a fixed ephemeral instead of a fresh one.
    KeyPair fixedEphemeral;
};

class HandshakeState {
  public:
    ~HandshakeState();
    // False for a configuration the pattern cannot run with (a missing key).
    bool initialize(const HandshakeConfig& config);

    // Write or read the next handshake message. False ends the handshake: a
    // message out of turn, too short, failing to open, or a weak key.
    bool write_message(const std::uint8_t* payload, std::size_t size, Bytes& out);
    bool read_message(const std::uint8_t* message, std::size_t size, Bytes& payload);

    bool finished() const { return finished_; }
    bool my_turn() const { return !finished_ && failed_ == false && writing_now(); }
    // After the last message: the initiator sends with `send`, and so on.
    bool split(CipherState& send, CipherState& receive) const;
    const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }
    bool remote_static(Key& out) const;

  private:
    bool writing_now() const;
    bool dh(const Key& secret, const Key& publicKey);
    bool run_token(char token, bool writing);

    SymmetricState symmetric_;
    HandshakeConfig config_;
    KeyPair e_;
    Key re_{};
    Key rs_{};
    bool rsKnown_ = false;
    std::vector<std::string> messages_;
    std::size_t next_ = 0;
    bool finished_ = false;
    bool failed_ = false;
    bool psk_ = false;
    // The token reader's place within the message being read.
    const std::uint8_t* in_ = nullptr;
    std::size_t inSize_ = 0;
    Bytes* out_ = nullptr;
};

}  // namespace ravlin::noise

#endif
