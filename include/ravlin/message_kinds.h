// Helpers over described types: a message kind before each message, descriptions of plain
// structs without a class per type, and the member a value error came from.
//
// Marshalled bytes carry no type tag. A host that sends several types on one socket puts a
// kind before each message; MessageKinds does that and reads it back, as a registry of kinds
// to described types whose schema text and fingerprint cover the kinds too:
//
//     static marshaller::StructMarshal<Login> loginType("Login");
//     static marshaller::StructMarshal<Chat> chatType("Chat");
//     loginType.description().addString("name", offsetof(Login, name), 16);
//     chatType.description().addString("line", offsetof(Chat, line), 200);
//     // ... register both, IMarshalManager::startup() ...
//     static marshaller::MessageKinds game("Game");
//     game.add(1, loginType).add(2, chatType);
//     unsigned int n = game.marshal(2, &chat, block);    // the kind, then the Chat
//     game.dispatch(in, handler);                        // handler.message(2, chatType, &value)
#ifndef RAVLIN_MESSAGE_KINDS_H
#define RAVLIN_MESSAGE_KINDS_H

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <ravlin/export.h>
#include <ravlin/marshal.h>

namespace marshaller {

/// A description of the plain struct T whose construct() and destruct() are T's own default
/// constructor and destructor, so that a struct needs no class of its own: members are added
/// through description() as for any TypeMarshal.
template <typename T>
class StructMarshal : public TypeMarshal {
  public:
    explicit StructMarshal(const char* typeName) : TypeMarshal(typeName) {}
    void construct(void* instance) override { new (instance) T(); }
    void destruct(void* instance) override { static_cast<T*>(instance)->~T(); }
};

/// The std::invalid_argument that a described type throws when a member's value is refused
/// (out of range, too long, too many elements): what() is the member marshaller's own text,
/// unchanged, and the error names the described type and the member it came from.
class RAVLIN_API MemberError : public std::invalid_argument {
  public:
    MemberError(const std::string& what, const std::string& typeName,
                const std::string& memberPath);
    MemberError(const MemberError& other);
    MemberError& operator=(const MemberError& other);
    ~MemberError() override;

    /// The outermost described type, for example "Player".
    const char* typeName() const;
    /// The member within it, through nested members and array elements: "id", "pos.x",
    /// "spots[1].x".
    const char* memberPath() const;
    /// "Player.pos.x: " followed by what().
    std::string describe() const;

  private:
    std::string typeName_;
    std::string memberPath_;
};

/// What MessageKinds::dispatch() hands a message to.
class IMessageHandler {
  public:
    /// One message of the given kind, demarshalled into `value`, a value of `type` that lives
    /// until this call returns.
    virtual void message(unsigned int kind, IMarshaller& type, void* value) = 0;

  protected:
    ~IMessageHandler() = default;
};

/// A registry of message kinds to described types. Each message travels as its kind, an
/// unsigned big-endian field as wide as the largest kind needs (1 byte up to 255, 2 up to
/// 65535, 3, then 4), followed by the message's own bytes. Add every kind before the first
/// marshal: a larger kind widens the field, and changes the set's fingerprint with it.
class RAVLIN_API MessageKinds {
  public:
    /// `setName` names the set in its schema text; the pointer is kept.
    explicit MessageKinds(const char* setName);
    ~MessageKinds();
    MessageKinds(const MessageKinds&) = delete;
    MessageKinds& operator=(const MessageKinds&) = delete;

    /// Kind `kind` (0 to 2147483647) is `type`, which the host keeps alive. Throws
    /// std::invalid_argument for a kind out of range or already taken.
    MessageKinds& add(unsigned int kind, IMarshaller& type);
    /// Kind `kind` is the type registered under `typeName`, looked up at first use.
    MessageKinds& add(unsigned int kind, const char* typeName);

    /// The width of the kind field in bytes.
    unsigned int kindBytes() const;
    /// The type of `kind`; null when the set has no such kind. Throws std::logic_error when
    /// the kind names a type that is not registered.
    IMarshaller* type(unsigned int kind);
    /// The largest number of bytes marshal() writes for any kind.
    unsigned int maxMarshalledSize();

    /// Writes `kind` and then the value at `instance` of that kind's type; returns the bytes
    /// written, 0 when the block has too little room (its position then unchanged). Throws
    /// std::invalid_argument for a kind the set does not have, and what the type throws.
    unsigned int marshal(unsigned int kind, const void* instance, Block& block);
    /// Reads the kind at the block's position, steps over it and returns its type, with the
    /// kind in `kind`; null when fewer bytes than the kind field are left (position unchanged).
    /// Throws std::invalid_argument for a kind the set does not have, with the block's
    /// position unchanged.
    IMarshaller* readKind(Block& block, unsigned int& kind);
    /// Reads one message: its kind, then a value of that kind's type, created in storage of
    /// the set's own (so one thread at a time per set), handed to `handler` and ended again.
    /// Returns the bytes consumed, 0 when the message is cut short. On 0 or an exception (an
    /// unknown kind, a value refused) the block is back at the message's start and the
    /// handler was not called; an exception from the handler passes through, the block after
    /// the message.
    unsigned int dispatch(Block& block, IMessageHandler& handler);

    /// The canonical text of the set: "kinds " + its name, then in braces each kind in
    /// ascending order with its type's schema text, for example
    /// "kinds Game{1 Login{string 16}; 2 Chat{string 200}}". Throws as the types' texts do.
    std::string schemaText();
    /// The 64-bit FNV-1a hash of schemaText(), as TypeMarshal::fingerprint() is of its text.
    std::uint64_t fingerprint();
    /// The fingerprint as 8 big-endian bytes, written to `out`.
    void fingerprintBytes(unsigned char out[8]);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace marshaller

#endif
