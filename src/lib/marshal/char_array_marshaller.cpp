// The marshaller of a C string member of a fixed array, with the byte form of a bounded string.
#include "char_array_marshaller.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace marshaller {

CharArrayMarshaller::CharArrayMarshaller(unsigned int maxLen)
    : IMarshaller("char[]"), text_(maxLen), maxLen_(maxLen) {}

CharArrayMarshaller::~CharArrayMarshaller() = default;

unsigned int CharArrayMarshaller::marshal(const void* instance, Block& block) {
    const auto* chars = static_cast<const char*>(instance);
    const void* end = std::memchr(chars, 0, maxLen_ + 1);
    if (end == nullptr) {
        throw std::invalid_argument("string member has no terminating zero within " +
                                    std::to_string(maxLen_ + 1) + " bytes");
    }
    const std::string text(chars, static_cast<const char*>(end));
    return text_.marshal(&text, block);
}

unsigned int CharArrayMarshaller::demarshal(Block& block, void* instance) {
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

void CharArrayMarshaller::construct(void* instance) {
    static_cast<char*>(instance)[0] = '\0';
}

void CharArrayMarshaller::destruct(void*) {}

unsigned int CharArrayMarshaller::instanceSize() {
    return maxLen_ + 1;
}

unsigned int CharArrayMarshaller::maxMarshalledSize() {
    return text_.maxMarshalledSize();
}

}  // namespace marshaller
