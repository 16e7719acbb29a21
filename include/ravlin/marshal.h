// Marshalling of described structures into compact bytes.
//
// A host describes each structure type member by member with a TypeMarshal and
// its builder MarshalOp, registers the description with the process-wide
// IMarshalManager, calls IMarshalManager::startup() once, and then writes
// instances into a Block and reads them back. The marshalled form has no tags
// and no padding: each member is a big-endian field whose width follows from
// its declared range, in the order the members were described. Since the bytes
// say nothing of their description, hosts exchange each type's fingerprint
// (TypeMarshal::fingerprint(), IMarshalManager::fingerprint()) when they connect.
//
// marshal() and demarshal() return the bytes written or consumed, 0 when the
// block lacks room or data (the block's position is then unchanged). Values
// out of range throw std::invalid_argument; descriptions that cannot be
// resolved throw std::logic_error. Type and member names are kept as pointers:
// the host keeps those texts alive.
//
//     struct Player { int id; float x; std::string name; };
//
//     class PlayerMarshal : public marshaller::TypeMarshal {
//     public:
//         PlayerMarshal() : TypeMarshal("Player") {
//             description()
//                 .addInt("id", offsetof(Player, id), 0, 1000000)
//                 .addFloat("x", offsetof(Player, x), -1000.0f, 1000.0f, 0.01f)
//                 .addString("name", offsetof(Player, name), 16);
//         }
//         void construct(void* p) override { new (p) Player(); }
//         void destruct(void* p) override { static_cast<Player*>(p)->~Player(); }
//     };
//
//     static PlayerMarshal playerMarshal;  // outlives every use
//     IMarshalManager::instance()->registerMarshaller("Player", 1, &playerMarshal);
//     if (const char* failure = IMarshalManager::startup()) { /* report it */ }
//     Block block(message, sizeof message);
//     unsigned int length = playerMarshal.marshal(&player, block);  // 0: no room
#ifndef RAVLIN_MARSHAL_H
#define RAVLIN_MARSHAL_H

#include <cstdint>
#include <string>

#include <ravlin/buffer.h>
#include <ravlin/export.h>

class IMarshalManager;

namespace marshaller {
class IMarshalResolve;
class MarshalManager;
struct Inspect;
}  // namespace marshaller

/// One marshallable type: writes a value into a block, reads one back, creates
/// and ends values in raw memory, and reports its sizes. The destructor is
/// protected: marshallers are not deleted through this interface.
class RAVLIN_API IMarshaller {
  public:
    IMarshaller(const IMarshaller& other);
    IMarshaller& operator=(const IMarshaller& other);

    /// Writes the value at `instance` at the block's position; returns the bytes written, 0 on
    /// failure.
    virtual unsigned int marshal(const void* instance, Block& block) = 0;
    /// Reads one value at the block's position into the constructed value at `instance`; returns
    /// the bytes consumed, 0 on failure.
    virtual unsigned int demarshal(Block& block, void* instance) = 0;
    /// Creates a default value in raw memory of at least instanceSize() bytes.
    virtual void construct(void* instance) = 0;
    /// Ends the value at `instance` without freeing its memory.
    virtual void destruct(void* instance) = 0;
    /// Bytes one value occupies in memory.
    virtual unsigned int instanceSize() = 0;
    /// The largest number of bytes marshal() can write for one value.
    virtual unsigned int maxMarshalledSize() = 0;

    /// The registration id, 0 for none.
    int id();
    /// The type name given at construction (the pointer itself; may be null).
    const char* name();

  protected:
    explicit IMarshaller(const char* name);
    virtual ~IMarshaller();

    int id_;
    const char* name_;

    // The manager stores the registration id when it resolves a type.
    friend class marshaller::MarshalManager;
};

namespace marshaller {

/// Something that can finish a marshaller once all named types are known.
class RAVLIN_API IMarshalResolve {
  public:
    /// Finishes the marshaller, looking other types up through `manager`, and returns it.
    /// Null or a thrown std::logic_error means it cannot be resolved.
    virtual IMarshaller* resolve(IMarshalManager* manager) = 0;
};

}  // namespace marshaller

