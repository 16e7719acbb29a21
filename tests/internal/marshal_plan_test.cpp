// Compiled plans against the member-by-member path: random descriptions and random values,
// marshalled and demarshalled both ways, must give the same bytes, results, errors, block
// states and members. Also: a description changed after it was resolved runs no stale plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "marshal/inspect.h"
#include "marshal/plan.h"
#include "marshal/storage_attachment.h"
#include "ravlin/marshal.h"
#include "support/marshal_support.h"
#include "support/names.h"

namespace {

using Rng = std::mt19937;

unsigned int pick(Rng& rng, unsigned int below) {
    // Gives 0 to below - 1, so below must not be 0. The output of mt19937 is fixed by the standard
    // and a plain modulus keeps it so, whereas the standard distributions may differ between
    // libraries and a failing seed would then not repeat elsewhere.
    return static_cast<unsigned int>(rng() % below);
}

// A marshaller a host might write: a 16-bit value in two bytes, refusing odd values above
// 60000 with its own text.
class HostShort : public IMarshaller {
  public:
    HostShort() : IMarshaller("HostShort") {}
    ~HostShort() override = default;
    unsigned int marshal(const void* instance, Block& block) override {
        std::uint16_t v;
        std::memcpy(&v, instance, 2);
        // Refusal comes before the room test, as in the built-in integer marshallers, so 60001
        // throws even into a full block. 60002 is even and passes.
        if (v > 60000 && v % 2 == 1)
            throw std::invalid_argument("HostShort refuses " + std::to_string(v));
        if (block.left() < 2) return 0;
        const unsigned char bytes[2] = {static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v)};
        return block.write(bytes, 2);
    }
    // Reading applies no such refusal: any two bytes are accepted, 0xEA61 (60001) included. With
    // fewer than two bytes left it returns 0 and leaves both block and instance alone.
    unsigned int demarshal(Block& block, void* instance) override {
        unsigned char bytes[2];
        if (block.left() < 2) return 0;
        block.read(bytes, 2);
        const auto v = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
        std::memcpy(instance, &v, 2);
        return 2;
    }
    void construct(void*) override {}
    void destruct(void*) override {}
    unsigned int instanceSize() override { return 2; }
    unsigned int maxMarshalledSize() override { return 2; }
};

// The bytes of an instance that the comparison looks at: numbers as stored, strings by content.
struct Field {
    unsigned int offset;
    unsigned int size;
    // When set, size is 0 and a live std::string sits at the offset. Its raw bytes may hold
    // pointers, which differ between two equal strings, so it has to be compared and copied as a
    // string.
    bool text;
};

// Describes the memory that a random description works on, so that an Instance can be filled,
// copied and compared without a C++ struct for it. Offsets in both lists count from the start of
// the instance.
struct Layout {
    std::vector<Field> fields;
    // Writes a random value, in range most of the time, at the field's place.
    std::vector<std::function<void(unsigned char*, Rng&)>> values;
    unsigned int size = 0;
};

class Description : public TestDescription {
  public:
    using TestDescription::TestDescription;
    // Opens the base class's member list to the tests, which insert marshallers directly, replace
    // them in place and look up the plan that belongs to the list.
    marshaller::MemberDescVector& members() { return members_; }
};

// One random set of descriptions, built the same way from the same seed.
struct Built {
    // The top description comes first and the nested ones follow, an order that resolve_again
    // depends on. Other descriptions hold plain pointers to these, which stay valid when the
    // vector grows or the set is moved because the objects live on the heap.
    std::vector<std::unique_ptr<Description>> types;
    // Element and host marshallers that the descriptions only point to. The deleter is a function
    // made by own for the exact type, so an object is deleted as what it was created as.
    std::vector<std::unique_ptr<IMarshaller, void (*)(IMarshaller*)>> owned;
    Description* top = nullptr;
    Layout layout;
};

template <typename T, typename... Args>
T* own(Built& built, Args&&... args) {
    T* made = new T(std::forward<Args>(args)...);
    built.owned.emplace_back(made, [](IMarshaller* m) { delete static_cast<T*>(m); });
    return made;
}

unsigned int align(unsigned int offset, unsigned int to) {
    // Rounds up to a multiple of to: 9 becomes 16 with to = 8, while 8 stays 8.
    return (offset + to - 1) / to * to;
}

