// Type descriptions built through the C interface: their members, names and room checks.
#include "c_types.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ravlin/ravlin_c.h"

namespace ravlin {

// The widest length prefix is a signed 32-bit number, and the array needs one byte more.
constexpr unsigned int kMaxStringLength = 2147483646u;

// Bases are initialised in the order the class declares them, whatever is written here; NameHolder
// has to come first, because TypeMarshal is handed the held name's characters.
CType::CType(const char* name, unsigned int size)
    : NameHolder{name}, TypeMarshal(heldName.c_str()), size_(size) {}

CType::~CType() = default;

// `instance` must have size_ writable bytes. Zeroing is all that is done, so destruct() has
// nothing to undo.
void CType::construct(void* instance) {
    std::memset(instance, 0, size_);
}

void CType::destruct(void*) {}

// The returned pointer relies on names_ leaving its elements in place as it grows: a short string
// may hold its characters inside the string object itself.
const char* CType::keep(const char* text) {
    names_.emplace_back(text);
    return names_.back().c_str();
}

void CType::check_room(unsigned int offset, unsigned int size) const {
    // Subtracting avoids a sum that could wrap. In a 16-byte structure, 4 bytes at offset 12 just
    // fit and 5 do not.
    if (offset > size_ || size > size_ - offset) {
        throw std::invalid_argument("member at offset " + std::to_string(offset) + " of " +
                                    std::to_string(size) + " bytes lies outside the " +
                                    std::to_string(size_) + "-byte structure");
    }
}

void CType::add_string(const char* name, unsigned int offset, unsigned int maxLen) {
    // Has to come before the room check, where maxLen + 1 would wrap to 0 for the largest unsigned
    // value.
    if (maxLen > kMaxStringLength) {
        throw std::invalid_argument("string maximum length " + std::to_string(maxLen) +
                                    " is out of bounds: [0-" + std::to_string(kMaxStringLength) +
                                    "]");
    }
    check_room(offset, maxLen + 1);
    members_.push_back({name, "char[]", offset, own<marshaller::CharArrayMarshaller>(maxLen)});
}

void CType::check_array(unsigned int offset, unsigned int stride, unsigned int maxCount,
                        unsigned int countOffset, unsigned int elementSize) const {
    // The element count is a field of four bytes in the same structure, so it needs room of its
    // own.
    check_room(countOffset, 4);
    if (maxCount == 0) return;  // refused by the array itself
    // The last element needs only its own size, not a full stride: offset 8, stride 12, 10
    // elements of 4 bytes end at 8 + 108 + 4 = 120. In 64 bits this cannot wrap for any arguments.
    const std::uint64_t end =
        offset + static_cast<std::uint64_t>(stride) * (maxCount - 1) + elementSize;
    if (end > size_) {
        throw std::invalid_argument("array at offset " + std::to_string(offset) + " of " +
                                    std::to_string(maxCount) + " elements ends at byte " +
                                    std::to_string(end) + ", outside the " + std::to_string(size_) +
                                    "-byte structure");
    }
    // A smaller stride would make neighbouring elements overlap; an equal one packs them without
    // gaps.
    if (stride < elementSize) {
        throw std::invalid_argument("array stride " + std::to_string(stride) +
                                    " is below its elements' size " + std::to_string(elementSize));
    }
}

// Equal bounds pass, leaving a range of one value.
void CType::check_int(int min, int max) {
    if (min > max) {
        throw std::invalid_argument("int range [" + std::to_string(min) + "-" +
                                    std::to_string(max) + "] is empty: min is above max");
    }
}

void CType::check_bits(int kind, int bits) {
    // Every kind but RAVLIN_KIND_UINT is held to 64 bits here, so element() calls this for the two
    // unsigned kinds only.
    const int most = kind == RAVLIN_KIND_UINT ? 32 : 64;
    if (bits < 1 || bits > most) {
        throw std::invalid_argument(std::string(kind == RAVLIN_KIND_UINT ? "uint" : "uint64") +
                                    " bit count " + std::to_string(bits) +
                                    " is out of bounds: [1-" + std::to_string(most) + "]");
    }
}

// Gives back the marshaller for one element and, in `size`, the bytes it takes in memory: 4 for an
// int, 16 for a string of at most 15 characters. Ranges and bit counts are checked first, so a
// refused element creates no marshaller.
IMarshaller* CType::element(int kind, int min, int max, int bits, float fmin, float fmax,
                            float precision, unsigned int maxLen, unsigned int* size) {
    using namespace marshaller;
    if (kind == RAVLIN_KIND_INT) check_int(min, max);
    if (kind == RAVLIN_KIND_UINT || kind == RAVLIN_KIND_UINT64) check_bits(kind, bits);
    switch (kind) {
        case RAVLIN_KIND_INT:
            *size = 4;
            return own<IntMarshaller>(min, max);
        case RAVLIN_KIND_UINT:
            *size = 4;
            return own<UintMarshaller>(bits);
        case RAVLIN_KIND_UINT64:
            *size = 8;
            return own<Uint64Marshaller>(bits);
        case RAVLIN_KIND_FLOAT:
            *size = 4;
            return own<FloatMarshaller>(fmin, fmax, precision);
        case RAVLIN_KIND_DOUBLE:
            *size = 8;
            return own<DoubleMarshaller>();
        case RAVLIN_KIND_BOOL:
            *size = 1;
            return own<BoolMarshaller>();
        case RAVLIN_KIND_STRING:
            if (maxLen > kMaxStringLength) {
                throw std::invalid_argument("element maximum length " + std::to_string(maxLen) +
                                            " is out of bounds");
            }
            *size = maxLen + 1;
            return own<CharArrayMarshaller>(maxLen);
    }
    // Reached only when no case matched; `size` has not been written then.
    throw std::invalid_argument("unknown element kind " + std::to_string(kind));
}

}  // namespace ravlin
