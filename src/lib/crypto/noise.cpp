// The Noise handshake on libsodium: the cipher, hash and DH functions, the
// three state objects and the token runner of the handshake patterns.
#include "noise.h"

#include <sodium.h>

#include <cstring>

namespace ravlin::noise {
namespace {

// Runs Noise handshakes by walking short token strings, with the primitives at the bottom and the
// state objects stacked on them. A handshake is initialized, then write_message and read_message
// alternate between the two sides; each token feeds a key or DH result into the symmetric state,
// which chains it into ck_, h_ and the current cipher key. Both sides must mix the same bytes in
// the same order, or the next tag check fails. Once the last message is done, split turns the
// chaining key into one cipher per direction.
constexpr std::size_t kBlockSize = 128;  // BLAKE2b's BLOCKLEN, for HMAC
constexpr const char* kSuffix = "_25519_ChaChaPoly_BLAKE2b";

// Token letters of the message patterns: e and s as written, then the four
// DH tokens and psk.
constexpr char kEE = '1';
constexpr char kES = '2';
constexpr char kSE = '3';
constexpr char kSS = '4';
constexpr char kPsk = 'p';

struct PatternInfo {
    Pattern pattern;
    const char* name;
    bool initiatorStaticPre;  // -> s before the handshake
    bool responderStaticPre;  // <- s before the handshake
    const char* messages[3];
};

// Messages alternate, starting with the initiator, and a null entry ends a shorter pattern. For
// example, "e2s4" in IK means: send e, mix es, send s, mix ss. The order of letters is the order
// of mixing, so it decides which parts of a message are already encrypted.
constexpr PatternInfo kPatterns[] = {
    {Pattern::NN, "NN", false, false, {"e", "e1", nullptr}},
    {Pattern::NK, "NK", false, true, {"e2", "e1", nullptr}},
    {Pattern::KK, "KK", true, true, {"e24", "e13", nullptr}},
    {Pattern::IK, "IK", false, true, {"e2s4", "e13", nullptr}},
    {Pattern::XX, "XX", false, false, {"e", "e1s2", "s3"}},
    {Pattern::NKpsk2, "NKpsk2", false, true, {"e2", "e1p", nullptr}},
    {Pattern::XXpsk3, "XXpsk3", false, false, {"e", "e1s2", "s3p"}},
};

const PatternInfo& info_of(Pattern pattern) {
    for (const auto& p : kPatterns) {
        if (p.pattern == pattern) return p;
    }
    return kPatterns[0];
}

// The 96-bit nonce is four zero bytes followed by the counter in little-endian order. For n =
// 0x0102, out[4] is 02, out[5] is 01 and the rest is zero.
void nonce_bytes(std::uint64_t n, std::uint8_t out[12]) {
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

void blake2b(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b, std::size_t bSize,
             std::uint8_t out[kHashSize]) {
    crypto_generichash_state state;
    // BLAKE2b mixes the digest length into its starting state, so init and final must be given the
    // same size; cutting a longer digest would give other bytes.
    crypto_generichash_init(&state, nullptr, 0, kHashSize);
    crypto_generichash_update(&state, a, aSize);
    if (bSize) crypto_generichash_update(&state, b, bSize);
    crypto_generichash_final(&state, out, kHashSize);
    wipe(&state, sizeof state);
}

// HMAC-BLAKE2b over the concatenation of two inputs.
void hmac(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* a, std::size_t aSize,
          const std::uint8_t* b, std::size_t bSize, std::uint8_t out[kHashSize]) {
    std::uint8_t pad[kBlockSize] = {};
    // The rest of pad stays zero, which is how HMAC extends a key shorter than the block.
    std::memcpy(pad, key, keySize);  // keys here are at most HASHLEN
    std::uint8_t ipad[kBlockSize];
    std::uint8_t opad[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        ipad[i] = pad[i] ^ 0x36;
        opad[i] = pad[i] ^ 0x5c;
    }
    std::uint8_t inner[kHashSize];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kHashSize);
    crypto_generichash_update(&state, ipad, kBlockSize);
    if (aSize) crypto_generichash_update(&state, a, aSize);
    if (bSize) crypto_generichash_update(&state, b, bSize);
    crypto_generichash_final(&state, inner, kHashSize);
    // The outer pass of HMAC: the hash of opad followed by the inner digest, fitting the two-part
    // input of blake2b.
    blake2b(opad, kBlockSize, inner, kHashSize, out);
    wipe(pad, sizeof pad);
    wipe(ipad, sizeof ipad);
    wipe(opad, sizeof opad);
    wipe(inner, sizeof inner);
    wipe(&state, sizeof state);
}

// HKDF as the framework defines it, with two or three outputs.
void hkdf(const Hash& chainingKey, const std::uint8_t* ikm, std::size_t ikmSize, Hash& out1,
          Hash& out2, Hash* out3) {
    std::uint8_t temp[kHashSize];
    // The chaining key is used up here, before any output is written. That lets mix_key and
    // mix_key_and_hash pass ck_ as both chainingKey and out1.
    hmac(chainingKey.data(), kHashSize, ikm, ikmSize, nullptr, 0, temp);
    const std::uint8_t one = 1;
    const std::uint8_t two = 2;
    const std::uint8_t three = 3;
    hmac(temp, kHashSize, &one, 1, nullptr, 0, out1.data());
    // Each further output hashes the previous one plus a counter byte, so out1 and out2 must stay
    // intact until the next step has read them.
    hmac(temp, kHashSize, out1.data(), kHashSize, &two, 1, out2.data());
    if (out3) hmac(temp, kHashSize, out2.data(), kHashSize, &three, 1, out3->data());
    wipe(temp, sizeof temp);
}

Key truncated(const Hash& hash) {
    Key key;
    std::memcpy(key.data(), hash.data(), kKeySize);
    return key;
}

}  // namespace

bool ready() {
    // sodium_init returns 0 on first success, 1 if already started and -1 on failure, so both
    // non-negative results count. The static runs it once, even with several threads calling, and
    // a failure is remembered.
    static const bool started = sodium_init() >= 0;
    return started;
}

void wipe(void* data, std::size_t size) {
    sodium_memzero(data, size);
}

bool KeyPair::from_secret(const std::uint8_t* secret, KeyPair& out) {
    std::memcpy(out.secretKey.data(), secret, kKeySize);
    out.present = crypto_scalarmult_base(out.publicKey.data(), out.secretKey.data()) == 0;
    return out.present;
}

KeyPair KeyPair::generate() {
    KeyPair pair;
    if (!ready()) return pair;
    // Draws a new secret whenever libsodium refuses to derive a public key from the last one, so
    // the loop ends only with a usable pair.
    do {
        randombytes_buf(pair.secretKey.data(), kKeySize);
    } while (!from_secret(pair.secretKey.data(), pair));
    return pair;
}

// Writes the ciphertext followed by its tag, so out needs room for plainSize + kTagSize bytes. The
// caller must never repeat a nonce under the same key; CipherState does this by counting.
void aead_encrypt(const Key& key, std::uint64_t nonce, const std::uint8_t* ad, std::size_t adSize,
                  const std::uint8_t* plain, std::size_t plainSize, std::uint8_t* out) {
    std::uint8_t n[12];
    nonce_bytes(nonce, n);
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain, plainSize, ad, adSize, nullptr,
                                              n, key.data());
}