/// The process-wide registry of named marshallable types.
class RAVLIN_API IMarshalManager {
  public:
    /// Records a type to be resolved later; `id` 0 means none. Throws std::invalid_argument
    /// when `typeName` is still pending, or when `typeName` or `resolver` is null.
    virtual void registerMarshaller(const char* typeName, int id,
                                    marshaller::IMarshalResolve* resolver) = 0;
    /// The resolved marshaller registered with the non-zero `id`, or null.
    virtual IMarshaller* marshallerById(int id) = 0;
    /// The marshaller registered under `typeName`, resolving it first if it is pending; null if
    /// there is none. Throws std::logic_error when resolving it fails.
    virtual IMarshaller* marshallerByName(const char* typeName) = 0;
    /// The number of type names resolved so far.
    virtual unsigned int marshallerCount() = 0;

    /// The canonical schema text of the type registered under `typeName` (see
    /// TypeMarshal::schemaText()), resolving it first if it is pending. Throws
    /// std::invalid_argument when no type is registered under that name, std::logic_error
    /// when it cannot be resolved.
    std::string schemaText(const char* typeName);
    /// The 64-bit fingerprint of that text (see TypeMarshal::fingerprint()), with the same
    /// failures.
    std::uint64_t fingerprint(const char* typeName);
    /// The fingerprint as the 8 big-endian bytes hosts exchange, written to `out`.
    void fingerprintBytes(const char* typeName, unsigned char out[8]);

    /// The one process-wide manager, created on first use.
    static IMarshalManager* instance();
    /// Resolves every pending registration; null on success, else a text saying what failed
    /// (valid until the next failing startup()).
    static const char* startup();
};

namespace marshaller {

/// A ranged 32-bit signed integer, sent as (value - min) in 1 to 4 bytes.
class RAVLIN_API IntMarshaller : public IMarshaller {
  public:
    IntMarshaller(int min, int max);
    /// An empty range for owners that call setRange() before first use.
    IntMarshaller();
    ~IntMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

    void setRange(int min, int max);

  protected:
    std::int32_t min_;
    std::int32_t max_;
    std::uint8_t bytes_;

    // The float marshaller bounds its step search by the index range.
    friend class FloatMarshaller;
    friend struct Inspect;
};

/// A 32-bit unsigned integer of at most `bits` significant bits, in 1 to 4 bytes.
class RAVLIN_API UintMarshaller : public IMarshaller {
  public:
    explicit UintMarshaller(int bits);
    ~UintMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

  protected:
    std::int32_t bits_;
    std::uint8_t bytes_;

    friend struct Inspect;
};

/// A 64-bit unsigned integer of at most `bits` (0 to 64) significant bits, in 0 to 8 bytes.
class RAVLIN_API Uint64Marshaller : public IMarshaller {
  public:
    explicit Uint64Marshaller(int bits);
    ~Uint64Marshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

  protected:
    std::int32_t bits_;
    std::uint8_t bytes_;

    friend struct Inspect;
};

/// A float in [min, max], sent as the index of the largest step whose decoded value
/// (min + step * precision, rounded to float) does not exceed it.
class RAVLIN_API FloatMarshaller : public IMarshaller {
  public:
    /// Throws std::invalid_argument for a range that can never work: more than 31 bits of steps,
    /// max below min, or a precision not above 0 or infinite (unless max equals min).
    FloatMarshaller(float min, float max, float precision);
    ~FloatMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

  protected:
    float min_;
    float max_;
    float precision_;
    IntMarshaller index_;

    friend struct Inspect;
};

/// A double, sent as its 8-byte IEEE-754 pattern, most significant byte first.
class RAVLIN_API DoubleMarshaller : public IMarshaller {
  public:
    DoubleMarshaller();
    ~DoubleMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

