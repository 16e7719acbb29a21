// MarshalOp: the builder that appends a description's members, one add operation per member kind.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "array_marshaller.h"
#include "member_owner.h"
#include "ravlin/marshal.h"

namespace marshaller {

namespace {

// The widest length prefix is a signed 32-bit number.
constexpr unsigned int max_string_length = 2147483647u;

// A count travels as an addInt over 0 to maxCount does, so it shares the string's bound.
ArrayMarshaller* make_array(IMarshaller* element, const char* elementName, unsigned int offset,
                            unsigned int stride, unsigned int maxCount, unsigned int countOffset) {
    if (maxCount == 0 || maxCount > max_string_length) {
        throw std::invalid_argument("ArrayMarshaller maximum count " + std::to_string(maxCount) +
                                    " is out of bounds: [1-" + std::to_string(max_string_length) +
                                    "]");
    }
    // A stride of 0 would put all elements at the same address.
    if (stride == 0) throw std::invalid_argument("ArrayMarshaller stride must be above 0.");
    // Widened to 64 bits before multiplying: a stride of 65536 with 65536 elements makes
    // 4294967296, which 32 bits would wrap to 0 and let through the check below.
    const std::uint64_t extent = static_cast<std::uint64_t>(stride) * maxCount;
    if (offset + extent > 0xFFFFFFFFu) {
        throw std::invalid_argument("ArrayMarshaller of " + std::to_string(maxCount) +
                                    " elements of " + std::to_string(stride) +
                                    " bytes does not fit in a structure.");
    }
    // Elements read into the count would corrupt it.
    if (countOffset + std::uint64_t{4} > offset && countOffset < offset + extent) {
        // With elements at offset 8, stride 4 and a maximum of 3, the range is 8 to 19: a 4-byte
        // count at 4 or at 20 passes, while one at 6 fails because its last two bytes, 8 and 9,
        // are element bytes.
        throw std::invalid_argument(
            "ArrayMarshaller count at offset " + std::to_string(countOffset) +
            " lies inside its elements at offsets " + std::to_string(offset) + " to " +
            std::to_string(offset + extent - 1) + ".");
    }
    // The count is passed as a signed distance from the first element, so it can be found from the
    // element address alone: offset 8 with the count at 4 gives -4. Both offsets are converted
    // first, as an unsigned difference would wrap.
    return make_member_marshaller<ArrayMarshaller>(
        element, elementName, stride, maxCount,
        static_cast<std::ptrdiff_t>(countOffset) - static_cast<std::ptrdiff_t>(offset));
}

// Shared by the two unsigned builders; both ends are allowed, so 0 and 64 pass while -1 and 65
// throw.
void check_bits(const char* marshallerName, int bits) {
    if (bits < 0 || bits > 64) {
        throw std::invalid_argument(std::string(marshallerName) + " bit count " +
                                    std::to_string(bits) + " is out of bounds: [0-64]");
    }
}

}  // namespace

// The builder keeps the pointer it is given and appends straight to that type's members_, so the
// type must still exist at each add call.
MarshalOp::MarshalOp(TypeMarshal* type) : type_(type) {}

// As in the other operations that create a marshaller, it is made before the append, so an
// exception while making it leaves members_ as it was. Returning the builder lets calls be
// chained.
MarshalOp& MarshalOp::addInt(const char* name, unsigned int offset, int min, int max) {
    type_->members_.push_back(
        {name, typeid(int).name(), offset, make_member_marshaller<IntMarshaller>(min, max)});
    return *this;
}

MarshalOp& MarshalOp::addUint(const char* name, unsigned int offset, int bits) {
    check_bits("UintMarshaller", bits);
    type_->members_.push_back(
        {name, typeid(unsigned int).name(), offset, make_member_marshaller<UintMarshaller>(bits)});
    return *this;
}

// Checked here in every build: the marshaller's own check is a debug assertion.
MarshalOp& MarshalOp::addUint64(const char* name, unsigned int offset, int bits) {
    check_bits("Uint64Marshaller", bits);
    type_->members_.push_back({name, typeid(std::uint64_t).name(), offset,
                               make_member_marshaller<Uint64Marshaller>(bits)});
    return *this;
}

MarshalOp& MarshalOp::addFloat(const char* name, unsigned int offset, float min, float max,
                               float precision) {
    type_->members_.push_back({name, typeid(float).name(), offset,
                               make_member_marshaller<FloatMarshaller>(min, max, precision)});
    return *this;
}

MarshalOp& MarshalOp::addDouble(const char* name, unsigned int offset) {
    type_->members_.push_back(
        {name, typeid(double).name(), offset, make_member_marshaller<DoubleMarshaller>()});
    return *this;
}

MarshalOp& MarshalOp::addBool(const char* name, unsigned int offset) {
    type_->members_.push_back(
        {name, typeid(bool).name(), offset, make_member_marshaller<BoolMarshaller>()});
    return *this;
}

// A maxLen of 0 is accepted and leaves room for the empty string only.
MarshalOp& MarshalOp::addString(const char* name, unsigned int offset, unsigned int maxLen) {
    if (maxLen > max_string_length) {
        throw std::invalid_argument("StringMarshaller maximum length " + std::to_string(maxLen) +
                                    " is out of bounds: [0-" + std::to_string(max_string_length) +
                                    "]");
    }
    type_->members_.push_back({name, typeid(std::string).name(), offset,
                               make_member_marshaller<StringMarshaller>(maxLen)});
    return *this;
}

MarshalOp& MarshalOp::addSomeType(const char* typeName, const char* name, unsigned int offset) {
    // The marshaller stays null and only the type name is recorded; compile_plan() builds no plan
    // while a member is in this state.
    type_->members_.push_back({name, typeName, offset, nullptr});
    return *this;
}

// The member's offset is that of the first element. The array's element marshaller is left null
// with the type name beside it, and until it is filled in compile_step() turns the array into a
// plain call.
MarshalOp& MarshalOp::addArray(const char* typeName, const char* name, unsigned int offset,
                               unsigned int stride, unsigned int maxCount,
                               unsigned int countOffset) {
    if (typeName == nullptr) {
        throw std::invalid_argument("ArrayMarshaller needs the type name of its elements.");
    }
    type_->members_.push_back(
        {name, typeName, offset,
         make_array(nullptr, typeName, offset, stride, maxCount, countOffset)});
    return *this;
}

MarshalOp& MarshalOp::addArrayOf(IMarshaller* element, const char* name, unsigned int offset,
                                 unsigned int stride, unsigned int maxCount,
                                 unsigned int countOffset) {
    if (element == nullptr) {
        throw std::invalid_argument("ArrayMarshaller needs a marshaller for its elements.");
    }
    // Read only after the null test above. The element's own name serves as the type name of both
    // the member and the array's elements.
    const char* elementName = element->name();
    type_->members_.push_back(
        {name, elementName, offset,
         make_array(element, elementName, offset, stride, maxCount, countOffset)});
    return *this;
}

}  // namespace marshaller