void random_int(Rng& rng, std::int32_t& min, std::int32_t& max) {
    // The kinds of range cover the whole int range, a single value, an inverted range and spans of
    // many sizes. The default case can span up to 39999999, beyond 2^24, so it also reaches fields
    // of four bytes.
    switch (pick(rng, 6)) {
        case 0:
            min = -100;
            max = 100;
            break;
        case 1:
            min = std::numeric_limits<std::int32_t>::min();
            max = std::numeric_limits<std::int32_t>::max();
            break;
        case 2:
            min = max = static_cast<std::int32_t>(rng());
            break;
        case 3:
            min = 5;
            max = 3;
            break;  // accepts nothing
        case 4:
            min = 0;
            max = static_cast<std::int32_t>(rng() % 70000);
            break;
        default:
            min = -static_cast<std::int32_t>(rng() % 20000000);
            max = min + static_cast<std::int32_t>(rng() % 40000000);
            break;
    }
}

// Fills an integer with a value inside [min, max] nine times out of ten.
std::int32_t near_range(Rng& rng, std::int64_t min, std::int64_t max) {
    // An inverted range has no inside, so any number will do for it.
    if (pick(rng, 10) == 0 || max < min) return static_cast<std::int32_t>(rng());
    // The bounds are 64-bit because the full int range has 2^32 values and a 32-bit unsigned limit
    // does not fit an int32_t. For such a limit the cast below keeps the bit pattern, which the
    // caller copies into the instance as it is.
    const std::uint64_t span = static_cast<std::uint64_t>(max - min) + 1;
    return static_cast<std::int32_t>(min + static_cast<std::int64_t>(rng() % span));
}

struct FloatRange {
    float min, max, precision;
};
// The steps include some a float holds exactly, such as 0.25, and 1/3, which it cannot. The range
// of 5 to 5 has neither span nor precision, and near 1000 a step of 1e-5 is finer than the
// distance between neighbouring floats.
const FloatRange float_ranges[] = {
    {-1000, 1000, 0.01f}, {0, 10, 0.5f},       {-1, 1, 1 / 3.0f}, {5, 5, 0},
    {0, 1e6f, 0.0625f},   {1000, 1001, 1e-5f}, {-40, 40, 0.25f}};

float random_float(Rng& rng, const FloatRange& r) {
    // Four cases in twelve are special: NaN, one above the maximum, and the two ends. The rest
    // take a point within the range, with t from 0 up to but not including 1.
    switch (pick(rng, 12)) {
        case 0:
            return std::nanf("");
        case 1:
            return r.max + 1;
        case 2:
            return r.max;
        case 3:
            return r.min;
        default: {
            const double t = static_cast<double>(rng()) / 4294967296.0;
            auto v = static_cast<float>(r.min + t * (static_cast<double>(r.max) - r.min));
            return v > r.max ? r.max : v;
        }
    }
}