  protected:
    Uint64Marshaller raw_;
};

/// A bool, sent as one byte 01 or 00.
class RAVLIN_API BoolMarshaller : public IMarshaller {
  public:
    BoolMarshaller();
    ~BoolMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;
};

/// A std::string of at most maxLen bytes, sent as its length (1 to 4 bytes) and its bytes.
class RAVLIN_API StringMarshaller : public IMarshaller {
  public:
    explicit StringMarshaller(unsigned int maxLen);
    ~StringMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

  protected:
    IntMarshaller length_;
    std::uint32_t maxLen_;

    friend struct Inspect;
};

/// One member of a described structure. Copies share the marshaller, which the
/// member does not own.
struct MemberDesc {
    const char* name;
    /// The run-time type name of a primitive member, or the registered name of a described one.
    const char* typeName;
    unsigned int offset;
    /// Null for a member of a described type until the description is resolved.
    IMarshaller* marshaller;
};

/// A minimal growable array over raw storage, exported for MemberDesc.
template <typename T>
class public_vector {
  public:
    public_vector();
    public_vector(const public_vector& other);
    public_vector& operator=(const public_vector& other);
    ~public_vector();

    unsigned int size() const;
    /// No bounds check.
    T& operator[](unsigned int index);
    const T& operator[](unsigned int index) const;
    /// Appends a copy; a full vector grows to capacity * 1.25 + 5.
    void push_back(const T& item);

    T* data_;
    unsigned int size_;
    unsigned int capacity_;
};

// Defined out of the class so that they are not inline: the explicit instantiation
// in the library then exports them on every platform (MinGW exports no inline
// member), and a host built without optimisation, which calls them rather than
// inlining them, links.
template <typename T>
unsigned int public_vector<T>::size() const {
    return size_;
}
template <typename T>
T& public_vector<T>::operator[](unsigned int index) {
    return data_[index];
}
template <typename T>
const T& public_vector<T>::operator[](unsigned int index) const {
    return data_[index];
}

extern template class RAVLIN_API public_vector<MemberDesc>;

/// The member descriptions of one structure type.
class RAVLIN_API MemberDescVector : public public_vector<MemberDesc> {
  public:
    MemberDescVector();
    MemberDescVector(const MemberDescVector& other);
    MemberDescVector& operator=(const MemberDescVector& other);
    ~MemberDescVector();
};

class MarshalOp;

/// The description of one structure type and its marshaller. The host derives
/// one class per structure, implements construct() and destruct(), describes
/// the members through description() and registers the object under its name.
/// Usable as a marshaller once resolved (by IMarshalManager::startup()).
class RAVLIN_API TypeMarshal : public IMarshalResolve, public IMarshaller {
  public:
    explicit TypeMarshal(const char* typeName);
    TypeMarshal(const TypeMarshal& other);
    TypeMarshal& operator=(const TypeMarshal& other);
    ~TypeMarshal() override;

    /// A builder that appends members to this description.
    MarshalOp description();

    /// Looks up the members of described types and computes both sizes. Throws
    /// std::logic_error when a member's type is not defined or is used recursively. Also
    /// compiles the description into a flat plan that marshal() and demarshal() then run;
    /// a member added or replaced afterwards, or a member marshaller whose form changes
    /// (IntMarshaller::setRange, a copy assigned over it), makes them go member by member
    /// again, with the same results, until the next resolve().
    IMarshaller* resolve(IMarshalManager* manager) override;

    /// Marshals the members in order; on the first member that fails, restores the
    /// block's position and returns 0. Throws std::logic_error for a member that
    /// has no marshaller (an unresolved description).
    unsigned int marshal(const void* instance, Block& block) override;
    /// Demarshals the members in order, with the same failure rules as marshal().
    unsigned int demarshal(Block& block, void* instance) override;
    /// Marshals `count` values, the first at `first` and each `stride` bytes after the one
    /// before, one after another from the block's position in one pass: the bytes, block and
    /// exceptions of as many marshal() calls. Returns the number of values written; at the
    /// first that fails (0), the block stands after the last value written.
    unsigned int marshalMany(const void* first, unsigned int stride, unsigned int count,
                             Block& block);
    /// Demarshals up to `count` values into constructed instances `stride` bytes apart, as
    /// as many demarshal() calls; returns the number read.
    unsigned int demarshalMany(Block& block, void* first, unsigned int stride, unsigned int count);
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

