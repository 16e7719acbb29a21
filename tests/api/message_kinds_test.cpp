// Message kinds (the kind field, dispatch, the set's schema text and fingerprint), plain
// struct descriptions, and refused values that name their type and member.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "ravlin/ravlin_c.h"
#include "support/marshal_support.h"

namespace {

using marshaller::MemberError;
using marshaller::MessageKinds;
using marshaller::StructMarshal;
using ravlin::test::Bytes;

// These four structs are plain host types with no base class or marshalling code. The
// StructMarshal objects in Types reach their members by offset alone, so adding, moving or
// retyping a member means changing its description there too.
struct Login {
    int id = 0;
    std::string name;
};
struct Chat {
    std::string line;
};
struct Vec {
    float x = 0, y = 0;
};
struct Player {
    int id = 0;
    std::string name;
    Vec pos;
    // Player keeps the element count of each array in a separate member. The description ties the
    // two together by offset: scoreCount belongs to scores, spotCount to spots, and a count may
    // not exceed the array's length.
    unsigned int scoreCount = 0;
    int scores[3] = {};
    unsigned int spotCount = 0;
    Vec spots[2];
};

// Registered once for the process, as a host does at start-up.
struct Types {
    StructMarshal<Login> login{"mk.Login"};
    StructMarshal<Chat> chat{"mk.Chat"};
    StructMarshal<Vec> vec{"mk.Vec"};
    StructMarshal<Player> player{"mk.Player"};

    // Describes the types first, then registers them, then starts the manager. Player refers to
    // mk.Vec by name, so that name has to be registered by the time startup() runs.
    Types() {
        login.description()
            .addInt("id", offsetof(Login, id), 0, 9)
            .addString("name", offsetof(Login, name), 8);
        chat.description().addString("line", offsetof(Chat, line), 200);
        // A float travels as a step index from the lower bound: with step 0.5 from -10, the value
        // 0 is (0 + 10) / 0.5 = 20, the byte 0x14 used in the demarshal test below.
        vec.description()
            .addFloat("x", offsetof(Vec, x), -10, 10, 0.5f)
            .addFloat("y", offsetof(Vec, y), -10, 10, 0.5f);
        player.description()
            .addInt("id", offsetof(Player, id), 0, 9)
            .addString("name", offsetof(Player, name), 4)
            .addSomeType("mk.Vec", "pos", offsetof(Player, pos))
            .addArrayOf(&score, "scores", offsetof(Player, scores), sizeof(int), 3,
                        offsetof(Player, scoreCount))
            .addArray("mk.Vec", "spots", offsetof(Player, spots), sizeof(Vec), 2,
                      offsetof(Player, spotCount));
        IMarshalManager* manager = IMarshalManager::instance();
        manager->registerMarshaller("mk.Login", 0, &login);
        manager->registerMarshaller("mk.Chat", 0, &chat);
        manager->registerMarshaller("mk.Vec", 0, &vec);
        manager->registerMarshaller("mk.Player", 0, &player);
        // A null result means success. The text is streamed only when the expectation fails, and
        // then the pointer is not null.
        const char* failure = IMarshalManager::startup();
        EXPECT_EQ(failure, nullptr) << failure;
    }
    // Although declared below the constructor, this member is initialised before the constructor's
    // body runs, so &score already points at a live marshaller when the player description takes
    // it.
    marshaller::IntMarshaller score{0, 100};
};

// The static is built on the first call, so registration happens once, whichever test runs first.
// A test that uses a type by name needs some call to types() before that name is looked up.
Types& types() {
    static Types t;
    return t;
}

// Records what dispatch() hands over, copying the value while it lives.
struct Recorder : marshaller::IMessageHandler {
    std::vector<unsigned int> kinds;
    std::vector<std::string> texts;
    void message(unsigned int kind, IMarshaller& type, void* value) override {
        kinds.push_back(kind);
        // The type is told by the address of its registered marshaller, and that decides the cast.
        // Other types add to kinds only, so kinds and texts can differ in length.
        if (&type == &types().chat) texts.push_back(static_cast<Chat*>(value)->line);
        if (&type == &types().login) texts.push_back(static_cast<Login*>(value)->name);
    }
};

Bytes marshal_kind(MessageKinds& set, unsigned int kind, const void* value) {
    unsigned char wire[64];
    Block block(wire, sizeof wire);
    const unsigned int n = set.marshal(kind, value, block);
    // The block starts at 0, so the returned size and the position must agree. A message that does
    // not fit gives 0, and so an empty result.
    EXPECT_EQ(n, block.pos());
    return Bytes(wire, wire + n);
}

// FNV-1a over 64 bits, computed here apart from the library so that the fingerprint is checked
// against a second implementation. The multiplication wraps modulo 2^64 by design, and the
// unsigned char keeps bytes above 127 from being sign-extended.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3u;
    return hash;
}