// Appends one built-in member kind (no strings, no nesting) as a member of `d` or, when
// `element` is given, makes it an element marshaller instead. Returns its size in memory.
unsigned int built_in(Built& built, Rng& rng, Layout& layout, unsigned int offset,
                      IMarshaller** element, marshaller::MarshalOp* op) {
    // Exactly one of element and op must be given, since op is used whenever element is null.
    // Either way one field and one value writer are added to the layout. The draws made here are
    // part of the set's random sequence, so a change in their number changes everything built
    // after them.
    const unsigned int kind = pick(rng, 6);
    switch (kind) {
        case 0: {
            std::int32_t min, max;
            random_int(rng, min, max);
            if (element)
                *element = own<marshaller::IntMarshaller>(built, min, max);
            else
                op->addInt("i", offset, min, max);
            layout.values.push_back([offset, min, max](unsigned char* base, Rng& r) {
                const std::int32_t v = near_range(r, min, max);
                std::memcpy(base + offset, &v, 4);
            });
            layout.fields.push_back({offset, 4, false});
            return 4;
        }
        case 1: {
            // Gives 0 to 40 bits, so some members ask for more than the 32 bits the value has in
            // memory.
            const int bits = static_cast<int>(pick(rng, 41));
            if (element)
                *element = own<marshaller::UintMarshaller>(built, bits);
            else
                op->addUint("u", offset, bits);
            layout.values.push_back([offset, bits](unsigned char* base, Rng& r) {
                // From 32 bits on, the limit is the largest 32-bit value. Below that it is 2^bits
                // - 1, so 0 bits leave only the value 0 in range.
                const std::int64_t limit = bits >= 32 ? 0xFFFFFFFFll : (1ll << bits) - 1;
                const std::int32_t v = near_range(r, 0, limit);
                std::memcpy(base + offset, &v, 4);
            });
            layout.fields.push_back({offset, 4, false});
            return 4;
        }
        case 2: {
            const FloatRange range =
                float_ranges[pick(rng, sizeof float_ranges / sizeof float_ranges[0])];
            if (element)
                *element =
                    own<marshaller::FloatMarshaller>(built, range.min, range.max, range.precision);
            else
                op->addFloat("f", offset, range.min, range.max, range.precision);
            layout.values.push_back([offset, range](unsigned char* base, Rng& r) {
                const float v = random_float(r, range);
                std::memcpy(base + offset, &v, 4);
            });
            layout.fields.push_back({offset, 4, false});
            return 4;
        }
        case 3: {
            if (element)
                *element = own<marshaller::BoolMarshaller>(built);
            else
                op->addBool("b", offset);
            layout.values.push_back([offset](unsigned char* base, Rng& r) {
                // A third of the time this is an arbitrary byte and not just 0 or 1, so both paths
                // must agree on what a byte such as 0x02 means.
                base[offset] = static_cast<unsigned char>(r() % 3 == 0 ? r() : r() % 2);
            });
            layout.fields.push_back({offset, 1, false});
            return 1;
        }
        case 4: {
            if (element)
                *element = own<marshaller::DoubleMarshaller>(built);
            else
                op->addDouble("d", offset);
            layout.values.push_back([offset](unsigned char* base, Rng& r) {
                // Any bit pattern may come up, NaN and infinity included. That does no harm to the
                // comparison, which looks at stored bytes and not at numeric equality.
                const std::uint64_t v = std::uint64_t{r()} << 32 | r();
                std::memcpy(base + offset, &v, 8);
            });
            layout.fields.push_back({offset, 8, false});
            return 8;
        }
        default: {
            const int bits = 1 + static_cast<int>(pick(rng, 64));  // 0 bits fails resolve
            if (element)
                *element = own<marshaller::Uint64Marshaller>(built, bits);
            else
                op->addUint64("w", offset, bits);
            layout.values.push_back([offset, bits](unsigned char* base, Rng& r) {
                std::uint64_t v = std::uint64_t{r()} << 32 | r();
                // Nine times out of ten the value is cut down to its bits. The full 64 are left
                // out because shifting a 64-bit number by 64 is undefined.
                if (r() % 10 != 0 && bits < 64) v &= (std::uint64_t{1} << bits) - 1;
                std::memcpy(base + offset, &v, 8);
            });
            layout.fields.push_back({offset, 8, false});
            return 8;
        }
    }
}

unsigned int size_of_last(const Layout& layout) {
    // Right after one call of built_in this is the size of the kind it chose. The layout must not
    // be empty.
    return layout.fields.back().size;
}

// A small described type of built-in members, for nesting; its layout starts at 0.
Description* nested_type(Built& built, Rng& rng, Layout& nested) {
    // Added behind the description that will use it, which keeps users ahead of what they use in
    // the list. The caller has to resolve the new type before the top is resolved.
    built.types.push_back(std::make_unique<Description>("Nested"));
    Description* type = built.types.back().get();
    marshaller::MarshalOp op = type->description();
    unsigned int offset = 0;
    const unsigned int count = 1 + pick(rng, 3);
    for (unsigned int i = 0; i < count; ++i) {
        offset = align(offset, 8);
        offset += built_in(built, rng, nested, offset, nullptr, &op);
    }
    // Rounding the size up to 8 keeps the members aligned when several of these follow one another
    // in an array.
    nested.size = align(offset, 8);
    return type;
}

// The nested layout moved to `at`, once per element for an array.
void place(Layout& into, const Layout& nested, unsigned int at) {
    for (const Field& f : nested.fields) into.fields.push_back({f.offset + at, f.size, f.text});
    for (const auto& value : nested.values) {
        // The writer is captured by value because the nested layout is a local of the caller and
        // is gone by the time the values are drawn.
        into.values.push_back([value, at](unsigned char* base, Rng& r) { value(base + at, r); });
    }
}

