#include "c_types.h"

#include <cstring>
#include <stdexcept>

namespace ravlin {

// The widest length prefix is a signed 32-bit number, and the array needs one byte more.
constexpr unsigned int kMaxStringLength = 2147483646u;

CStringMarshaller::CStringMarshaller(unsigned int maxLen)
    : IMarshaller("char[]"), text_(maxLen), maxLen_(maxLen) {}

CStringMarshaller::~CStringMarshaller() = default;

unsigned int CStringMarshaller::marshal(const void* instance, Block& block) {
    const auto* chars = static_cast<const char*>(instance);
    const void* end = std::memchr(chars, 0, maxLen_ + 1);
    if (end == nullptr) {
        throw std::invalid_argument("string member has no terminating zero within " +
                                    std::to_string(maxLen_ + 1) + " bytes");
    }
    const std::string text(chars, static_cast<const char*>(end));
    return text_.marshal(&text, block);
}

unsigned int CStringMarshaller::demarshal(Block& block, void* instance) {
    const unsigned int start = block.pos();
    std::string text;
    const unsigned int used = text_.demarshal(block, &text);
    if (used == 0) return 0;
    // The length prefix can say more than maxLen: the array has no room for it.
    if (text.size() > maxLen_) {
        block.seek(start);
        throw std::invalid_argument("string of " + std::to_string(text.size()) +
                                    " bytes is longer than its member's " +
                                    std::to_string(maxLen_));
    }
    auto* chars = static_cast<char*>(instance);
    std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    return used;
}

void CStringMarshaller::construct(void* instance) {
    static_cast<char*>(instance)[0] = '\0';
}

void CStringMarshaller::destruct(void*) {}

unsigned int CStringMarshaller::instanceSize() {
    return maxLen_ + 1;
}

unsigned int CStringMarshaller::maxMarshalledSize() {
    return text_.maxMarshalledSize();
}

CType::CType(const char* name, unsigned int size)
    : NameHolder{name}, TypeMarshal(heldName.c_str()), size_(size) {}

CType::~CType() = default;

void CType::construct(void* instance) {
    std::memset(instance, 0, size_);
}

void CType::destruct(void*) {}

const char* CType::keep(const char* text) {
    names_.emplace_back(text);
    return names_.back().c_str();
}

void CType::check_room(unsigned int offset, unsigned int size) const {
    if (offset > size_ || size > size_ - offset) {
        throw std::invalid_argument("member at offset " + std::to_string(offset) + " of " +
                                    std::to_string(size) + " bytes lies outside the " +
                                    std::to_string(size_) + "-byte structure");
    }
}

void CType::add_string(const char* name, unsigned int offset, unsigned int maxLen) {
    if (maxLen > kMaxStringLength) {
        throw std::invalid_argument("string maximum length " + std::to_string(maxLen) +
                                    " is out of bounds: [0-" + std::to_string(kMaxStringLength) +
                                    "]");
    }
    check_room(offset, maxLen + 1);
    strings_.push_back(std::make_unique<CStringMarshaller>(maxLen));
    members_.push_back({name, "char[]", offset, strings_.back().get()});
}

}  // namespace ravlin
