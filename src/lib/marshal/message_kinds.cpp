// MessageKinds: a kind field before each message, a registry of kinds to types, and the
// set's schema text; MemberError, the value error that names its member.
#include "ravlin/message_kinds.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "fingerprint.h"
#include "wire.h"

namespace marshaller {

// The base class keeps only the plain message; the type and member path stay apart, and describe()
// joins them as "Type.member: message".
MemberError::MemberError(const std::string& what, const std::string& typeName,
                         const std::string& memberPath)
    : std::invalid_argument(what), typeName_(typeName), memberPath_(memberPath) {}

MemberError::MemberError(const MemberError& other) = default;
MemberError& MemberError::operator=(const MemberError& other) = default;
MemberError::~MemberError() = default;

// The pointer belongs to this error's own string, so it must not be used after the error is
// destroyed or assigned to.
const char* MemberError::typeName() const {
    return typeName_.c_str();
}

const char* MemberError::memberPath() const {
    return memberPath_.c_str();
}

std::string MemberError::describe() const {
    return typeName_ + "." + memberPath_ + ": " + what();
}

namespace {

constexpr unsigned int kMaxKind = 2147483647u;

// An entry starts with either a marshaller or a type name. The name stays after the lookup,
// because schemaText() uses it to tell the two sorts apart.
struct Entry {
    IMarshaller* type = nullptr;
    // Set for a kind added by name until its type is looked up.
    std::string typeName;
};

unsigned int width_of(unsigned int largest) {
    if (largest < (1u << 8)) return 1;
    if (largest < (1u << 16)) return 2;
    if (largest < (1u << 24)) return 3;
    return 4;
}

[[noreturn]] void throw_unknown(const char* what, const std::string& set, unsigned long kind) {
    throw std::invalid_argument("MessageKinds " + set + ": " + what + std::to_string(kind) +
                                " is not a kind of the set");
}

}  // namespace

struct MessageKinds::Impl {
    std::string name;
    std::map<unsigned int, Entry> kinds;
    unsigned int bytes = 1;
    // The storage dispatch() creates values in, kept between calls; max_align_t for any type.
    std::vector<std::max_align_t> scratch;

    // Looks a named type up on first use and keeps the result. A failed lookup leaves the entry
    // unresolved, so a later call tries again once the type is registered.
    IMarshaller& resolved(unsigned int kind, Entry& entry) {
        if (entry.type == nullptr) {
            entry.type = IMarshalManager::instance()->marshallerByName(entry.typeName.c_str());
            if (entry.type == nullptr) {
                throw std::logic_error("MessageKinds " + name + ": kind " + std::to_string(kind) +
                                       " uses type " + entry.typeName + " which isn't registered.");
            }
        }
        return *entry.type;
    }