Built build(std::uint32_t seed) {
    Built built;
    Rng rng(seed);
    // Everything below depends only on the seed, so two calls give two separate sets with the same
    // layout. One can keep its plans while the other loses them.
    built.types.push_back(std::make_unique<Description>("Top"));
    Description* top = built.types.back().get();
    built.top = top;
    Layout& layout = built.layout;
    marshaller::MarshalOp op = top->description();
    unsigned int offset = 0;
    const unsigned int members = 1 + pick(rng, 8);
    for (unsigned int m = 0; m < members; ++m) {
        offset = align(offset, 8);
        // Five of the ten outcomes fall to the default, a plain built-in member. The others add a
        // string, a nested type, the two sorts of array and a host marshaller.
        switch (pick(rng, 10)) {
            case 0: {
                // 255 and 256 lie on both sides of what one byte can count, and 0 allows only the
                // empty string.
                const unsigned int lengths[] = {0, 1, 5, 16, 255, 256, 300};
                const unsigned int maxLen = lengths[pick(rng, 7)];
                op.addString("s", offset, maxLen);
                layout.fields.push_back({offset, 0, true});
                layout.values.push_back([offset, maxLen](unsigned char* base, Rng& r) {
                    // Up to two characters more than allowed, so that some strings are too long.
                    // With a maximum of 5 the length is 0 to 7.
                    const unsigned int length = pick(r, maxLen + 3);
                    auto& text = *reinterpret_cast<std::string*>(base + offset);
                    text.assign(length, 'a');
                    for (char& c : text) c = static_cast<char>(r());
                });
                offset += sizeof(std::string);
                break;
            }
            case 1: {  // a member of a described type
                Layout nested;
                Description* type = nested_type(built, rng, nested);
                type->resolve(nullptr);
                // Goes straight into the member list with a pointer to the nested description,
                // which stays owned by built.types.
                top->members().push_back({"n", "Nested", offset, type});
                place(layout, nested, offset);
                offset += nested.size;
                break;
            }
            case 2: {  // an array of a described type
                Layout nested;
                Description* type = nested_type(built, rng, nested);
                type->resolve(nullptr);
                const unsigned int maxCount = 1 + pick(rng, 4);
                const unsigned int countOffset = offset;
                // The count takes four bytes, but the elements start eight after it, so that
                // 8-byte members inside them are aligned.
                const unsigned int first = offset + 8;
                op.addArrayOf(type, "a", first, nested.size, maxCount, countOffset);
                layout.fields.push_back({countOffset, 4, false});
                layout.values.push_back([countOffset, maxCount](unsigned char* base, Rng& r) {
                    // Gives 0 to maxCount + 1, so a count that is one too large turns up as well.
                    const std::uint32_t count = pick(r, maxCount + 2);
                    std::memcpy(base + countOffset, &count, 4);
                });
                // Elements behind the current count are filled and compared too. A path that
                // touched one of them on its own would show up in the digest.
                for (unsigned int k = 0; k < maxCount; ++k)
                    place(layout, nested, first + k * nested.size);
                offset = first + maxCount * nested.size;
                break;
            }
            case 3: {  // an array of a built-in kind
                Layout element;
                IMarshaller* marshaller = nullptr;
                // Built at offset 0, so that place can move the one field to the position of every
                // element.
                built_in(built, rng, element, 0, &marshaller, nullptr);
                const unsigned int size = size_of_last(element);
                // Half the arrays have four unused bytes between elements, which a plan must step
                // over. With 8-byte elements the stride is then 12 and every second one is not
                // aligned to 8, which is why the value writers use memcpy.
                const unsigned int stride = size + (pick(rng, 2) == 0 ? 0 : 4);
                // One array in five may hold 300 elements, a count that does not fit one byte.
                const unsigned int maxCount = pick(rng, 5) == 0 ? 300 : 1 + pick(rng, 6);
                const unsigned int countOffset = offset;
                const unsigned int first = offset + 8;
                op.addArrayOf(marshaller, "e", first, stride, maxCount, countOffset);
                layout.fields.push_back({countOffset, 4, false});
                layout.values.push_back([countOffset, maxCount](unsigned char* base, Rng& r) {
                    // Mostly 0 to 3, so that large arrays often stay nearly empty, and otherwise
                    // up to one above the maximum.
                    const std::uint32_t count = r() % 4 == 0 ? pick(r, maxCount + 2) : pick(r, 4);
                    std::memcpy(base + countOffset, &count, 4);
                });
                for (unsigned int k = 0; k < maxCount; ++k)
                    place(layout, element, first + k * stride);
                offset = first + maxCount * stride;
                break;
            }
            case 4: {  // the host's own marshaller
                top->members().push_back({"h", "HostShort", offset, own<HostShort>(built)});
                layout.fields.push_back({offset, 2, false});
                layout.values.push_back([offset](unsigned char* base, Rng& r) {
                    // At least a quarter of the values are 60001, which the marshaller refuses
                    // with an exception from the middle of the description.
                    const auto v = static_cast<std::uint16_t>(r() % 4 == 0 ? 60001 : r());
                    std::memcpy(base + offset, &v, 2);
                });
                offset += 2;
                break;
            }
            default:
                offset += built_in(built, rng, layout, offset, nullptr, &op);
                break;
        }
    }
    layout.size = align(offset, 8);
    // Comes last because the nested descriptions must be resolved before the one that uses them.
    top->resolve(nullptr);
    return built;
}