bool aead_decrypt(const Key& key, std::uint64_t nonce, const std::uint8_t* ad, std::size_t adSize,
                  const std::uint8_t* sealed, std::size_t sealedSize, std::uint8_t* out) {
    if (sealedSize < kTagSize) return false;
    std::uint8_t n[12];
    nonce_bytes(nonce, n);
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed, sealedSize, ad,
                                                     adSize, n, key.data()) == 0;
}

// Derives the next key by encrypting a block of zeros under the reserved nonce kMaxNonce and
// keeping the first kKeySize bytes; the tag is dropped. Ordinary messages stop before that nonce,
// so it never collides with theirs.
Key rekey(const Key& key) {
    std::uint8_t zeros[kKeySize] = {};
    std::uint8_t sealed[kKeySize + kTagSize];
    aead_encrypt(key, kMaxNonce, nullptr, 0, zeros, kKeySize, sealed);
    Key next;
    std::memcpy(next.data(), sealed, kKeySize);
    wipe(sealed, sizeof sealed);
    return next;
}

void CipherState::initialize_key(const Key& key) {
    key_ = key;
    nonce_ = 0;
    hasKey_ = true;
}

// Appends to out, leaving what is already there. Before a key is set the plaintext passes through
// unchanged and without a tag. The input must not point into out, since growing the vector can
// move its storage.
bool CipherState::encrypt_with_ad(const std::uint8_t* ad, std::size_t adSize,
                                  const std::uint8_t* plain, std::size_t size, Bytes& out) {
    const std::size_t at = out.size();
    if (!hasKey_) {
        out.insert(out.end(), plain, plain + size);
        return true;
    }
    // kMaxNonce belongs to rekey, so the cipher refuses here and the counter can never wrap back
    // to used values.
    if (nonce_ == kMaxNonce) return false;
    out.resize(at + size + kTagSize);
    aead_encrypt(key_, nonce_++, ad, adSize, plain, size, out.data() + at);
    return true;
}

