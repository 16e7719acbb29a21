// The marshaller of a bounded array member: a count as wide as maxCount needs, then the elements.
#include "array_marshaller.h"

#include <stdexcept>
#include <string>

#include "plan.h"
#include "wire.h"

namespace marshaller {

namespace {

unsigned int count_width(unsigned int maxCount) {
    if (maxCount < (1u << 8)) return 1;
    if (maxCount < (1u << 16)) return 2;
    if (maxCount < (1u << 24)) return 3;
    return 4;
}

IMarshaller& resolved_element(const ArrayMarshaller& array) {
    if (array.element_ == nullptr) {
        throw std::logic_error(std::string("Array of type ") +
                               (array.elementName_ != nullptr ? array.elementName_ : "(null)") +
                               " has no element marshaller (it is not resolved).");
    }
    return *array.element_;
}

}  // namespace

void throw_array_count(const char* what, std::uint32_t count, unsigned int maxCount) {
    throw std::invalid_argument(
        std::string("ArrayMarshaller ") + what + std::to_string(static_cast<unsigned long>(count)) +
        " is out of bounds: [0-" + std::to_string(static_cast<unsigned long>(maxCount)) + "]");
}

ArrayMarshaller::ArrayMarshaller(IMarshaller* element, const char* elementName, unsigned int stride,
                                 unsigned int maxCount, std::ptrdiff_t countDelta)
    : IMarshaller(nullptr),
      element_(element),
      elementName_(elementName),
      stride_(stride),
      maxCount_(maxCount),
      countDelta_(countDelta),
      countBytes_(count_width(maxCount)) {}

ArrayMarshaller::~ArrayMarshaller() = default;

// Like a structure, a failing element rewinds the whole array; an exception leaves the
// block where the failing element left it.
unsigned int ArrayMarshaller::marshal(const void* instance, Block& block) {
    IMarshaller& element = resolved_element(*this);
    const std::uint32_t count = array_count(*this, instance);
    if (count > maxCount_) throw_array_count("count ", count, maxCount_);
    if (block.left() < countBytes_) return 0;
    const unsigned int start = block.pos();
    put_big_endian(block.cur(), count, countBytes_);
    step_over(block, countBytes_);
    const auto* at = static_cast<const unsigned char*>(instance);
    for (std::uint32_t i = 0; i < count; ++i, at += stride_) {
        unsigned int written;
        try {
            written = element.marshal(at, block);
        } catch (const std::invalid_argument&) {
            throw_element_error(i);
        }
        if (written == 0) {
            block.seek(start);
            return 0;
        }
    }
    return block.pos() - start;
}

// The count member is written only once every element has been read, so a refused or
// cut-short array never leaves a count that the elements do not back.
unsigned int ArrayMarshaller::demarshal(Block& block, void* instance) {
    IMarshaller& element = resolved_element(*this);
    if (block.left() < countBytes_) return 0;
    const auto count = static_cast<std::uint32_t>(get_big_endian(block.cur(), countBytes_));
    if (count > maxCount_) throw_array_count("demarshal count ", count, maxCount_);
    const unsigned int start = block.pos();
    step_over(block, countBytes_);
    auto* at = static_cast<unsigned char*>(instance);
    for (std::uint32_t i = 0; i < count; ++i, at += stride_) {
        unsigned int read;
        try {
            read = element.demarshal(block, at);
        } catch (const std::invalid_argument&) {
            throw_element_error(i);
        }
        if (read == 0) {
            block.seek(start);
            return 0;
        }
    }
    std::memcpy(static_cast<unsigned char*>(instance) + countDelta_, &count, sizeof count);
    return block.pos() - start;
}

void ArrayMarshaller::construct(void* instance) {
    IMarshaller& element = resolved_element(*this);
    auto* at = static_cast<unsigned char*>(instance);
    for (unsigned int i = 0; i < maxCount_; ++i, at += stride_) element.construct(at);
    const std::uint32_t zero = 0;
    std::memcpy(static_cast<unsigned char*>(instance) + countDelta_, &zero, sizeof zero);
}

void ArrayMarshaller::destruct(void* instance) {
    IMarshaller& element = resolved_element(*this);
    auto* at = static_cast<unsigned char*>(instance);
    for (unsigned int i = 0; i < maxCount_; ++i, at += stride_) element.destruct(at);
}

unsigned int ArrayMarshaller::instanceSize() {
    return stride_ * maxCount_;
}

// Capped at the largest unsigned value rather than wrapping, so a huge array is never
// mistaken for a small one.
unsigned int ArrayMarshaller::maxMarshalledSize() {
    const std::uint64_t elements = element_ != nullptr ? element_->maxMarshalledSize() : 0;
    const std::uint64_t total = countBytes_ + elements * maxCount_;
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(total);
}

}  // namespace marshaller
