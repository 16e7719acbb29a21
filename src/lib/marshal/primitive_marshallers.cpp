// The other primitive marshallers: quantized floats, doubles, booleans and bounded strings.
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "float_steps.h"
#include "ravlin/marshal.h"
#include "wire.h"

namespace marshaller {

namespace {

// The largest step count whose index still fits the signed 32-bit range of IntMarshaller.
constexpr double max_steps = 2147483647.0;

std::string float_text(double value) {
    return std::to_string(value);
}

[[noreturn]] void throw_too_many_steps() {
    throw std::invalid_argument("FloatMarhsaller can only deal with up to 31 bits of range.");
}

// Step count N of a float range; throws for ranges that can never be marshalled.
int float_steps(float min, float max, float precision) {
    if (!(min <= max)) {
        throw std::invalid_argument("FloatMarshaller range is invalid: [" + float_text(min) + "-" +
                                    float_text(max) + "]");
    }
    const double span = static_cast<double>(max) - static_cast<double>(min);
    if (span == 0) return 1;
    // A zero precision means an infinite step count, so it gets the range error.
    if (precision == 0) throw_too_many_steps();
    if (!(precision > 0)) {
        throw std::invalid_argument("FloatMarshaller precision must be above 0: " +
                                    float_text(precision));
    }
    // An infinite step gives one step, which would decode as 0 * inf, not a number.
    if (std::isinf(precision)) {
        throw std::invalid_argument("FloatMarshaller precision must be finite: " +
                                    float_text(precision));
    }
    const double steps = std::ceil(span / static_cast<double>(precision)) + 1.0;
    if (!(steps <= max_steps)) throw_too_many_steps();
    return static_cast<int>(steps);
}

}  // namespace

FloatMarshaller::FloatMarshaller(float min, float max, float precision)
    : IMarshaller(nullptr), min_(min), max_(max), precision_(precision) {
    index_.setRange(0, float_steps(min, max, precision));
}

FloatMarshaller::~FloatMarshaller() = default;

unsigned int FloatMarshaller::marshal(const void* instance, Block& block) {
    float value;
    std::memcpy(&value, instance, sizeof value);
    // NaN fails both comparisons, so it is refused explicitly.
    if (std::isnan(value) || value < min_ || value > max_) {
        throw std::invalid_argument("FloatMarshaller argument " + float_text(value) +
                                    " is out of bounds.");
    }
    // A single-value range always sends step 0 (its precision may be 0).
    const std::int32_t step =
        max_ > min_ ? float_step(value, min_, precision_, float_last_sent(index_.max_),
                                 float_step_slack(min_, max_, precision_))
                    : 0;
    return index_.marshal(&step, block);
}

unsigned int FloatMarshaller::demarshal(Block& block, void* instance) {
    std::int32_t step = 0;
    const unsigned int read = index_.demarshal(block, &step);
    if (read == 0) return 0;
    // A single-value range decodes to that value whatever its precision (which may be 0, NaN
    // or infinite, and would otherwise turn the value into NaN).
    const auto value = max_ > min_ ? float_of_step(step, min_, precision_) : min_;
    std::memcpy(instance, &value, sizeof value);
    return read;
}

void FloatMarshaller::construct(void* instance) {
    const float zero = 0.0f;
    std::memcpy(instance, &zero, sizeof zero);
}

void FloatMarshaller::destruct(void*) {}

unsigned int FloatMarshaller::instanceSize() {
    return sizeof(float);
}

unsigned int FloatMarshaller::maxMarshalledSize() {
    return index_.maxMarshalledSize();
}

DoubleMarshaller::DoubleMarshaller() : IMarshaller(nullptr), raw_(64) {}

DoubleMarshaller::~DoubleMarshaller() = default;

// The double's 8 bytes travel as one 64-bit unsigned number, so every pattern is in range.
unsigned int DoubleMarshaller::marshal(const void* instance, Block& block) {
    return raw_.marshal(instance, block);
}

unsigned int DoubleMarshaller::demarshal(Block& block, void* instance) {
    return raw_.demarshal(block, instance);
}

void DoubleMarshaller::construct(void* instance) {
    const double zero = 0.0;
    std::memcpy(instance, &zero, sizeof zero);
}

void DoubleMarshaller::destruct(void*) {}

unsigned int DoubleMarshaller::instanceSize() {
    return sizeof(double);
}

unsigned int DoubleMarshaller::maxMarshalledSize() {
    return raw_.maxMarshalledSize();
}

BoolMarshaller::BoolMarshaller() : IMarshaller(typeid(bool).name()) {}

BoolMarshaller::~BoolMarshaller() = default;

unsigned int BoolMarshaller::marshal(const void* instance, Block& block) {
    // Read as a byte: a bool holding anything but 0 or 1 is still true.
    unsigned char stored;
    std::memcpy(&stored, instance, 1);
    const unsigned char byte = stored != 0 ? 1 : 0;
    if (block.left() < 1) return 0;
    return block.write(&byte, 1);
}

unsigned int BoolMarshaller::demarshal(Block& block, void* instance) {
    unsigned char byte;
    if (block.read(&byte, 1) == 0) return 0;
    *static_cast<bool*>(instance) = byte != 0;
    return 1;
}

void BoolMarshaller::construct(void* instance) {
    *static_cast<bool*>(instance) = false;
}

void BoolMarshaller::destruct(void*) {}

unsigned int BoolMarshaller::instanceSize() {
    return sizeof(bool);
}

unsigned int BoolMarshaller::maxMarshalledSize() {
    return 1;
}

StringMarshaller::StringMarshaller(unsigned int maxLen)
    : IMarshaller(typeid(std::string).name()),
      length_(0, static_cast<int>(maxLen)),
      maxLen_(maxLen) {}

StringMarshaller::~StringMarshaller() = default;

unsigned int StringMarshaller::marshal(const void* instance, Block& block) {
    const auto& text = *static_cast<const std::string*>(instance);
    if (text.size() > maxLen_) {
        throw std::invalid_argument("StringMarshaller argument is too long: " +
                                    std::to_string(static_cast<unsigned long>(text.size())) + ">" +
                                    std::to_string(static_cast<unsigned long>(maxLen_)) + ".");
    }
    const unsigned int prefix = length_.maxMarshalledSize();
    const auto length = static_cast<std::int32_t>(text.size());
    if (block.left() < prefix || block.left() - prefix < text.size()) return 0;
    length_.marshal(&length, block);
    block.write(text.data(), static_cast<unsigned int>(length));
    return prefix + static_cast<unsigned int>(length);
}

unsigned int StringMarshaller::demarshal(Block& block, void* instance) {
    const unsigned int start = block.pos();
    std::int32_t length = 0;
    const unsigned int prefix = length_.demarshal(block, &length);
    if (prefix == 0) return 0;
    const auto count = static_cast<unsigned int>(length);
    if (block.left() < count) {
        block.seek(start);
        return 0;
    }
    static_cast<std::string*>(instance)->assign(reinterpret_cast<const char*>(block.cur()), count);
    step_over(block, count);
    return prefix + count;
}

void StringMarshaller::construct(void* instance) {
    new (instance) std::string();
}

void StringMarshaller::destruct(void* instance) {
    using std::string;
    static_cast<string*>(instance)->~string();
}

unsigned int StringMarshaller::instanceSize() {
    return sizeof(std::string);
}

unsigned int StringMarshaller::maxMarshalledSize() {
    return length_.maxMarshalledSize() + maxLen_;
}

}  // namespace marshaller