bool CipherState::decrypt_with_ad(const std::uint8_t* ad, std::size_t adSize,
                                  const std::uint8_t* sealed, std::size_t size, Bytes& out) {
    const std::size_t at = out.size();
    if (!hasKey_) {
        out.insert(out.end(), sealed, sealed + size);
        return true;
    }
    // The size check also keeps the subtraction on the next line from underflowing.
    if (nonce_ == kMaxNonce || size < kTagSize) return false;
    out.resize(at + size - kTagSize);
    if (!aead_decrypt(key_, nonce_, ad, adSize, sealed, size, out.data() + at)) {
        // A failed message leaves both out and the nonce as they were, so the genuine message for
        // this nonce can still be opened afterwards.
        out.resize(at);
        return false;
    }
    ++nonce_;
    return true;
}

void CipherState::rekey() {
    // The nonce carries on from its current value; only initialize_key and clear set it to zero.
    if (hasKey_) key_ = noise::rekey(key_);
}

void CipherState::clear() {
    wipe(key_.data(), key_.size());
    nonce_ = 0;
    hasKey_ = false;
}

SymmetricState::~SymmetricState() {
    wipe(ck_.data(), ck_.size());
    wipe(h_.data(), h_.size());
}

void SymmetricState::initialize(const std::string& protocolName) {
    h_.fill(0);
    // Short names are padded with the zeros filled in above, and longer ones are hashed. Names
    // built by protocol_name have 33 characters (NN) to 37 (XXpsk3).
    if (protocolName.size() <= kHashSize) {
        std::memcpy(h_.data(), protocolName.data(), protocolName.size());
    } else {
        blake2b(reinterpret_cast<const std::uint8_t*>(protocolName.data()), protocolName.size(),
                nullptr, 0, h_.data());
    }
    ck_ = h_;
    // With no key set, payloads travel in the clear until the first mix_key.
    cipher_.clear();
}

// Chains new key material into ck_ and installs a fresh cipher key, which also restarts the nonce
// at zero. The key depends on all the material mixed before it, not just on this input.
void SymmetricState::mix_key(const std::uint8_t* ikm, std::size_t size) {
    Hash tempK;
    hkdf(ck_, ikm, size, ck_, tempK, nullptr);
    Key key = truncated(tempK);
    cipher_.initialize_key(key);
    wipe(tempK.data(), tempK.size());
    wipe(key.data(), key.size());
}

// Replaces h_ with the hash of h_ followed by data. Empty data still changes h_, so an empty
// prologue counts as a step that both sides must make.
void SymmetricState::mix_hash(const std::uint8_t* data, std::size_t size) {
    Hash next;
    blake2b(h_.data(), kHashSize, data, size, next.data());
    h_ = next;
}

void SymmetricState::mix_key_and_hash(const std::uint8_t* ikm, std::size_t size) {
    Hash tempH;
    Hash tempK;
    // The three outputs are, in order, the new chaining key, a value for the transcript hash and
    // the cipher key. Mixing the second into h_ binds the transcript to the secret as well.
    hkdf(ck_, ikm, size, ck_, tempH, &tempK);
    mix_hash(tempH.data(), kHashSize);
    Key key = truncated(tempK);
    cipher_.initialize_key(key);
    wipe(tempK.data(), tempK.size());
    wipe(key.data(), key.size());
}

bool SymmetricState::encrypt_and_hash(const std::uint8_t* plain, std::size_t size, Bytes& out) {
    const std::size_t at = out.size();
    // h_ is the associated data, so the tag covers everything exchanged so far. It is updated only
    // afterwards, with the bytes as sent, because the reader has to check the tag against the same
    // earlier h_.
    if (!cipher_.encrypt_with_ad(h_.data(), kHashSize, plain, size, out)) return false;
    mix_hash(out.data() + at, out.size() - at);
    return true;
}

bool SymmetricState::decrypt_and_hash(const std::uint8_t* sealed, std::size_t size, Bytes& out) {
    if (!cipher_.decrypt_with_ad(h_.data(), kHashSize, sealed, size, out)) return false;
    // Mixes the sealed bytes rather than the opened ones, matching what encrypt_and_hash mixed on
    // the other side. A failed decryption returns before this, leaving h_ unchanged.
    mix_hash(sealed, size);
    return true;
}