// An instance in aligned raw memory, with its strings constructed.
struct Instance {
    // Elements of type max_align_t give memory aligned for every kind of member, and far more of
    // it than layout.size bytes. Only a reference to the layout is kept, so the set it belongs to
    // must outlive the instance.
    explicit Instance(const Layout& layout) : layout_(layout), memory_(layout.size + 16) {
        for (const Field& f : layout.fields) {
            if (f.text) new (base() + f.offset) std::string();
        }
    }
    ~Instance() {
        for (const Field& f : layout_.fields) {
            // The memory is a raw buffer to the compiler, so the strings constructed in it have to
            // be destroyed by hand.
            if (f.text) reinterpret_cast<std::string*>(base() + f.offset)->~basic_string();
        }
    }
    unsigned char* base() { return reinterpret_cast<unsigned char*>(memory_.data()); }
    void fill(Rng& rng) {
        for (const auto& value : layout_.values) value(base(), rng);
    }
    std::string digest() {
        std::string out;
        // Goes field by field and so skips the padding, which neither path has to keep.
        for (const Field& f : layout_.fields) {
            if (f.text) {
                out += *reinterpret_cast<std::string*>(base() + f.offset);
            } else {
                out.append(reinterpret_cast<const char*>(base() + f.offset), f.size);
            }
            out += '|';
        }
        return out;
    }
    void copy_from(Instance& other) {
        for (const Field& f : layout_.fields) {
            // Strings are assigned, as copying their bytes would leave two objects owning the same
            // memory.
            if (f.text) {
                *reinterpret_cast<std::string*>(base() + f.offset) =
                    *reinterpret_cast<std::string*>(other.base() + f.offset);
            } else {
                std::memcpy(base() + f.offset, other.base() + f.offset, f.size);
            }
        }
    }

    const Layout& layout_;
    std::vector<std::max_align_t> memory_;
};

// What one call did: its result or exception, and the block afterwards.
struct Outcome {
    unsigned int result = 0;
    std::string error;
    unsigned int pos = 0;
    bool eof = false;
    Bytes bytes;