    MessageKinds& add(MessageKinds& self, unsigned int kind, Entry entry) {
        if (kind > kMaxKind) {
            throw std::invalid_argument("MessageKinds " + name + ": kind " + std::to_string(kind) +
                                        " is out of bounds: [0-2147483647]");
        }
        // emplace() never replaces, so a refused duplicate leaves the first entry in place.
        if (!kinds.emplace(kind, std::move(entry)).second) {
            throw std::invalid_argument("MessageKinds " + name + ": kind " + std::to_string(kind) +
                                        " is added twice");
        }
        // The map is sorted, so its last key is the largest kind, and that sets the width for the
        // whole set: with kinds 1 and 300 the field takes 2 bytes and kind 1 goes out as 00 01.
        // Adding a larger kind can therefore change the bytes of existing messages.
        bytes = width_of(kinds.rbegin()->first);
        return self;
    }
};

MessageKinds::MessageKinds(const char* setName) : impl_(new Impl) {
    impl_->name = setName != nullptr ? setName : "(null)";
}

MessageKinds::~MessageKinds() = default;

// Only the address is kept, so the marshaller must outlive the set.
MessageKinds& MessageKinds::add(unsigned int kind, IMarshaller& type) {
    Entry entry;
    entry.type = &type;
    return impl_->add(*this, kind, std::move(entry));
}

// The name is not looked up here, so a kind may be added before its type is registered.
MessageKinds& MessageKinds::add(unsigned int kind, const char* typeName) {
    if (typeName == nullptr) {
        throw std::invalid_argument("MessageKinds " + impl_->name + ": kind " +
                                    std::to_string(kind) + " has a null type name");
    }
    Entry entry;
    entry.typeName = typeName;
    return impl_->add(*this, kind, std::move(entry));
}

unsigned int MessageKinds::kindBytes() const {
    return impl_->bytes;
}

IMarshaller* MessageKinds::type(unsigned int kind) {
    const auto found = impl_->kinds.find(kind);
    if (found == impl_->kinds.end()) return nullptr;
    return &impl_->resolved(kind, found->second);
}

// Resolves every kind, so one unregistered name makes this throw. With a 1-byte kind and types of
// at most 4 and 10 bytes the answer is 11; an empty set gives 1.
unsigned int MessageKinds::maxMarshalledSize() {
    unsigned int largest = 0;
    for (auto& [kind, entry] : impl_->kinds) {
        const unsigned int size = impl_->resolved(kind, entry).maxMarshalledSize();
        if (size > largest) largest = size;
    }
    return impl_->bytes + largest;
}

// Writes the kind and then the value, or leaves the block where it stood: when the type reports 0
// or throws, the position goes back before the kind, so no lone kind field remains in the message.
unsigned int MessageKinds::marshal(unsigned int kind, const void* instance, Block& block) {
    IMarshaller* kindType = type(kind);
    if (kindType == nullptr) throw_unknown("marshal kind ", impl_->name, kind);
    if (block.left() < impl_->bytes) return 0;
    const unsigned int start = block.pos();
    put_big_endian(block.cur(), kind, impl_->bytes);
    step_over(block, impl_->bytes);
    try {
        if (kindType->marshal(instance, block) == 0) {
            block.seek(start);
            return 0;
        }
    } catch (...) {
        block.seek(start);
        throw;
    }
    return block.pos() - start;
}

// Returns null when the kind field is incomplete and throws for a kind outside the set. The step
// past the field comes last, so in both cases, and when the type's lookup fails, the block and
// `kind` are unchanged.
IMarshaller* MessageKinds::readKind(Block& block, unsigned int& kind) {
    if (block.left() < impl_->bytes) return nullptr;
    const auto read = static_cast<unsigned long>(get_big_endian(block.cur(), impl_->bytes));
    const auto found = impl_->kinds.find(static_cast<unsigned int>(read));
    if (read > kMaxKind || found == impl_->kinds.end()) {
        throw_unknown("demarshal kind ", impl_->name, read);
    }
    IMarshaller& kindType = impl_->resolved(found->first, found->second);
    kind = found->first;
    step_over(block, impl_->bytes);
    return &kindType;
}

// Returns 0 with the block back at the kind when the message is incomplete. A throw from the
// handler does not move the block back: the message has been read by then. The value lives only
// during the handler's call, so a handler must copy what it wants to keep.
unsigned int MessageKinds::dispatch(Block& block, IMessageHandler& handler) {
    const unsigned int start = block.pos();
    unsigned int kind = 0;
    IMarshaller* kindType = readKind(block, kind);
    if (kindType == nullptr) return 0;
    // Rounds the size up to whole cells: with 16-byte cells, a 40-byte value needs 55 / 16 = 3.
    const std::size_t cells =
        (kindType->instanceSize() + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    if (impl_->scratch.size() < cells) impl_->scratch.resize(cells);
    void* value = impl_->scratch.data();
    kindType->construct(value);
    try {
        if (kindType->demarshal(block, value) == 0) {
            // The value was constructed before reading began, so it is ended on the failing paths
            // too.
            kindType->destruct(value);
            block.seek(start);
            return 0;
        }
    } catch (...) {
        kindType->destruct(value);
        block.seek(start);
        throw;
    }
    // Taken before the handler runs, so the result counts just the kind and value read here.
    const unsigned int used = block.pos() - start;
    // The handler may throw: the value is ended either way.
    try {
        handler.message(kind, *kindType, value);
    } catch (...) {
        kindType->destruct(value);
        throw;
    }
    kindType->destruct(value);
    return used;
}

// Lists kinds in ascending order, whatever the order of the add() calls, since the map is sorted.
std::string MessageKinds::schemaText() {
    std::string text = "kinds " + impl_->name + "{";
    bool first = true;
    for (auto& [kind, entry] : impl_->kinds) {
        if (!first) text += "; ";
        first = false;
        text += std::to_string(kind) + " ";
        // Kinds added by name get their text from the manager even once resolved, so earlier
        // lookups do not alter the choice.
        if (!entry.typeName.empty()) {
            text += IMarshalManager::instance()->schemaText(entry.typeName.c_str());
        } else if (auto* described = dynamic_cast<TypeMarshal*>(entry.type)) {
            text += described->schemaText();
        } else {
            // Only the name stands for such a type, so a change in the bytes it writes does not
            // show in the text or the fingerprint.
            text += "custom ";
            text += entry.type->name() != nullptr ? entry.type->name() : "?";
        }
    }
    return text + "}";
}

// Hashes the schema text, so the set's name counts as well as its kinds and types, and the value
// is worked out anew on each call.
std::uint64_t MessageKinds::fingerprint() {
    return fnv1a64(schemaText());
}

void MessageKinds::fingerprintBytes(unsigned char out[8]) {
    put_fingerprint(fingerprint(), out);
}

}  // namespace marshaller