// Derives two keys from the final chaining key with empty input. ck_ is not changed, so another
// call yields the same keys with nonces back at zero; use the result of one call per session.
void SymmetricState::split(CipherState& first, CipherState& second) const {
    Hash k1;
    Hash k2;
    hkdf(ck_, nullptr, 0, k1, k2, nullptr);
    first.initialize_key(truncated(k1));
    second.initialize_key(truncated(k2));
    wipe(k1.data(), k1.size());
    wipe(k2.data(), k2.size());
}

bool parse_protocol_name(const std::string& name, Pattern& pattern) {
    for (const auto& p : kPatterns) {
        // Only an exact match of the whole name counts, so another cipher or hash suffix is
        // refused, and pattern is left untouched.
        if (name == protocol_name(p.pattern)) {
            pattern = p.pattern;
            return true;
        }
    }
    return false;
}

std::string protocol_name(Pattern pattern) {
    return std::string("Noise_") + info_of(pattern).name + kSuffix;
}

HandshakeState::~HandshakeState() {
    wipe(config_.psk.data(), config_.psk.size());
}

// Resets all progress, works out which static keys this role needs, then starts the transcript.
// Returns false if a needed local or remote static key is not supplied.
bool HandshakeState::initialize(const HandshakeConfig& config) {
    if (!ready()) return false;
    const PatternInfo& info = info_of(config.pattern);
    config_ = config;
    messages_.clear();
    for (const char* m : info.messages) {
        if (m) messages_.emplace_back(m);
    }
    next_ = 0;
    finished_ = failed_ = false;
    e_ = KeyPair();
    rsKnown_ = false;
    psk_ = false;
    bool needsLocalStatic = false;
    bool needsRemoteStatic = config.initiator ? info.responderStaticPre : info.initiatorStaticPre;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        // Even messages belong to the initiator. For i = 1 the left side is false, so the message
        // is ours exactly when we are the responder.
        const bool mine = (i % 2 == 0) == config.initiator;
        for (char t : messages_[i]) {
            if (t == 's' && mine) needsLocalStatic = true;
            // Found in advance because the psk token may come last, as in XXpsk3, while the e
            // token of the first message already behaves differently when a psk is used.
            if (t == kPsk) psk_ = true;
        }
    }
    if (config.initiator ? info.initiatorStaticPre : info.responderStaticPre) {
        needsLocalStatic = true;
    }
    for (const std::string& m : messages_) {
        for (char t : m) {
            // A DH token with s on this side needs the static key too.
            if ((t == kSS) || (t == kES && !config.initiator) || (t == kSE && config.initiator)) {
                needsLocalStatic = true;
            }
        }
    }
    if (needsLocalStatic && !config.localStatic.present) return false;
    if (needsRemoteStatic && !config.remoteStaticKnown) return false;
    // Patterns without a known remote static leave rsKnown_ false until an s token delivers the
    // key, as in XX.
    if (needsRemoteStatic) {
        rs_ = config.remoteStatic;
        rsKnown_ = true;
    }

    symmetric_.initialize(protocol_name(config.pattern));
    // The order is fixed: protocol name, prologue, initiator's static, responder's static. Each
    // side picks its own key or the remote one so that both hash identical bytes; a differing
    // prologue makes the first tag check fail.
    symmetric_.mix_hash(config.prologue.data(), config.prologue.size());
    if (info.initiatorStaticPre) {
        symmetric_.mix_hash(config.initiator ? config.localStatic.publicKey.data() : rs_.data(),
                            kKeySize);
    }
    if (info.responderStaticPre) {
        symmetric_.mix_hash(config.initiator ? rs_.data() : config.localStatic.publicKey.data(),
                            kKeySize);
    }
    return true;
}

bool HandshakeState::writing_now() const {
    return (next_ % 2 == 0) == config_.initiator;
}

bool HandshakeState::dh(const Key& secret, const Key& publicKey) {
    std::uint8_t shared[kKeySize];
    // libsodium refuses a point of small order (an all-zero result).
    if (crypto_scalarmult(shared, secret.data(), publicKey.data()) != 0) {
        wipe(shared, sizeof shared);
        return false;
    }
    symmetric_.mix_key(shared, kKeySize);
    wipe(shared, sizeof shared);
    return true;
}

