// The integer marshallers: ranged ints, unsigned fields of up to 32 and 64 bits.
#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string>

#include "plan.h"
#include "ravlin/marshal.h"
#include "wire.h"

namespace marshaller {

namespace {

// 2^bits - 1; no bits accept only 0, 64 or more accept everything.
std::uint64_t bit_limit(int bits) {
    // Shifting a 64-bit one by a negative count or by 64 is undefined, so those counts are
    // answered before the shift; 12 bits give 4096 - 1 = 4095.
    if (bits <= 0) return 0;
    if (bits >= 64) return ~std::uint64_t{0};
    return (std::uint64_t{1} << bits) - 1;
}

// `what` carries its own trailing space: "argument " with 12 and a range of 0 to 9 reads
// "IntMarshaller argument 12 is out of bounds: [0-9]".
[[noreturn]] void throw_int_range(const char* what, std::int32_t value, std::int32_t min,
                                  std::int32_t max) {
    throw std::invalid_argument(std::string("IntMarshaller ") + what + std::to_string(value) +
                                " is out of bounds: [" + std::to_string(min) + "-" +
                                std::to_string(max) + "]");
}

[[noreturn]] void throw_uint_range(const char* what, std::uint32_t value, std::uint32_t limit) {
    throw std::invalid_argument(
        std::string("UintMarshaller ") + what + std::to_string(static_cast<unsigned long>(value)) +
        " is out of bounds: [0-" + std::to_string(static_cast<unsigned long>(limit)) + "]");
}

}  // namespace

IntMarshaller::IntMarshaller(int min, int max) : IMarshaller(nullptr), min_(0), max_(0), bytes_(0) {
    setRange(min, max);
}

IntMarshaller::IntMarshaller() : IMarshaller(nullptr), min_(0), max_(0), bytes_(0) {}

IntMarshaller::~IntMarshaller() = default;

// Picks the fewest bytes, 1 to 4, that hold max - min: from -10 to 300 the span is 310, so a field
// takes 2. Compiled plans copy the range and width into their steps, so the change is announced to
// have them compared again.
void IntMarshaller::setRange(int min, int max) {
    note_form_change();
    min_ = min;
    max_ = max;
    // The span is taken as an unsigned 32-bit number, so the full range needs no wider type.
    const std::uint32_t span = static_cast<std::uint32_t>(max) - static_cast<std::uint32_t>(min);
    // An inverted range takes one byte whatever its wrapped span, and no value then passes the
    // tests in marshal() and demarshal().
    if (max < min || span < (1u << 8)) {
        bytes_ = 1;
    } else if (span < (1u << 16)) {
        bytes_ = 2;
    } else if (span < (1u << 24)) {
        bytes_ = 3;
    } else {
        bytes_ = 4;
    }
}

// Sends the distance from min_, so negative values need no sign: with -10 to 300, 5 goes out as
// 15, bytes 00 0F. The range is tested before the room, so a bad value throws even when the block
// is full; too little room returns 0.
unsigned int IntMarshaller::marshal(const void* instance, Block& block) {
    std::int32_t value;
    std::memcpy(&value, instance, sizeof value);
    if (value < min_ || value > max_) throw_int_range("argument ", value, min_, max_);
    if (block.left() < bytes_) return 0;
    const std::uint32_t biased =
        static_cast<std::uint32_t>(value) - static_cast<std::uint32_t>(min_);
    put_big_endian(block.cur(), biased, bytes_);
    step_over(block, bytes_);
    return bytes_;
}

// Adds min_ back with unsigned wrap-around. A field can hold more than its range: with 0 to 9, a
// byte of 200 is refused. The value is stored before that test, so after a throw the instance
// holds the refused number, while the block has not stepped past the field.
unsigned int IntMarshaller::demarshal(Block& block, void* instance) {
    if (block.left() < bytes_) return 0;
    const auto biased = static_cast<std::uint32_t>(get_big_endian(block.cur(), bytes_));
    const auto value = static_cast<std::int32_t>(biased + static_cast<std::uint32_t>(min_));
    std::memcpy(instance, &value, sizeof value);
    if (value < min_ || value > max_) throw_int_range("demarshal ", value, min_, max_);
    step_over(block, bytes_);
    return bytes_;
}

// Zero is written whatever the range, so with 5 to 10 a new value must be set before marshal()
// accepts it.
void IntMarshaller::construct(void* instance) {
    const std::int32_t zero = 0;
    std::memcpy(instance, &zero, sizeof zero);
}

void IntMarshaller::destruct(void*) {}

unsigned int IntMarshaller::instanceSize() {
    return sizeof(std::int32_t);
}

unsigned int IntMarshaller::maxMarshalledSize() {
    return bytes_;
}

// The width grows from 1 while it holds fewer bits than asked: 12 bits stop at 2 bytes, 0 still
// takes 1, and more than 32 stop at 4.
UintMarshaller::UintMarshaller(int bits) : IMarshaller(nullptr), bits_(bits), bytes_(1) {
    while (bytes_ < 4 && bytes_ * 8 < bits) ++bytes_;
}

UintMarshaller::~UintMarshaller() = default;

unsigned int UintMarshaller::marshal(const void* instance, Block& block) {
    std::uint32_t value;
    std::memcpy(&value, instance, sizeof value);
    // The cast keeps the low 32 bits, so counts above 32 get the same limit as 32.
    const auto limit = static_cast<std::uint32_t>(bit_limit(bits_));
    if (value > limit) throw_uint_range("argument ", value, limit);
    if (block.left() < bytes_) return 0;
    put_big_endian(block.cur(), value, bytes_);
    step_over(block, bytes_);
    return bytes_;
}

unsigned int UintMarshaller::demarshal(Block& block, void* instance) {
    if (block.left() < bytes_) return 0;
    const auto value = static_cast<std::uint32_t>(get_big_endian(block.cur(), bytes_));
    std::memcpy(instance, &value, sizeof value);
    const auto limit = static_cast<std::uint32_t>(bit_limit(bits_));
    // A 12-bit field travels in 16 bits, so 5000 can arrive and is refused against 4095.
    if (value > limit) throw_uint_range("demarshal ", value, limit);
    step_over(block, bytes_);
    return bytes_;
}

void UintMarshaller::construct(void* instance) {
    const std::uint32_t zero = 0;
    std::memcpy(instance, &zero, sizeof zero);
}

void UintMarshaller::destruct(void*) {}

unsigned int UintMarshaller::instanceSize() {
    return sizeof(std::uint32_t);
}

unsigned int UintMarshaller::maxMarshalledSize() {
    return bytes_;
}

Uint64Marshaller::Uint64Marshaller(int bits) : IMarshaller(nullptr), bits_(bits), bytes_(0) {
    // A standard assertion, active in debug builds only: a release build never reports it.
    // Without it a bad count is clamped, so the width stays within the 8 value bytes.
    assert(bits >= 0 && bits <= 64);
    if (bits_ < 0) bits_ = 0;
    if (bits_ > 64) bits_ = 64;
    // Rounds up to whole bytes: 33 bits give 40 / 8 = 5, and 0 bits give a field of no bytes.
    bytes_ = static_cast<std::uint8_t>((bits_ + 7) / 8);
}

Uint64Marshaller::~Uint64Marshaller() = default;

unsigned int Uint64Marshaller::marshal(const void* instance, Block& block) {
    std::uint64_t value;
    std::memcpy(&value, instance, sizeof value);
    const std::uint64_t limit = bit_limit(bits_);
    if (value > limit) {
        // Both numbers are printed through double, so a 12-bit limit reads 4095.000000 and values
        // above 2^53 may appear rounded.
        throw std::invalid_argument("Uint64Marshaller argument " +
                                    std::to_string(static_cast<double>(value)) +
                                    " is out of bounds: [" + std::to_string(0) + "-" +
                                    std::to_string(static_cast<double>(limit)) + "]");
    }
    if (block.left() < bytes_) return 0;
    put_big_endian(block.cur(), value, bytes_);
    step_over(block, bytes_);
    return bytes_;
}

// No range test here: a field wider than bits_ decodes any value it can hold.
unsigned int Uint64Marshaller::demarshal(Block& block, void* instance) {
    if (block.left() < bytes_) return 0;
    const std::uint64_t value = get_big_endian(block.cur(), bytes_);
    std::memcpy(instance, &value, sizeof value);
    step_over(block, bytes_);
    return bytes_;
}

void Uint64Marshaller::construct(void* instance) {
    const std::uint64_t zero = 0;
    std::memcpy(instance, &zero, sizeof zero);
}

void Uint64Marshaller::destruct(void*) {}

unsigned int Uint64Marshaller::instanceSize() {
    return sizeof(std::uint64_t);
}

unsigned int Uint64Marshaller::maxMarshalledSize() {
    return bytes_;
}

}  // namespace marshaller