    /// The canonical text of this resolved description, which says everything that fixes its
    /// wire form and nothing else: the type name, then in braces each member's kind with its
    /// range, bits, precision or maximum length, in order, a member of a described type as that
    /// type's own text, for example
    /// "Player{int 0..255; Vec2{float -1000..1000 step 0.125; float -1000..1000 step 0.125}}".
    /// Member names, offsets and strides are left out: they do not change the bytes. Throws
    /// std::logic_error for a member that has no marshaller (an unresolved description).
    std::string schemaText();
    /// The 64-bit FNV-1a hash of schemaText()'s bytes: equal on every platform and build for
    /// descriptions with the same text.
    std::uint64_t fingerprint();
    /// The fingerprint as 8 big-endian bytes, written to `out`.
    void fingerprintBytes(unsigned char out[8]);

  protected:
    MemberDescVector members_;
    unsigned int instanceSize_;
    unsigned int maxMarshalledSize_;

    friend class MarshalOp;
    friend struct Inspect;
};

/// The builder of a TypeMarshal: each add operation appends one member and
/// returns the builder, so calls chain. Primitive add operations throw
/// std::invalid_argument, adding nothing, for declarations that can never work.
class RAVLIN_API MarshalOp {
  public:
    explicit MarshalOp(TypeMarshal* type);

    /// A 32-bit signed member accepting min to max inclusive.
    MarshalOp& addInt(const char* name, unsigned int offset, int min, int max);
    /// A 32-bit unsigned member of at most `bits` (0 to 64) significant bits.
    MarshalOp& addUint(const char* name, unsigned int offset, int bits);
    /// A 64-bit unsigned member of at most `bits` (0 to 64) significant bits.
    MarshalOp& addUint64(const char* name, unsigned int offset, int bits);
    /// A float member from min to max, sent as multiples of `precision` above min.
    MarshalOp& addFloat(const char* name, unsigned int offset, float min, float max,
                        float precision);
    /// A double member, sent exactly.
    MarshalOp& addDouble(const char* name, unsigned int offset);
    /// A bool member.
    MarshalOp& addBool(const char* name, unsigned int offset);
    /// A std::string member of at most maxLen (up to 2147483647) bytes.
    MarshalOp& addString(const char* name, unsigned int offset, unsigned int maxLen);
    /// A member of the type registered under `typeName`, looked up when the description resolves.
    MarshalOp& addSomeType(const char* typeName, const char* name, unsigned int offset);
    /// A bounded array member: a C array of up to `maxCount` (1 to 2147483647) elements of the
    /// type registered under `typeName`, the first at `offset` and each `stride` bytes after
    /// the one before (sizeof the element type, since instanceSize() can be smaller), with the
    /// number in use in the `unsigned int` member at `countOffset`. The count travels first, in
    /// the width of an addInt over 0 to maxCount, then the elements in order; the count member
    /// is not described on its own. A count above maxCount throws std::invalid_argument on
    /// marshal and on demarshal. The element type is looked up when the description resolves.
    MarshalOp& addArray(const char* typeName, const char* name, unsigned int offset,
                        unsigned int stride, unsigned int maxCount, unsigned int countOffset);
    /// The same with elements that `element` marshals: a built-in marshaller such as
    /// FloatMarshaller(-1, 1, 0.01f), a resolved description, or one of the host's own. The
    /// host keeps it alive as long as the description.
    MarshalOp& addArrayOf(IMarshaller* element, const char* name, unsigned int offset,
                          unsigned int stride, unsigned int maxCount, unsigned int countOffset);

  private:
    TypeMarshal* type_;
};

}  // namespace marshaller

#endif