    bool operator==(const Outcome& o) const {
        // The bytes are those of the whole block, so a write before the start or behind the end of
        // the result counts as a difference, even when the call failed.
        return result == o.result && error == o.error && pos == o.pos && eof == o.eof &&
               bytes == o.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "result " << o.result << " error '" << o.error << "' pos " << o.pos << " eof "
               << o.eof << " bytes " << o.bytes.size();
}

template <typename Call>
Outcome run(Bytes bytes, unsigned int size, unsigned int at, bool eof, Call call) {
    // Bytes that were not given are set to 0xEE, which makes a stray write visible. The block
    // points into this vector, so it must not be resized after the next line.
    bytes.resize(size, 0xEE);
    Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    block.seek(at);
    // Set directly, so that both paths also start on a block that already reports its end.
    if (eof) block.eof_ = true;
    Outcome out;
    try {
        out.result = call(block);
    } catch (const std::exception& e) {
        // The type is part of the text, so two exceptions with equal messages but different
        // classes do not match. The result stays 0 after a throw, and the block is still read
        // below to see how far the call came.
        out.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    out.pos = block.pos();
    out.eof = block.eof();
    out.bytes = bytes;
    return out;
}

// Takes the plans off every description of a set, so that it runs member by member.
void drop_plans(Built& built) {
    for (auto& type : built.types) {
        // The plan is attached to the storage of the member list. Once it is dropped, marshal has
        // only the members to go by, and the check below proves that nothing is left.
        marshaller::drop_attachment(marshaller::storage_header(type->members()));
        ASSERT_EQ(marshaller::current_plan(type->members()), nullptr);
    }
}

void compare_both_ways(Built& planned, Built& plain, std::uint32_t seed, int values) {
    // Keeps the values apart from the sequence that build drew from the same seed.
    Rng rng(seed * 7919u + 1);
    Instance source(planned.layout), plainSource(plain.layout);
    for (int v = 0; v < values; ++v) {
        source.fill(rng);
        // Random values are drawn for one instance and copied to the other, so both paths work on
        // equal members in separate memory.
        plainSource.copy_from(source);
        // One call in four gets fewer than 64 bytes and may run out of room at any member.
        const unsigned int room = pick(rng, 4) == 0 ? pick(rng, 64) : 2048;
        const unsigned int at = pick(rng, 3);
        const bool eof = pick(rng, 2) == 0;
        const Outcome a = run({}, room + at, at, eof,
                              [&](Block& b) { return planned.top->marshal(source.base(), b); });
        const Outcome b = run({}, room + at, at, eof,
                              [&](Block& b) { return plain.top->marshal(plainSource.base(), b); });
        ASSERT_EQ(a, b) << "marshal, seed " << seed << " value " << v;
        // Rooms at the edges: one byte short of what was written, and around the largest form.
        const unsigned int largest = planned.top->maxMarshalledSize();
        // If 5 bytes were written and the largest form has 9, the rooms are 4, 5, 8 and 9. The
        // last two matter because a plan may skip its room checks once the largest form fits, and
        // must not do so one byte earlier.
        for (unsigned int edge :
             {a.result > 0 ? a.result - 1 : 0u, a.result, largest - 1, largest}) {
            const Outcome e = run({}, edge, 0, false,
                                  [&](Block& b) { return planned.top->marshal(source.base(), b); });
            const Outcome f = run({}, edge, 0, false, [&](Block& b) {
                return plain.top->marshal(plainSource.base(), b);
            });
            ASSERT_EQ(e, f) << "marshal into " << edge << " bytes, seed " << seed << " value " << v;
        }

        // Read back what was written, cut short or with a byte changed at times, or noise.
        Bytes wire(a.bytes.begin() + at, a.bytes.begin() + at + (a.result > 0 ? a.result : 0));
        // Of five outcomes, one cuts the bytes short, one flips a single bit, one replaces them
        // with up to 39 bytes of noise, and two leave them alone. After a failed marshal there are
        // no bytes to start from, and the first two do nothing.
        switch (pick(rng, 5)) {
            case 0:
                if (!wire.empty()) wire.resize(pick(rng, static_cast<unsigned int>(wire.size())));
                break;
            case 1:
                if (!wire.empty())
                    wire[pick(rng, static_cast<unsigned int>(wire.size()))] ^=
                        static_cast<unsigned char>(1u << pick(rng, 8));
                break;
            case 2:
                wire.resize(pick(rng, 40));
                for (auto& byte : wire) byte = static_cast<unsigned char>(rng());
                break;
            default:
                break;
        }
        // Fills the space in front of the wire bytes, so that the cursor set by run stands on the
        // first of them.
        Bytes input(at, 0x55);
        input.insert(input.end(), wire.begin(), wire.end());
        Instance into(planned.layout), plainInto(plain.layout);
        // Both targets start from the same random contents. Members that a failing demarshal did
        // not reach keep them, so the digests show whether both paths stopped at the same place.
        into.fill(rng);
        plainInto.copy_from(into);
        const Outcome c = run(input, static_cast<unsigned int>(input.size()), at, eof,
                              [&](Block& b) { return planned.top->demarshal(b, into.base()); });
        const Outcome d = run(input, static_cast<unsigned int>(input.size()), at, eof,
                              [&](Block& b) { return plain.top->demarshal(b, plainInto.base()); });
        ASSERT_EQ(c, d) << "demarshal, seed " << seed << " value " << v;
        ASSERT_EQ(into.digest(), plainInto.digest())
            << "demarshal, seed " << seed << " value " << v;
    }
}

// Changes the form of a built-in marshaller through its public setters (setRange, copy
// assignment), at random; the same seed makes the same changes.
void change_form(IMarshaller& m, Rng& rng) {
    using marshaller::Inspect;
    using marshaller::Kind;
    // Kinds without a case of their own, such as bool or a nested description, are left as they
    // are. The members of nested descriptions still get their turn, since change_forms goes
    // through every type of the set.
    switch (Inspect::kind(m)) {
        case Kind::Int: {
            std::int32_t min, max;
            random_int(rng, min, max);
            auto& i = static_cast<marshaller::IntMarshaller&>(m);
            // Both ways of changing a range are tried, because a plan has to notice an assignment
            // as well as a setter.
            if (pick(rng, 2) == 0) {
                i.setRange(min, max);
            } else {
                i = marshaller::IntMarshaller(min, max);
            }
            break;
        }
        case Kind::Uint:
            static_cast<marshaller::UintMarshaller&>(m) =
                marshaller::UintMarshaller(static_cast<int>(pick(rng, 41)));
            break;
        case Kind::Uint64:
            static_cast<marshaller::Uint64Marshaller&>(m) =
                marshaller::Uint64Marshaller(1 + static_cast<int>(pick(rng, 64)));
            break;
        case Kind::Float: {
            const FloatRange r =
                float_ranges[pick(rng, sizeof float_ranges / sizeof float_ranges[0])];
            static_cast<marshaller::FloatMarshaller&>(m) =
                marshaller::FloatMarshaller(r.min, r.max, r.precision);
            break;
        }
        case Kind::String: {
            const unsigned int lengths[] = {0, 1, 5, 16, 255, 256, 300};
            static_cast<marshaller::StringMarshaller&>(m) =
                marshaller::StringMarshaller(lengths[pick(rng, 7)]);
            break;
        }
        case Kind::Array: {
            // The element belongs to the set and not to the array, so the change is made in the
            // marshaller that the array points to.
            IMarshaller* element = Inspect::as_array(m).element_;
            if (element != nullptr) change_form(*element, rng);
            break;
        }
        default:
            break;
    }
}

// Changes about half the built-in members of every description of a set, after resolve.
void change_forms(Built& built, std::uint32_t seed) {
    // Two sets built from the same seed have the same members in the same order, so equal draws
    // change them alike.
    Rng rng(seed * 31u + 7);
    for (auto& type : built.types) {
        marshaller::MemberDescVector& members = type->members();
        for (unsigned int i = 0; i < members.size(); ++i) {
            if (pick(rng, 2) == 0) change_form(*members[i].marshaller, rng);
        }
    }
}

// Resolves a set again, the nested descriptions before the one that uses them.
void resolve_again(Built& built) {
    // Runs from the back because the top is at index 0 and the types it uses come after it. The
    // index is one too high in the loop, as an unsigned counter cannot go below 0 to end it.
    for (std::size_t i = built.types.size(); i > 0; --i) built.types[i - 1]->resolve(nullptr);
}

// Each random set is compared as resolved; again after its members' forms were changed by
// their public setters (no plan may run a form its members no longer have); and again once
// resolved with the changed forms.
TEST(MarshalPlan, MatchesTheMemberByMemberPathOnRandomDescriptions) {
    for (std::uint32_t seed = 1; seed <= 600; ++seed) {
        Built planned = build(seed);
        Built plain = build(seed);
        const marshaller::Plan* plan = marshaller::current_plan(planned.top->members());
        ASSERT_NE(plan, nullptr);
        // The room that lets marshal skip its checks is never less than the largest form.
        if (plan->room != 0) {
            ASSERT_EQ(plan->room, planned.top->maxMarshalledSize()) << seed;
        }
        // From here on the plain set runs member by member and serves as the reference.
        drop_plans(plain);
        compare_both_ways(planned, plain, seed, 40);
        // A failed ASSERT in a helper leaves only that helper. Without this check the loop would
        // go on and report the same fault for many more seeds.
        if (HasFatalFailure()) return;

        change_forms(planned, seed);
        change_forms(plain, seed);
        // The offset on the seed gives new values. The layout still draws them for the old ranges,
        // so more of them now fall outside the changed ones and test the refusals.
        compare_both_ways(planned, plain, seed + 100000, 20);
        if (HasFatalFailure()) return;

        resolve_again(planned);
        resolve_again(plain);
        ASSERT_NE(marshaller::current_plan(planned.top->members()), nullptr);
        // Resolving gave the plain set plans as well, so they have to be dropped once more.
        drop_plans(plain);
        compare_both_ways(planned, plain, seed + 200000, 20);
        if (HasFatalFailure()) return;
    }
}

// Changes after resolve: an appended member, or a member's marshaller replaced in place.
TEST(MarshalPlan, ADescriptionChangedAfterResolveRunsNoStalePlan) {
    struct Player {
        int id;
        float x;
        bool alive;
    };
    Description d("Changed");
    d.description()
        .addInt("id", offsetof(Player, id), 0, 255)
        .addFloat("x", offsetof(Player, x), 0, 10, 0.5f);
    d.resolve(nullptr);
    Player p{7, 2.5f, true};
    // The id is 7 - 0 in one byte, and x is 2.5 / 0.5 = 5 steps. The member alive is not described
    // yet and so does not appear.
    EXPECT_EQ(ravlin::test::marshalled(d, &p), (Bytes{0x07, 0x05}));

    // Appended without resolving again: marshalled as well, as before plans existed.
    d.description().addBool("alive", offsetof(Player, alive));
    // Adding a member makes the plan out of date. It then counts as absent, and marshal falls back
    // to the members.
    EXPECT_EQ(marshaller::current_plan(d.members()), nullptr);
    EXPECT_EQ(ravlin::test::marshalled(d, &p), (Bytes{0x07, 0x05, 0x01}));

    d.resolve(nullptr);
    ASSERT_NE(marshaller::current_plan(d.members()), nullptr);
    marshaller::IntMarshaller wide(0, 1000);
    d.members()[0].marshaller = &wide;
    // The range of the new marshaller needs two bytes for the id, so 7 becomes 00 07. The old plan
    // would still have written one.
    EXPECT_EQ(ravlin::test::marshalled(d, &p), (Bytes{0x00, 0x07, 0x05, 0x01}));
    Player back{};
    EXPECT_EQ(ravlin::test::demarshalled(d, {0x03, 0xE8, 0x01, 0x00}, &back), 4u);
    EXPECT_EQ(back.id, 1000);

    // A member's form changed through the marshaller's own setters after resolve: the range
    // of 0 to 255 (one byte) becomes 0 to 1000 (two bytes), both ways, whether set or assigned.
    d.resolve(nullptr);
    // This is the marshaller wide from above, which replaced the first member's own, so the
    // changes below go through a pointer the description already holds.
    auto& id = static_cast<marshaller::IntMarshaller&>(*d.members()[0].marshaller);
    for (int how = 0; how < 2; ++how) {
        id.setRange(0, 255);
        // Builds a plan with a one-byte id, so that the change that follows really has a stale
        // plan to avoid.
        d.resolve(nullptr);
        if (how == 0) {
            id.setRange(0, 1000);
        } else {
            id = marshaller::IntMarshaller(0, 1000);
        }
        Player fifty{50, 2.5f, true};
        // 50 fits the old range as well, so no range error would give a stale plan away. Only the
        // extra 00 in front of 32 does.
        EXPECT_EQ(ravlin::test::marshalled(d, &fifty), (Bytes{0x00, 0x32, 0x05, 0x01})) << how;
        Player read{};
        EXPECT_EQ(ravlin::test::demarshalled(d, {0x00, 0x32, 0x05, 0x01}, &read), 4u) << how;
        EXPECT_EQ(read.id, 50) << how;
        // Resolved again, it runs a plan of the new form.
        d.resolve(nullptr);
        ASSERT_NE(marshaller::current_plan(d.members()), nullptr);
        EXPECT_EQ(ravlin::test::marshalled(d, &fifty), (Bytes{0x00, 0x32, 0x05, 0x01})) << how;
    }
    // A change elsewhere, or a setter that leaves the form as it was, keeps the plan running.
    marshaller::IntMarshaller unrelated(0, 9);
    unrelated.setRange(0, 99);
    // Sets the range it already has, which must not cost the description its plan.
    id.setRange(0, 1000);
    EXPECT_EQ(ravlin::test::marshalled(d, &p), (Bytes{0x00, 0x07, 0x05, 0x01}));
    EXPECT_NE(marshaller::current_plan(d.members()), nullptr);

    // An array's element marshaller, the host's own, changed after resolve.
    struct Scores {
        std::uint32_t count;
        int score[2];
    };
    marshaller::IntMarshaller score(0, 255);
    Description scores("Scores");
    scores.description().addArrayOf(&score, "score", offsetof(Scores, score), sizeof(int), 2,
                                    offsetof(Scores, count));
    scores.resolve(nullptr);
    const Scores two{2, {50, 300}};
    score.setRange(0, 1000);
    // The count 2 comes first in one byte, then 50 and 300 in two bytes each. Under the old range
    // 300 would have been refused.
    EXPECT_EQ(ravlin::test::marshalled(scores, &two), (Bytes{0x02, 0x00, 0x32, 0x01, 0x2C}));
    Scores back2{};
    EXPECT_EQ(ravlin::test::demarshalled(scores, {0x02, 0x00, 0x32, 0x01, 0x2C}, &back2), 5u);
    EXPECT_EQ(back2.score[1], 300);

    // A copy of a resolved description runs its own plan; the original's changes do not reach it.
    d.resolve(nullptr);
    Description copy(d);
    ASSERT_NE(marshaller::current_plan(copy.members()), nullptr);
    // Moves x onto the id in the original only. If the copy shared the member list, it would read
    // the bits of the integer 7 as a float, which is almost 0, and write 00 instead of 05.
    d.members()[1].offset = offsetof(Player, id);
    EXPECT_EQ(ravlin::test::marshalled(copy, &p), (Bytes{0x00, 0x07, 0x05, 0x01}));
}

}  // namespace
