// TypeMarshal: a described type, resolved against the registry, marshalled member by member or by
// its plan.
#include <cassert>
#include <stdexcept>
#include <string>

#include "array_marshaller.h"
#include "inspect.h"
#include "plan.h"
#include "ravlin/marshal.h"
#include "ravlin/message_kinds.h"

namespace marshaller {

namespace {

// Appending a null pointer to a std::string is undefined, so messages about unnamed types or
// members go through this first.
std::string name_text(const char* name) {
    return name != nullptr ? name : "(null)";
}

// Raised while marshalling or demarshalling, when a member still has no marshaller.
// throw_undefined below is its counterpart during resolve.
[[noreturn]] void throw_unresolved(const char* typeName, const MemberDesc& member) {
    throw std::logic_error("Marshaller for type " + name_text(typeName) +
                           " has no marshaller for member " + name_text(member.name) + " of type " +
                           name_text(member.typeName) + " (it is not resolved).");
}

[[noreturn]] void throw_undefined(const char* typeName, const char* used) {
    throw std::logic_error("Marshaller for type " + name_text(typeName) + " uses type " +
                           name_text(used) + " which isn't defined (or is recursively used).");
}

// Finds the element type of an array by name, as a member of that type would be found, and
// checks that the host's stride holds an element.
void resolve_array(const char* typeName, const MemberDesc& member, ArrayMarshaller& array,
                   IMarshalManager* manager) {
    // An element marshaller that is already set is kept, so a repeated resolve does no second
    // lookup.
    if (array.element_ == nullptr && manager != nullptr && array.elementName_ != nullptr) {
        array.element_ = manager->marshallerByName(array.elementName_);
    }
    if (array.element_ == nullptr) throw_undefined(typeName, array.elementName_);
    // A stride above the element size only leaves a gap between elements, but a smaller one would
    // make neighbours overlap.
    const unsigned int size = array.element_->instanceSize();
    if (size > array.stride_) {
        throw std::logic_error("Marshaller for type " + name_text(typeName) + " has array " +
                               name_text(member.name) + " whose stride " +
                               std::to_string(array.stride_) + " is below its element size " +
                               std::to_string(size) + ".");
    }
}

}  // namespace

// A refusal inside a nested description or an array already names its member there, and gains
// this member in front of it; what() stays the marshaller's own text.
void throw_member_error(const char* typeName, const MemberDesc& member,
                        const std::uint32_t* element) {
    std::string path = name_text(member.name);
    if (element != nullptr) path += "[" + std::to_string(*element) + "]";
    try {
        throw;
    } catch (const MemberError& inner) {
        const std::string within = inner.memberPath();
        throw MemberError(inner.what(), name_text(typeName),
                          path + (within.compare(0, 1, "[") == 0 ? "" : ".") + within);
    } catch (const std::invalid_argument& e) {
        throw MemberError(e.what(), name_text(typeName), path);
    }
}

void throw_element_error(std::uint32_t element) {
    const std::string at = "[" + std::to_string(element) + "]";
    try {
        throw;
    } catch (const MemberError& inner) {
        throw MemberError(inner.what(), "", at + "." + inner.memberPath());
    } catch (const std::invalid_argument& e) {
        throw MemberError(e.what(), "", at);
    }
}

TypeMarshal::TypeMarshal(const char* typeName)
    : IMarshaller(typeName), instanceSize_(0), maxMarshalledSize_(0) {}

// The plan hangs on the storage of the vector it was compiled from, so the copy compiles one for
// its own members instead of taking over the other's.
TypeMarshal::TypeMarshal(const TypeMarshal& other)
    : IMarshalResolve(other),
      IMarshaller(other),
      members_(other.members_),
      instanceSize_(other.instanceSize_),
      maxMarshalledSize_(other.maxMarshalledSize_) {
    // A copy of a resolved description is resolved too.
    if (current_plan(other.members_) != nullptr) compile_plan(members_);
}

TypeMarshal& TypeMarshal::operator=(const TypeMarshal& other) {
    IMarshaller::operator=(other);
    members_ = other.members_;
    instanceSize_ = other.instanceSize_;
    maxMarshalledSize_ = other.maxMarshalledSize_;
    if (current_plan(other.members_) != nullptr) compile_plan(members_);
    return *this;
}

TypeMarshal::~TypeMarshal() = default;

MarshalOp TypeMarshal::description() {
    return MarshalOp(this);
}

IMarshaller* TypeMarshal::resolve(IMarshalManager* manager) {
    unsigned int marshalledSum = 0;
    unsigned int memberEnd = 0;
    unsigned int maxMemSize = 0;
    for (unsigned int i = 0; i < members_.size(); ++i) {
        MemberDesc& member = members_[i];
        if (member.marshaller == nullptr && manager != nullptr && member.typeName != nullptr) {
            member.marshaller = manager->marshallerByName(member.typeName);
        }
        if (member.marshaller == nullptr) throw_undefined(name_, member.typeName);
        if (Inspect::kind(*member.marshaller) == Kind::Array) {
            resolve_array(name_, member, Inspect::as_array(*member.marshaller), manager);
            // The count lies outside the elements but within the structure.
            const unsigned int countEnd = static_cast<unsigned int>(
                member.offset + Inspect::as_array(*member.marshaller).countDelta_ + 4);
            if (countEnd > memberEnd) memberEnd = countEnd;
            if (maxMemSize < 4) maxMemSize = 4;
        }
        const unsigned int maxMarSize = member.marshaller->maxMarshalledSize();
        assert(maxMarSize > 0);
        marshalledSum += maxMarSize;
        const unsigned int mmSize = member.marshaller->instanceSize();
        assert(mmSize > 0);
        if (member.offset + mmSize > memberEnd) memberEnd = member.offset + mmSize;
        if (mmSize > maxMemSize) maxMemSize = mmSize;
    }
    // Structures align to at most 4 bytes, even with 8-byte members. The checks are standard
    // assertions, active in debug builds only; without them a description without members
    // gets both sizes 0.
    if (maxMemSize >= 3) maxMemSize = 4;
    assert(maxMemSize == 1 || maxMemSize == 2 || maxMemSize == 4);
    instanceSize_ = (memberEnd + maxMemSize - 1) & ~(maxMemSize - 1);
    maxMarshalledSize_ = marshalledSum;
    compile_plan(members_);
    return this;
}

unsigned int marshal_members(const MemberDescVector& members, unsigned int first,
                             const char* typeName, const void* instance, Block& block,
                             unsigned int start) {
    const auto* base = static_cast<const unsigned char*>(instance);
    // The vector's fields are read directly: its exported accessors are calls
    // across the library's symbol table, which cost as much as a member's work.
    const MemberDesc* const end = members.data_ + members.size_;
    for (const MemberDesc* m = members.data_ + first; m != end; ++m) {
        const MemberDesc& member = *m;
        if (member.marshaller == nullptr) {
            block.seek(start);
            throw_unresolved(typeName, member);
        }
        unsigned int written;
        try {
            written = member.marshaller->marshal(base + member.offset, block);
        } catch (const std::invalid_argument&) {
            throw_member_error(typeName, member, nullptr);
        }
        if (written == 0) {
            block.seek(start);
            return 0;
        }
    }
    return block.pos() - start;
}

unsigned int demarshal_members(const MemberDescVector& members, unsigned int first,
                               const char* typeName, Block& block, void* instance,
                               unsigned int start) {
    auto* base = static_cast<unsigned char*>(instance);
    const MemberDesc* const end = members.data_ + members.size_;
    for (const MemberDesc* m = members.data_ + first; m != end; ++m) {
        const MemberDesc& member = *m;
        if (member.marshaller == nullptr) {
            block.seek(start);
            throw_unresolved(typeName, member);
        }
        unsigned int read;
        try {
            read = member.marshaller->demarshal(block, base + member.offset);
        } catch (const std::invalid_argument&) {
            throw_member_error(typeName, member, nullptr);
        }
        if (read == 0) {
            block.seek(start);
            return 0;
        }
    }
    return block.pos() - start;
}

// Zero until resolve has run. An enclosing type asserts that its members' sizes are above zero, so
// a nested type has to be resolved first.
unsigned int TypeMarshal::instanceSize() {
    return instanceSize_;
}

unsigned int TypeMarshal::maxMarshalledSize() {
    return maxMarshalledSize_;
}

}  // namespace marshaller