TEST(StructMarshal, ConstructsAndEndsThePlainStruct) {
    StructMarshal<Login>& login = types().login;
    // Elements of max_align_t give memory aligned for any ordinary type, and the + 1 makes up for
    // the division rounding down: a 40-byte Login with 32-byte elements gets 40 / 32 + 1 = 2
    // elements, 64 bytes.
    std::vector<std::max_align_t> storage(sizeof(Login) / sizeof(std::max_align_t) + 1);
    login.construct(storage.data());
    auto* value = static_cast<Login*>(static_cast<void*>(storage.data()));
    EXPECT_EQ(value->id, 0);
    // A long name lives on the heap: ending the value must free it (the sanitizer run checks).
    value->name.assign(100, 'x');
    // Ends the Login but does not free its memory, which the vector still owns. From here on value
    // points at no live object.
    login.destruct(storage.data());
    EXPECT_EQ(login.instanceSize(), sizeof(Login));
}

TEST(MessageKinds, KindThenMessageBothWays) {
    struct Case {
        unsigned int largest;  // another kind in the set, which fixes the field's width
        unsigned int kind;
        Bytes bytes;
    };
    // The kind field is big-endian and as wide as the largest kind in the set needs, whichever
    // kind is sent: 255 fits one byte, 256 takes two, 70000 three and 2147483647 four. Kind 300 is
    // 1 * 256 + 44, hence 0x01, 0x2C. No row may use kind 1, which the loop adds itself.
    const Case cases[] = {
        {7, 2, {0x02, 0x02, 'h', 'i'}},
        {255, 2, {0x02, 0x02, 'h', 'i'}},
        {256, 2, {0x00, 0x02, 0x02, 'h', 'i'}},
        {300, 300, {0x01, 0x2C, 0x02, 'h', 'i'}},
        {70000, 2, {0x00, 0x00, 0x02, 0x02, 'h', 'i'}},
        {2147483647u, 0, {0x00, 0x00, 0x00, 0x00, 0x02, 'h', 'i'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.largest);
        MessageKinds set("Game");
        set.add(1, types().login).add(c.kind, types().chat);
        // Adding a kind twice throws, so the row where both are 300 must skip this.
        if (c.largest != c.kind) set.add(c.largest, "mk.Login");
        // The 3 bytes taken off are the chat itself: its length byte, 'h' and 'i'.
        EXPECT_EQ(set.kindBytes(), c.bytes.size() - 3);
        const Chat chat{"hi"};
        EXPECT_EQ(marshal_kind(set, c.kind, &chat), c.bytes);

        Bytes in = c.bytes;
        in.push_back(0xEE);  // the next message
        Block block(in.data(), static_cast<unsigned int>(in.size()));
        Recorder recorder;
        // The count covers the kind field and the message but not the 0xEE behind them, so the
        // block stands exactly where the next message would begin.
        EXPECT_EQ(set.dispatch(block, recorder), c.bytes.size());
        EXPECT_EQ(block.pos(), c.bytes.size());
        EXPECT_EQ(recorder.kinds, std::vector<unsigned int>{c.kind});
        EXPECT_EQ(recorder.texts, std::vector<std::string>{"hi"});

        // The first block has been read past the message, so a fresh one is needed. Unlike
        // dispatch(), readKind() stops right after the kind field and leaves the message itself
        // unread.
        Block again(in.data(), static_cast<unsigned int>(in.size()));
        // No row uses 99, so a kind that was never written would show.
        unsigned int kind = 99;
        EXPECT_EQ(set.readKind(again, kind), &types().chat);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(again.pos(), set.kindBytes());
    }
}

TEST(MessageKinds, MessagesOfSeveralKindsInOneBlock) {
    MessageKinds set("Game");
    // The name is only looked up at use, so it may be added before types() has registered it in
    // this same statement.
    set.add(1, "mk.Login").add(2, types().chat);
    unsigned char wire[64];
    Block out(wire, sizeof wire);
    const Login login{3, "ann"};
    const Chat chat{"yo"};
    ASSERT_GT(set.marshal(1, &login, out), 0u);
    ASSERT_GT(set.marshal(2, &chat, out), 0u);
    // Messages follow each other with no separator: kind 1, id 3, length 3 and "ann", then kind 2,
    // length 2 and "yo".
    const Bytes expected = {0x01, 0x03, 0x03, 'a', 'n', 'n', 0x02, 0x02, 'y', 'o'};
    EXPECT_EQ(Bytes(wire, wire + out.pos()), expected);
    // One byte of kind plus the largest message: a chat takes up to 1 + 200 bytes, a login only 1
    // + 1 + 8.
    EXPECT_EQ(set.maxMarshalledSize(), 1u + 1 + 200);

    // The block spans just the bytes written, so left() reaches 0 after the last message. The
    // assertion inside the loop ends the test on a 0 result, which would otherwise repeat for
    // ever.
    Block in(wire, out.pos());
    Recorder recorder;
    while (in.left() > 0) ASSERT_GT(set.dispatch(in, recorder), 0u);
    EXPECT_EQ(recorder.kinds, (std::vector<unsigned int>{1, 2}));
    EXPECT_EQ(recorder.texts, (std::vector<std::string>{"ann", "yo"}));
}

TEST(MessageKinds, RefusalsLeaveTheBlockAtTheMessage) {
    MessageKinds set("Game");
    set.add(1, types().login).add(2, types().chat);
    // A refused add() leaves the set as it was: the checks below still use kinds 1 and 2.
    EXPECT_EQ(ravlin::test::thrown_text<std::invalid_argument>([&] { set.add(2, "mk.Chat"); }),
              "MessageKinds Game: kind 2 is added twice");
    EXPECT_EQ(
        ravlin::test::thrown_text<std::invalid_argument>([&] { set.add(2147483648u, "mk.Chat"); }),
        "MessageKinds Game: kind 2147483648 is out of bounds: [0-2147483647]");

    const Chat chat{"hello"};
    unsigned char wire[16] = {};
    Block out(wire, sizeof wire);
    EXPECT_EQ(ravlin::test::thrown_text<std::invalid_argument>([&] { set.marshal(3, &chat, out); }),
              "MessageKinds Game: marshal kind 3 is not a kind of the set");
    EXPECT_EQ(out.pos(), 0u);
    // The whole message needs 1 + 1 + 5 = 7 bytes. Lack of room is reported by a 0 result, not by
    // an exception, and the position goes back to before the kind byte.
    Block small(wire, 4);  // the kind fits, the chat does not
    EXPECT_EQ(set.marshal(2, &chat, small), 0u);
    EXPECT_EQ(small.pos(), 0u);
    const Login badLogin{10, "x"};  // the type's own refusal, the block back at the start
    EXPECT_THROW(set.marshal(1, &badLogin, out), std::invalid_argument);
    EXPECT_EQ(out.pos(), 0u);

    struct Case {
        const char* label;
        Bytes bytes;
        const char* error;  // null: a 0 result
    };
    // Input that merely ends too soon gives 0, since more bytes could complete it; input that can
    // never be valid throws. "Message cut short" announces 5 characters and carries 2, while
    // "value refused" is a login whose id 0x0A is 10, above its limit of 9.
    const Case cases[] = {
        {"empty", {}, nullptr},
        {"kind only", {0x02}, nullptr},
        {"message cut short", {0x02, 0x05, 'h', 'e'}, nullptr},
        {"unknown kind",
         {0x07, 0x00},
         "MessageKinds Game: demarshal kind 7 is not a kind of the set"},
        {"value refused", {0x01, 0x0A, 0x00}, "IntMarshaller demarshal 10 is out of bounds: [0-9]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes in = c.bytes;
        Block block(in.data(), static_cast<unsigned int>(in.size()));
        Recorder recorder;
        if (c.error == nullptr) {
            EXPECT_EQ(set.dispatch(block, recorder), 0u);
        } else {
            EXPECT_EQ(ravlin::test::thrown_text<std::invalid_argument>(
                          [&] { set.dispatch(block, recorder); }),
                      c.error);
        }
        // Either way the block is back at the kind field, and the handler was not called: it only
        // sees values that were read completely.
        EXPECT_EQ(block.pos(), 0u);
        EXPECT_TRUE(recorder.kinds.empty());
    }
}

// The value is ended even when the handler throws (a line past the short-string size lives on
// the heap: the sanitizer run sees a leak otherwise); the message counts as read.
TEST(MessageKinds, AHandlerThatThrowsStillEndsTheValue) {
    struct Throwing : marshaller::IMessageHandler {
        void message(unsigned int, IMarshaller&, void*) override {
            throw std::runtime_error("host");
        }
    };
    MessageKinds set("Game");
    set.add(2, types().chat);
    const Chat chat{std::string(40, 'x')};
    Bytes bytes = marshal_kind(set, 2, &chat);
    Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    Throwing handler;
    // The handler's exception reaches the caller of dispatch() unchanged.
    EXPECT_THROW(set.dispatch(block, handler), std::runtime_error);
    // Unlike a refused message, this one stays consumed, so a host that catches the exception can
    // go on with the next message.
    EXPECT_EQ(block.pos(), bytes.size());
}

TEST(MessageKinds, KindNamingNoRegisteredTypeFailsAtUse) {
    MessageKinds set("Game");
    set.add(4, "mk.Nowhere");
    // add() accepts an unknown name, and the error comes when the type is needed. A kind that is
    // not in the set is no error here: type() answers null.
    EXPECT_THROW(set.type(4), std::logic_error);
    EXPECT_EQ(set.type(5), nullptr);
}

TEST(MessageKinds, SchemaTextAndFingerprintCoverTheKinds) {
    // The text holds each member's type and limits but not its name, so renaming a member leaves
    // the fingerprint alone while changing a range or length alters it.
    const std::string login = "mk.Login{int 0..9; string 8}";
    const std::string chat = "mk.Chat{string 200}";
    MessageKinds byObject("Game");
    // Added in the reverse order on purpose: the text lists kinds by ascending number, so neither
    // the order of adding nor the choice of name or object may show.
    byObject.add(2, types().chat).add(1, types().login);
    MessageKinds byName("Game");
    byName.add(1, "mk.Login").add(2, "mk.Chat");
    const std::string text = "kinds Game{1 " + login + "; 2 " + chat + "}";
    EXPECT_EQ(byObject.schemaText(), text);
    EXPECT_EQ(byName.schemaText(), text);
    EXPECT_EQ(byObject.fingerprint(), fnv1a(text));
    EXPECT_EQ(byName.fingerprint(), byObject.fingerprint());
    unsigned char bytes[8];
    byObject.fingerprintBytes(bytes);
    std::uint64_t fromBytes = 0;
    // Rebuilds the number with the first byte as the highest, which fixes the byte order as
    // big-endian on every machine.
    for (unsigned char b : bytes) fromBytes = (fromBytes << 8) | b;
    EXPECT_EQ(fromBytes, byObject.fingerprint());

    // Each of these changes what a reader must expect, and so the fingerprint.
    MessageKinds swapped("Game");
    swapped.add(1, types().chat).add(2, types().login);
    MessageKinds renumbered("Game");
    renumbered.add(1, types().login).add(3, types().chat);
    MessageKinds fewer("Game");
    fewer.add(1, types().login);
    MessageKinds renamed("Lobby");
    renamed.add(1, types().login).add(2, types().chat);
    for (MessageKinds* other : {&swapped, &renumbered, &fewer, &renamed}) {
        EXPECT_NE(other->schemaText(), text);
        EXPECT_NE(other->fingerprint(), byObject.fingerprint());
    }
    EXPECT_EQ(MessageKinds("Empty").schemaText(), "kinds Empty{}");
}

// The refusal's what() is the member marshaller's own text; the error names where it was.
TEST(MemberError, RefusedValuesNameTheirTypeAndMember) {
    StructMarshal<Player>& type = types().player;
    struct Case {
        const char* label;
        Player value;
        const char* path;
        const char* what;
    };
    // Starts from a player whose members are all in range and lets the row spoil it, so the
    // refusal can only come from the member under test.
    auto player = [](auto change) {
        Player p;
        p.id = 1;
        change(p);
        return p;
    };
    // Paths join nested members with a dot and give elements an index from 0, while a bad count
    // names the array as a whole. The element rows set the count to 2 because element 1 is only
    // sent when the count covers it.
    const Case cases[] = {
        {"int", player([](Player& p) { p.id = 10; }), "id",
         "IntMarshaller argument 10 is out of bounds: [0-9]"},
        {"string", player([](Player& p) { p.name = "toolong"; }), "name",
         "StringMarshaller argument is too long: 7>4."},
        {"nested float", player([](Player& p) { p.pos.y = 11; }), "pos.y",
         "FloatMarshaller argument 11.000000 is out of bounds."},
        {"array count", player([](Player& p) { p.scoreCount = 4; }), "scores",
         "ArrayMarshaller count 4 is out of bounds: [0-3]"},
        {"array element", player([](Player& p) {
             p.scoreCount = 2;
             p.scores[1] = 101;
         }),
         "scores[1]", "IntMarshaller argument 101 is out of bounds: [0-100]"},
        {"described element", player([](Player& p) {
             p.spotCount = 2;
             p.spots[1].x = -11;
         }),
         "spots[1].x", "FloatMarshaller argument -11.000000 is out of bounds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unsigned char wire[64];
        Block block(wire, sizeof wire);
        // Caught by hand because the error's own fields are checked. If marshal() returns
        // normally, ADD_FAILURE reports it.
        try {
            type.marshal(&c.value, block);
            ADD_FAILURE() << "no refusal";
        } catch (const MemberError& e) {
            EXPECT_STREQ(e.what(), c.what);
            // The type is the outermost one, even where the refusal came from a nested mk.Vec; the
            // path leads from there.
            EXPECT_STREQ(e.typeName(), "mk.Player");
            EXPECT_STREQ(e.memberPath(), c.path);
            EXPECT_EQ(e.describe(), std::string("mk.Player.") + c.path + ": " + c.what);
        }
    }
}

TEST(MemberError, DemarshalRefusalsNameTheMemberToo) {
    // id 1, name "", pos (0, 0), no scores, then a spot whose y index lies past its range.
    Bytes bytes = {0x01, 0x00, 0x14, 0x14, 0x00, 0x01, 0x14, 0xFF};
    Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    Player back;
    try {
        types().player.demarshal(block, &back);
        ADD_FAILURE() << "no refusal";
    } catch (const MemberError& e) {
        // The float is refused as a step index, so the message speaks of an integer range and not
        // of -10 to 10.
        EXPECT_STREQ(e.what(), "IntMarshaller demarshal 255 is out of bounds: [0-41]");
        EXPECT_STREQ(e.memberPath(), "spots[0].y");
    }
}

// The C interface gives the same refusal with its member, under the same result code.
TEST(MemberError, TheCInterfaceNamesTheMember) {
    Player value;
    value.id = 10;
    unsigned char wire[64];
    Block block(wire, sizeof wire);
    // Code that catches std::invalid_argument also receives the refusal with its member.
    EXPECT_THROW(types().player.marshal(&value, block), std::invalid_argument);

    ravlin_type* c = ravlin_type_create("mk.C", sizeof(int));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(ravlin_type_add_int(c, "level", 0, 0, 9), RAVLIN_C_OK);
    ASSERT_EQ(ravlin_type_register(c, 0), RAVLIN_C_OK);
    // types() has already started the manager by now; a type registered later needs another
    // startup before use.
    ASSERT_EQ(ravlin_marshal_startup(), RAVLIN_C_OK) << ravlin_last_error();
    const int level = 12;
    EXPECT_EQ(ravlin_type_marshal(c, &level, wire, sizeof wire), RAVLIN_C_FAILED);
    // The C text is the function's name followed by the same type, member and reason that
    // describe() joins in C++.
    EXPECT_STREQ(ravlin_last_error(),
                 "ravlin_type_marshal: mk.C.level: IntMarshaller argument 12 is out of bounds: "
                 "[0-9]");
}

}  // namespace