// Performs one step of a message. Writing appends to *out_, while reading consumes from in_ and
// inSize_, so whatever remains after the last token is the payload. A false return makes the
// caller mark the handshake as failed.
bool HandshakeState::run_token(char token, bool writing) {
    const bool initiator = config_.initiator;
    const KeyPair& s = config_.localStatic;
    switch (token) {
        case 'e':
            if (writing) {
                // A configured fixed ephemeral takes the place of a random one, which makes the
                // key sent here predictable.
                e_ = config_.fixedEphemeral.present ? config_.fixedEphemeral : KeyPair::generate();
                out_->insert(out_->end(), e_.publicKey.begin(), e_.publicKey.end());
                symmetric_.mix_hash(e_.publicKey.data(), kKeySize);
                // In psk patterns the ephemeral public key also goes into the key chain, so the
                // cipher has a key from the first e on. The first XXpsk3 payload therefore carries
                // a tag, while that of XX does not.
                if (psk_) symmetric_.mix_key(e_.publicKey.data(), kKeySize);
            } else {
                if (inSize_ < kKeySize) return false;
                std::memcpy(re_.data(), in_, kKeySize);
                in_ += kKeySize;
                inSize_ -= kKeySize;
                symmetric_.mix_hash(re_.data(), kKeySize);
                if (psk_) symmetric_.mix_key(re_.data(), kKeySize);
            }
            return true;
        case 's':
            if (writing) return symmetric_.encrypt_and_hash(s.publicKey.data(), kKeySize, *out_);
            {
                // The field grows by a tag once a key exists. In XX's second message, "e1s2", ee
                // has already set one, so s takes 32 + 16 = 48 bytes.
                const std::size_t size = kKeySize + (symmetric_.has_key() ? kTagSize : 0);
                if (inSize_ < size) return false;
                Bytes key;
                if (!symmetric_.decrypt_and_hash(in_, size, key)) return false;
                std::memcpy(rs_.data(), key.data(), kKeySize);
                rsKnown_ = true;
                in_ += size;
                inSize_ -= size;
            }
            return true;
        case kEE:
            return dh(e_.secretKey, re_);
        case kES:
            // es joins the initiator's ephemeral with the responder's static. Each side holds one
            // of the two secrets and the other's public key, and both arrive at the same shared
            // value; se mirrors this.
            return initiator ? dh(e_.secretKey, rs_) : dh(s.secretKey, re_);
        case kSE:
            return initiator ? dh(s.secretKey, re_) : dh(e_.secretKey, rs_);
        case kSS:
            return dh(s.secretKey, rs_);
        case kPsk:
            symmetric_.mix_key_and_hash(config_.psk.data(), kKeySize);
            return true;
        default:
            return false;
    }
}

bool HandshakeState::write_message(const std::uint8_t* payload, std::size_t size, Bytes& out) {
    // finished_ must be tested before messages_ is indexed, since next_ is then one past the last
    // message.
    if (finished_ || failed_ || !writing_now()) return false;
    out_ = &out;
    for (char t : messages_[next_]) {
        if (!run_token(t, true)) {
            // Failure is final until initialize runs again, because earlier tokens have already
            // changed the keys and transcript and the message cannot be replayed from its start.
            failed_ = true;
            return false;
        }
    }
    if (!symmetric_.encrypt_and_hash(payload, size, out)) {
        failed_ = true;
        return false;
    }
    finished_ = ++next_ == messages_.size();
    return true;
}

bool HandshakeState::read_message(const std::uint8_t* message, std::size_t size, Bytes& payload) {
    if (finished_ || failed_ || writing_now()) return false;
    in_ = message;
    inSize_ = size;
    for (char t : messages_[next_]) {
        if (!run_token(t, false)) {
            failed_ = true;
            return false;
        }
    }
    // Once a key is set, even an empty payload needs its tag. Without one, whatever is left,
    // including nothing, is taken as the payload.
    if (symmetric_.has_key() && inSize_ < kTagSize) {
        failed_ = true;
        return false;
    }
    if (!symmetric_.decrypt_and_hash(in_, inSize_, payload)) {
        failed_ = true;
        return false;
    }
    finished_ = ++next_ == messages_.size();
    return true;
}

bool HandshakeState::split(CipherState& send, CipherState& receive) const {
    if (!finished_) return false;
    // The first cipher carries initiator-to-responder traffic, so the responder swaps the
    // arguments and each side's send matches the other's receive.
    if (config_.initiator) {
        symmetric_.split(send, receive);
    } else {
        symmetric_.split(receive, send);
    }
    return true;
}

bool HandshakeState::remote_static(Key& out) const {
    // Gives the key supplied in the configuration or received through an s token; out is not
    // written when neither has happened.
    if (!rsKnown_) return false;
    out = rs_;
    return true;
}

}  // namespace ravlin::noise
