// Compiled plans: a resolved description flattened into steps, run by one loop for marshal and
// demarshal.
#include "plan.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "array_marshaller.h"
#include "float_steps.h"
#include "inspect.h"
#include "storage_attachment.h"
#include "wire.h"

namespace marshaller {

static_assert(sizeof(Step) == 64, "a step fills one cache line");

namespace {

// The most bytes the built-in steps can write, or 0 when a step calls a marshaller (whose
// size is its own business) or the sum does not fit.
std::uint64_t largest_of(const Step& s, const Plan& plan) {
    // An element of unknown size makes the whole array unknown, since its 0 is passed on rather
    // than added. Strings and arrays count their prefix plus the longest content: a 1-byte prefix
    // with a limit of 20 gives 21, and an array of up to 10 such strings with a 1-byte count gives
    // 211.
    switch (s.op) {
        case Op::String:
            return s.bytes + s.limit;
        case Op::Array: {
            const std::uint64_t element = largest_of(plan.elements[s.element], plan);
            return element == 0 ? 0 : s.bytes + element * s.limit;
        }
        case Op::Call:
            return 0;
        default:
            return s.bytes;
    }
}

// One step without a known size makes the total 0, and run_marshal() then checks the room member
// by member. A 2-byte int, a double and a string of at most 21 bytes give 31.
unsigned int largest_form(const Plan& plan) {
    std::uint64_t total = 0;
    for (const Step& s : plan.steps) {
        const std::uint64_t largest = largest_of(s, plan);
        if (largest == 0) return 0;
        total += largest;
    }
    return total < 0xFFFFFFFFu ? static_cast<unsigned int>(total) : 0;
}

// Has the void* shape that attach() takes, and casts back to the type compile_plan() allocated so
// that the plan's vectors are destroyed with it.
void release_plan(void* plan) {
    delete static_cast<Plan*>(plan);
}

// A step for marshaller `m`; anything not recognised, or built-in but unusual (a width of 0,
// a single-value float), is a call through the marshaller. An array's element step goes to
// `element`.
Step compile_step(IMarshaller& m, Step* element) {
    Step s;
    s.marshaller = &m;
    switch (Inspect::kind(m)) {
        case Kind::Int: {
            const IntMarshaller& i = Inspect::as_int(m);
            if (Inspect::bytes(i) == 0) break;
            s.bytes = static_cast<std::uint8_t>(Inspect::bytes(i));
            s.op = widened(Op::Int1, s.bytes);
            s.min = Inspect::min(i);
            s.max = Inspect::max(i);
            break;
        }
        case Kind::Uint: {
            const UintMarshaller& u = Inspect::as_uint(m);
            const std::int32_t bits = Inspect::bits(u);
            s.bytes = static_cast<std::uint8_t>(Inspect::bytes(u));
            s.op = widened(Op::Uint1, s.bytes);
            s.limit = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : (std::uint64_t{1} << bits) - 1;
            break;
        }
        case Kind::Uint64: {
            const Uint64Marshaller& u = Inspect::as_uint64(m);
            const std::int32_t bits = Inspect::bits(u);
            if (Inspect::bytes(u) == 0) break;
            s.op = Op::Uint64;
            s.bytes = static_cast<std::uint8_t>(Inspect::bytes(u));
            s.limit = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
            break;
        }
        case Kind::Float: {
            const FloatMarshaller& f = Inspect::as_float(m);
            if (!(Inspect::max(f) > Inspect::min(f))) break;
            s.bytes = static_cast<std::uint8_t>(Inspect::bytes(Inspect::index(f)));
            s.op = widened(Op::Float1, s.bytes);
            s.max = Inspect::max(Inspect::index(f));
            s.min = float_last_sent(s.max);
            s.low = Inspect::min(f);
            s.high = Inspect::max(f);
            s.precision = Inspect::precision(f);
            s.inverse = 1.0 / static_cast<double>(s.precision);
            s.slack = float_step_slack(s.low, s.high, s.precision);
            break;
        }
        case Kind::Double:
            s.op = Op::Double;
            s.bytes = 8;
            break;
        case Kind::Bool:
            s.op = Op::Bool;
            s.bytes = 1;
            break;
        case Kind::String: {
            const StringMarshaller& text = Inspect::as_string(m);
            s.op = Op::String;
            s.bytes = static_cast<std::uint8_t>(Inspect::prefix_bytes(text));
            s.limit = Inspect::max_length(text);
            break;
        }
        case Kind::Array: {
            ArrayMarshaller& array = Inspect::as_array(m);
            const std::ptrdiff_t delta = array.countDelta_;
            if (element == nullptr || array.element_ == nullptr || delta < INT32_MIN ||
                delta > INT32_MAX) {
                break;
            }
            // An array of arrays cannot be declared, so the element needs no plan of its own.
            *element = compile_step(*array.element_, nullptr);
            if (element->op == Op::Array) element->op = Op::Call;
            s.op = Op::Array;
            s.bytes = static_cast<std::uint8_t>(array.countBytes_);
            s.limit = array.maxCount_;
            s.stride = array.stride_;
            s.min = static_cast<std::int32_t>(delta);
            break;
        }
        case Kind::Described:
        case Kind::Other:
            break;
    }
    return s;
}

// Big-endian fields of 1 to 4 bytes, each written or read with one or two plain accesses.
inline std::uint32_t big_endian32(std::uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return value;
#elif defined(__GNUC__)
    // Swapping is its own inverse, so store() and load() share it: on a little-endian machine
    // 0x01020304 becomes 0x04030201, whose bytes lie in memory as 01 02 03 04.
    return __builtin_bswap32(value);
#else
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
#endif
}

// Writes the low W bytes, highest first, and drops what is above them, so callers check the range
// beforehand: 70000 is 0x011170 and goes out as 01 11 70 when W is 3.
template <unsigned int W>
inline void store(unsigned char* out, std::uint32_t value) {
    if constexpr (W == 1) {
        out[0] = static_cast<unsigned char>(value);
    } else if constexpr (W == 2) {
        out[0] = static_cast<unsigned char>(value >> 8);
        out[1] = static_cast<unsigned char>(value);
    } else if constexpr (W == 3) {
        out[0] = static_cast<unsigned char>(value >> 16);
        out[1] = static_cast<unsigned char>(value >> 8);
        out[2] = static_cast<unsigned char>(value);
    } else {
        const std::uint32_t swapped = big_endian32(value);
        // Copied bytewise because out may lie at any address, aligned or not.
        std::memcpy(out, &swapped, 4);
    }
}

// The inverse of store(): the bytes 01 11 70 build up as 1, then 273, then 70000.
template <unsigned int W>
inline std::uint32_t load(const unsigned char* in) {
    if constexpr (W == 4) {
        std::uint32_t raw;
        std::memcpy(&raw, in, 4);
        return big_endian32(raw);
    } else {
        std::uint32_t value = 0;
        for (unsigned int i = 0; i < W; ++i) value = value << 8 | in[i];
        return value;
    }
}

// Each put_ writes one value at `p` and moves past it; it returns false, having written
// nothing, where the member's own marshaller would throw or find too little room. Without
// Checked the caller has made sure of the room for every step.
template <bool Checked, unsigned int W>
inline bool put_int(const Step& s, const unsigned char* src, unsigned char*& p,
                    const unsigned char* end) {
    std::int32_t v;
    std::memcpy(&v, src, sizeof v);
    // The room test vanishes at compile time when Checked is false; the range test stays in either
    // form, because the value is not known until now.
    if (v < s.min || v > s.max || (Checked && end - p < static_cast<std::ptrdiff_t>(W)))
        return false;
    // The value travels as its distance from min, subtracted as unsigned so that the full int
    // range cannot overflow: with min -10, 5 is sent as 15, and with min at the lowest int, the
    // highest int becomes 4294967295.
    store<W>(p, static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(s.min));
    p += W;
    return true;
}

template <bool Checked, unsigned int W>
inline bool put_uint(const Step& s, const unsigned char* src, unsigned char*& p,
                     const unsigned char* end) {
    std::uint32_t v;
    std::memcpy(&v, src, sizeof v);
    // The limit can be tighter than the width: with a limit of 31, the value 32 is refused
    // although one byte could hold it.
    if (v > s.limit || (Checked && end - p < static_cast<std::ptrdiff_t>(W))) return false;
    store<W>(p, v);
    p += W;
    return true;
}

template <bool Checked>
inline bool put_uint64(const Step& s, const unsigned char* src, unsigned char*& p,
                       const unsigned char* end) {
    std::uint64_t v;
    std::memcpy(&v, src, sizeof v);
    // The width is read from the step at run time, unlike in the templates with a W, since the one
    // operation Uint64 serves all widths of such members.
    if (v > s.limit || (Checked && end - p < s.bytes)) return false;
    put_big_endian(p, v, s.bytes);
    p += s.bytes;
    return true;
}

template <bool Checked, unsigned int W>
inline bool put_float(const Step& s, const unsigned char* src, unsigned char*& p,
                      const unsigned char* end) {
    float v;
    std::memcpy(&v, src, sizeof v);
    if (!(v >= s.low && v <= s.high) || (Checked && end - p < static_cast<std::ptrdiff_t>(W)))
        return false;
    const double quotient = (static_cast<double>(v) - static_cast<double>(s.low)) * s.inverse;
    store<W>(p, static_cast<std::uint32_t>(
                    float_step_of(quotient, v, s.low, s.precision, s.min, s.slack)));
    p += W;
    return true;
}

template <bool Checked>
inline bool put_double(const unsigned char* src, unsigned char*& p, const unsigned char* end) {
    if (Checked && end - p < 8) return false;
    std::uint64_t v;
    std::memcpy(&v, src, sizeof v);
    // The bits go out unchanged, high half first, so NaNs and signed zeros survive the trip.
    store<4>(p, static_cast<std::uint32_t>(v >> 32));
    store<4>(p + 4, static_cast<std::uint32_t>(v));
    p += 8;
    return true;
}

template <bool Checked>
inline bool put_bool(const unsigned char* src, unsigned char*& p, const unsigned char* end) {
    // The byte is normalised on the way out: anything but zero is sent as 1.
    if (Checked && end - p < 1) return false;
    *p++ = *src != 0 ? 1 : 0;
    return true;
}

template <bool Checked>
inline bool put_string(const Step& s, const unsigned char* src, unsigned char*& p,
                       const unsigned char* end) {
    // The member must be a live std::string at this address, as addString() describes it.
    const auto& text = *reinterpret_cast<const std::string*>(src);
    const std::size_t length = text.size();
    const auto room = static_cast<std::size_t>(end - p);
    // The prefix is tested on its own first: room is unsigned, so room - s.bytes would wrap to a
    // huge number if fewer bytes than the prefix were left.
    if (length > s.limit || (Checked && (room < s.bytes || room - s.bytes < length))) return false;
    if (s.bytes == 1) {
        *p = static_cast<unsigned char>(length);
    } else {
        put_big_endian(p, length, s.bytes);
    }
    std::memcpy(p + s.bytes, text.data(), length);
    // With a 2-byte prefix, "abc" takes 5 bytes, 00 03 and the three letters; an empty string
    // takes the prefix alone.
    p += s.bytes + length;
    return true;
}

// Each get_ reads one value at `p` into `dst` and moves past it; it returns false, with
// `dst` untouched, where the member's own marshaller would throw or find too little data.
template <unsigned int W>
inline bool get_int(const Step& s, const unsigned char*& p, const unsigned char* end,
                    unsigned char* dst) {
    if (end - p < static_cast<std::ptrdiff_t>(W)) return false;
    // Undoes put_int(): with min -10, a received 15 becomes 5 again, the unsigned sum wrapping
    // past zero.
    const auto v = static_cast<std::int32_t>(load<W>(p) + static_cast<std::uint32_t>(s.min));
    // W bytes can carry more than the range allows: with min -10 and max 300, two bytes holding
    // 1000 give 990, which is refused.
    if (v < s.min || v > s.max) return false;
    std::memcpy(dst, &v, sizeof v);
    p += W;
    return true;
}

template <unsigned int W>
inline bool get_uint(const Step& s, const unsigned char*& p, const unsigned char* end,
                     unsigned char* dst) {
    if (end - p < static_cast<std::ptrdiff_t>(W)) return false;
    const std::uint32_t v = load<W>(p);
    if (v > s.limit) return false;
    std::memcpy(dst, &v, sizeof v);
    p += W;
    return true;
}

inline bool get_uint64(const Step& s, const unsigned char*& p, const unsigned char* end,
                       unsigned char* dst) {
    if (end - p < s.bytes) return false;
    const std::uint64_t v = get_big_endian(p, s.bytes);
    std::memcpy(dst, &v, sizeof v);
    p += s.bytes;
    return true;
}

template <unsigned int W>
inline bool get_float(const Step& s, const unsigned char*& p, const unsigned char* end,
                      unsigned char* dst) {
    if (end - p < static_cast<std::ptrdiff_t>(W)) return false;
    const auto step = static_cast<std::int32_t>(load<W>(p));
    // A 4-byte field with its top bit set turns negative in the cast, so both ends are tested
    // before the step is turned back into a float.
    if (step < 0 || step > s.max) return false;
    const float v = float_of_step(step, s.low, s.precision);
    std::memcpy(dst, &v, sizeof v);
    p += W;
    return true;
}

inline bool get_double(const unsigned char*& p, const unsigned char* end, unsigned char* dst) {
    if (end - p < 8) return false;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    const std::uint64_t v = std::uint64_t{load<4>(p)} << 32 | load<4>(p + 4);
    std::memcpy(dst, &v, sizeof v);
    p += 8;
    return true;
}

inline bool get_bool(const unsigned char*& p, const unsigned char* end, unsigned char* dst) {
    // A byte other than 0 reads as true, so the member receives a proper true or false whatever
    // the data holds.
    if (end - p < 1) return false;
    *reinterpret_cast<bool*>(dst) = *p++ != 0;
    return true;
}

inline bool get_string(const Step& s, const unsigned char*& p, const unsigned char* end,
                       unsigned char* dst) {
    const auto room = static_cast<std::size_t>(end - p);
    if (room < s.bytes) return false;
    // A 4-byte prefix with its top bit set becomes negative here and is refused below.
    const auto length = static_cast<std::int32_t>(s.bytes == 1 ? p[0] : get_big_endian(p, s.bytes));
    if (length < 0 || static_cast<std::uint64_t>(length) > s.limit ||
        room - s.bytes < static_cast<std::size_t>(length)) {
        return false;
    }
    // assign() replaces what the string held, so dst must already be a constructed std::string.
    // The cursor moves afterwards, so an allocation that throws leaves p in front of the prefix.
    reinterpret_cast<std::string*>(dst)->assign(reinterpret_cast<const char*>(p + s.bytes),
                                                static_cast<std::size_t>(length));
    p += s.bytes + static_cast<std::size_t>(length);
    return true;
}

// An operation as a compile-time constant, for the one dispatch below.
template <Op O>
using OpConstant = std::integral_constant<Op, O>;

constexpr bool in(Op op, Op first, Op last) {
    return op >= first && op <= last;
}

constexpr unsigned int width(Op op, Op first) {
    return static_cast<unsigned int>(op) - static_cast<unsigned int>(first) + 1;
}

// The one place that dispatches on a step's operation: calls `f` with it as an OpConstant,
// so that each caller's code for every operation is compiled in line, as a switch.
template <typename F>
[[gnu::always_inline]] inline auto on_op(Op op, F&& f) {
    switch (op) {
        case Op::Int1:
            return f(OpConstant<Op::Int1>{});
        case Op::Int2:
            return f(OpConstant<Op::Int2>{});
        case Op::Int3:
            return f(OpConstant<Op::Int3>{});
        case Op::Int4:
            return f(OpConstant<Op::Int4>{});
        case Op::Uint1:
            return f(OpConstant<Op::Uint1>{});
        case Op::Uint2:
            return f(OpConstant<Op::Uint2>{});
        case Op::Uint3:
            return f(OpConstant<Op::Uint3>{});
        case Op::Uint4:
            return f(OpConstant<Op::Uint4>{});
        case Op::Uint64:
            return f(OpConstant<Op::Uint64>{});
        case Op::Float1:
            return f(OpConstant<Op::Float1>{});
        case Op::Float2:
            return f(OpConstant<Op::Float2>{});
        case Op::Float3:
            return f(OpConstant<Op::Float3>{});
        case Op::Float4:
            return f(OpConstant<Op::Float4>{});
        case Op::Double:
            return f(OpConstant<Op::Double>{});
        case Op::Bool:
            return f(OpConstant<Op::Bool>{});
        case Op::String:
            return f(OpConstant<Op::String>{});
        case Op::Array:
            return f(OpConstant<Op::Array>{});
        case Op::Call:
            break;
    }
    return f(OpConstant<Op::Call>{});
}

// One built-in value of operation O, either way; false for Array and Call, which the runs
// below do themselves.
template <bool Checked, Op O>
inline bool put(const Step& s, const unsigned char* src, unsigned char*& p,
                const unsigned char* end) {
    if constexpr (in(O, Op::Int1, Op::Int4)) {
        return put_int<Checked, width(O, Op::Int1)>(s, src, p, end);
    } else if constexpr (in(O, Op::Uint1, Op::Uint4)) {
        return put_uint<Checked, width(O, Op::Uint1)>(s, src, p, end);
    } else if constexpr (O == Op::Uint64) {
        return put_uint64<Checked>(s, src, p, end);
    } else if constexpr (in(O, Op::Float1, Op::Float4)) {
        return put_float<Checked, width(O, Op::Float1)>(s, src, p, end);
    } else if constexpr (O == Op::Double) {
        return put_double<Checked>(src, p, end);
    } else if constexpr (O == Op::Bool) {
        return put_bool<Checked>(src, p, end);
    } else if constexpr (O == Op::String) {
        return put_string<Checked>(s, src, p, end);
    } else {
        return false;
    }
}

template <Op O>
inline bool get(const Step& s, const unsigned char*& p, const unsigned char* end,
                unsigned char* dst) {
    if constexpr (in(O, Op::Int1, Op::Int4)) {
        return get_int<width(O, Op::Int1)>(s, p, end, dst);
    } else if constexpr (in(O, Op::Uint1, Op::Uint4)) {
        return get_uint<width(O, Op::Uint1)>(s, p, end, dst);
    } else if constexpr (O == Op::Uint64) {
        return get_uint64(s, p, end, dst);
    } else if constexpr (in(O, Op::Float1, Op::Float4)) {
        return get_float<width(O, Op::Float1)>(s, p, end, dst);
    } else if constexpr (O == Op::Double) {
        return get_double(p, end, dst);
    } else if constexpr (O == Op::Bool) {
        return get_bool(p, end, dst);
    } else if constexpr (O == Op::String) {
        return get_string(s, p, end, dst);
    } else {
        return false;
    }
}

// The block shared by the two directions, whose cursor the runs keep in a local pointer.
struct Cursor {
    // begin and end are taken once, and call_marshal() and call_demarshal() rebase p on begin, so
    // the block's storage must stay where it is for the whole run.
    Block& block;
    unsigned char* const begin;
    const unsigned char* const end;

    explicit Cursor(Block& b) : block(b), begin(b.data_), end(b.data_ + b.size_) {}

    // Leaves the block as the member-by-member path would have it at `at`; `cleared` says
    // whether a member since the block was last handed out has stepped over a field.
    void sync(const unsigned char* at, bool cleared) const {
        // When nothing was cleared the end flag is left as it is, since it may have been set
        // before the run or by a marshaller called during it.
        block.pos_ = static_cast<unsigned int>(at - begin);
        if (cleared) block.eof_ = false;
    }
};

}  // namespace

std::atomic<std::uint32_t> form_changes{0};

namespace {

// Whether two steps compiled from the same marshaller describe the same form.
bool same_form(const Step& a, const Step& b) {
    return a.op == b.op && a.bytes == b.bytes && a.min == b.min && a.max == b.max &&
           a.limit == b.limit && a.stride == b.stride &&
           std::memcmp(&a.low, &b.low, sizeof a.low) == 0 &&
           std::memcmp(&a.high, &b.high, sizeof a.high) == 0 &&
           std::memcmp(&a.precision, &b.precision, sizeof a.precision) == 0;
}

}  // namespace

const Plan* recheck_plan(const Plan& plan, const MemberDescVector& members) {
    if (plan.stale.load(std::memory_order_relaxed)) return nullptr;
    // Read before the forms, so that a change made while they are compared is seen next time.
    const std::uint32_t changes = form_changes.load(std::memory_order_relaxed);
    for (unsigned int i = 0; i < plan.memberCount; ++i) {
        const Step& s = plan.steps[i];
        if (members[i].marshaller != s.marshaller) continue;  // handed over at run time
        Step element;
        const Step fresh = compile_step(*s.marshaller, &element);
        bool same = same_form(fresh, s);
        if (same && s.op == Op::Array) same = same_form(element, plan.elements[s.element]);
        if (!same) {
            plan.stale.store(true, std::memory_order_relaxed);
            return nullptr;
        }
    }
    plan.seen.store(changes, std::memory_order_relaxed);
    return &plan;
}

void compile_plan(MemberDescVector& members) {
    auto plan = std::make_unique<Plan>();
    plan->seen.store(form_changes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    plan->memberCount = members.size();
    plan->steps.reserve(members.size());
    for (unsigned int i = 0; i < members.size(); ++i) {
        IMarshaller* m = members[i].marshaller;
        if (m == nullptr) {
            drop_attachment(storage_header(members));
            return;
        }
        Step element;
        Step step = compile_step(*m, &element);
        if (step.op == Op::Array) {
            step.element = static_cast<unsigned int>(plan->elements.size());
            plan->elements.push_back(element);
        }
        plan->steps.push_back(step);
    }
    plan->room = largest_form(*plan);
    attach(members, plan.release(), &release_plan);
}

namespace {

// The member-by-member path takes over at member `i`, with the block as it stood before it.
[[gnu::noinline]] unsigned int hand_over_marshal(const MemberDescVector& members, unsigned int i,
                                                 const char* typeName, const void* instance,
                                                 const Cursor& cursor, const unsigned char* at,
                                                 bool cleared, unsigned int start) {
    // Member i is run again from its beginning, so that a refusal takes the form the member's own
    // marshaller gives it. The start passed on is that of the whole structure, not of member i.
    cursor.sync(at, cleared);
    return marshal_members(members, i, typeName, instance, cursor.block, start);
}

[[gnu::noinline]] unsigned int hand_over_demarshal(const MemberDescVector& members, unsigned int i,
                                                   const char* typeName, void* instance,
                                                   const Cursor& cursor, const unsigned char* at,
                                                   bool cleared, unsigned int start) {
    cursor.sync(at, cleared);
    return demarshal_members(members, i, typeName, cursor.block, instance, start);
}

// Calls a marshaller with the block brought up to date; false (the block back at `start`)
// when it fails, as the member-by-member path fails the whole structure. A value it refuses
// is reported as refused in `member`, as the member-by-member path reports it.
inline bool call_marshal(IMarshaller& m, const unsigned char* src, const Cursor& cursor,
                         unsigned char*& p, bool& cleared, unsigned int start, const char* typeName,
                         const MemberDesc& member, const std::uint32_t* element = nullptr) {
    cursor.sync(p, cleared);
    unsigned int written;
    try {
        written = m.marshal(src, cursor.block);
    } catch (const std::invalid_argument&) {
        throw_member_error(typeName, member, element);
    }
    if (written == 0) {
        cursor.block.seek(start);
        return false;
    }
    p = cursor.begin + cursor.block.pos_;
    cleared = false;
    return true;
}

inline bool call_demarshal(IMarshaller& m, unsigned char* dst, const Cursor& cursor,
                           const unsigned char*& p, bool& cleared, unsigned int start,
                           const char* typeName, const MemberDesc& member,
                           const std::uint32_t* element = nullptr) {
    cursor.sync(p, cleared);
    unsigned int read;
    try {
        read = m.demarshal(cursor.block, dst);
    } catch (const std::invalid_argument&) {
        throw_member_error(typeName, member, element);
    }
    if (read == 0) {
        cursor.block.seek(start);
        return false;
    }
    p = cursor.begin + cursor.block.pos_;
    cleared = false;
    return true;
}

}  // namespace

namespace {

// Done: a built-in value was stepped over, which clears the end flag. Kept: the member left
// the flag to the block (a bool, written and read through Block::write and Block::read) or
// brought it up to date itself (a call, an array).
enum class Outcome { Done, Kept, HandOver, Failed };

template <bool Checked>
Outcome put_array(const Plan& plan, const Step& s, const unsigned char* src, const Cursor& cursor,
                  unsigned char*& p, bool& cleared, unsigned int start, const char* typeName,
                  const MemberDesc& member) {
    const auto& array = static_cast<const ArrayMarshaller&>(*s.marshaller);
    const Step& e = plan.elements[s.element];
    std::uint32_t count;
    std::memcpy(&count, src + s.min, sizeof count);
    if (array.element_ != e.marshaller || count > s.limit ||
        static_cast<std::size_t>(cursor.end - p) < s.bytes) {
        return Outcome::HandOver;
    }
    put_big_endian(p, count, s.bytes);
    p += s.bytes;
    cleared = true;
    return on_op(e.op, [&](auto op) {
        for (std::uint32_t k = 0; k < count; ++k, src += s.stride) {
            if constexpr (op == Op::Call) {
                if (!call_marshal(*e.marshaller, src, cursor, p, cleared, start, typeName, member,
                                  &k))
                    return Outcome::Failed;
            } else if (!put<Checked, op>(e, src, p, cursor.end)) {
                return Outcome::HandOver;
            }
        }
        return Outcome::Kept;
    });
}

// The count member is written only once every element has been read.
Outcome get_array(const Plan& plan, const Step& s, unsigned char* dst, const Cursor& cursor,
                  const unsigned char*& p, bool& cleared, unsigned int start, const char* typeName,
                  const MemberDesc& member) {
    const auto& array = static_cast<const ArrayMarshaller&>(*s.marshaller);
    const Step& e = plan.elements[s.element];
    if (array.element_ != e.marshaller || static_cast<std::size_t>(cursor.end - p) < s.bytes) {
        return Outcome::HandOver;
    }
    const auto count = static_cast<std::uint32_t>(get_big_endian(p, s.bytes));
    if (count > s.limit) return Outcome::HandOver;
    p += s.bytes;
    cleared = true;
    const Outcome outcome = on_op(e.op, [&](auto op) {
        unsigned char* element = dst;
        for (std::uint32_t k = 0; k < count; ++k, element += s.stride) {
            if constexpr (op == Op::Call) {
                if (!call_demarshal(*e.marshaller, element, cursor, p, cleared, start, typeName,
                                    member, &k))
                    return Outcome::Failed;
            } else if (!get<op>(e, p, cursor.end, element)) {
                return Outcome::HandOver;
            }
        }
        return Outcome::Kept;
    });
    if (outcome == Outcome::Kept) std::memcpy(dst + s.min, &count, sizeof count);
    return outcome;
}

// The runs are inlined into TypeMarshal's marshal and demarshal, below, so that a structure
// costs one call. Each member goes through the one dispatch; at the first that hands over,
// the member-by-member path goes on from it, with the cursor and the end flag as they were
// before that member. A built-in value clears the flag, a bool (written and read through
// Block::write and Block::read) leaves it, a call brings the block up to date.
template <bool Checked>
inline unsigned int run_marshal(const Plan& plan, const MemberDescVector& members,
                                const char* typeName, const void* instance, Block& block) {
    const auto* base = static_cast<const unsigned char*>(instance);
    const unsigned int start = block.pos_;
    const Cursor cursor(block);
    bool cleared = false;
    unsigned char* p = cursor.begin + start;
    const unsigned char* const end = cursor.end;
    const MemberDesc* const member = members.data_;
    const Step* const steps = plan.steps.data();
    const unsigned int count = plan.memberCount;
    for (unsigned int i = 0; i < count; ++i) {
        const Step& s = steps[i];
        if (member[i].marshaller != s.marshaller) {
            return hand_over_marshal(members, i, typeName, instance, cursor, p, cleared, start);
        }
        const unsigned char* src = base + member[i].offset;
        const Outcome outcome = on_op(s.op, [&](auto op) {
            if constexpr (op == Op::Call) {
                return call_marshal(*s.marshaller, src, cursor, p, cleared, start, typeName,
                                    member[i])
                           ? Outcome::Kept
                           : Outcome::Failed;
            } else if constexpr (op == Op::Array) {
                unsigned char* const at = p;
                const bool clearedBefore = cleared;
                const Outcome o = put_array<Checked>(plan, s, src, cursor, p, cleared, start,
                                                     typeName, member[i]);
                if (o == Outcome::HandOver) {
                    p = at;
                    cleared = clearedBefore;
                }
                return o;
            } else if (!put<Checked, op>(s, src, p, end)) {
                return Outcome::HandOver;
            } else {
                return op == Op::Bool ? Outcome::Kept : Outcome::Done;
            }
        });
        if (outcome == Outcome::Done) {
            cleared = true;
            continue;
        }
        if (outcome == Outcome::Kept) continue;
        if (outcome == Outcome::Failed) return 0;
        return hand_over_marshal(members, i, typeName, instance, cursor, p, cleared, start);
    }
    cursor.sync(p, cleared);
    return block.pos_ - start;
}

inline unsigned int run_demarshal(const Plan& plan, const MemberDescVector& members,
                                  const char* typeName, Block& block, void* instance) {
    auto* base = static_cast<unsigned char*>(instance);
    const unsigned int start = block.pos_;
    const Cursor cursor(block);
    bool cleared = false;
    const unsigned char* p = cursor.begin + start;
    const unsigned char* const end = cursor.end;
    const MemberDesc* const member = members.data_;
    const Step* const steps = plan.steps.data();
    const unsigned int count = plan.memberCount;
    for (unsigned int i = 0; i < count; ++i) {
        const Step& s = steps[i];
        if (member[i].marshaller != s.marshaller) {
            return hand_over_demarshal(members, i, typeName, instance, cursor, p, cleared, start);
        }
        unsigned char* dst = base + member[i].offset;
        const Outcome outcome = on_op(s.op, [&](auto op) {
            if constexpr (op == Op::Call) {
                return call_demarshal(*s.marshaller, dst, cursor, p, cleared, start, typeName,
                                      member[i])
                           ? Outcome::Kept
                           : Outcome::Failed;
            } else if constexpr (op == Op::Array) {
                const unsigned char* const at = p;
                const bool clearedBefore = cleared;
                const Outcome o =
                    get_array(plan, s, dst, cursor, p, cleared, start, typeName, member[i]);
                if (o == Outcome::HandOver) {
                    p = at;
                    cleared = clearedBefore;
                }
                return o;
            } else if (!get<op>(s, p, end, dst)) {
                return Outcome::HandOver;
            } else {
                return op == Op::Bool ? Outcome::Kept : Outcome::Done;
            }
        });
        if (outcome == Outcome::Done) {
            cleared = true;
            continue;
        }
        if (outcome == Outcome::Kept) continue;
        if (outcome == Outcome::Failed) return 0;
        return hand_over_demarshal(members, i, typeName, instance, cursor, p, cleared, start);
    }
    cursor.sync(p, cleared);
    return block.pos_ - start;
}

}  // namespace

namespace {

inline unsigned int marshal_planned(const Plan& plan, const MemberDescVector& members,
                                    const char* typeName, const void* instance, Block& block) {
    // One room check for the whole structure when its largest form fits.
    if (plan.room != 0 && block.size_ - block.pos_ >= plan.room) {
        return run_marshal<false>(plan, members, typeName, instance, block);
    }
    return run_marshal<true>(plan, members, typeName, instance, block);
}

// The paths off the hot one: no plan, or a form changed somewhere since the plan last looked.
// Out of line, so that the hot path needs no frame of its own.
[[gnu::noinline]] unsigned int marshal_unsure(const MemberDescVector& members, const char* typeName,
                                              const void* instance, Block& block) {
    if (const Plan* plan = current_plan(members)) {
        return marshal_planned(*plan, members, typeName, instance, block);
    }
    return marshal_members(members, 0, typeName, instance, block, block.pos());
}

[[gnu::noinline]] unsigned int demarshal_unsure(const MemberDescVector& members,
                                                const char* typeName, Block& block,
                                                void* instance) {
    if (const Plan* plan = current_plan(members)) {
        return run_demarshal(*plan, members, typeName, block, instance);
    }
    return demarshal_members(members, 0, typeName, block, instance, block.pos());
}

}  // namespace

unsigned int TypeMarshal::marshal(const void* instance, Block& block) {
    if (const Plan* plan = checked_plan(members_)) {
        return marshal_planned(*plan, members_, name_, instance, block);
    }
    return marshal_unsure(members_, name_, instance, block);
}

unsigned int TypeMarshal::demarshal(Block& block, void* instance) {
    if (const Plan* plan = checked_plan(members_)) {
        return run_demarshal(*plan, members_, name_, block, instance);
    }
    return demarshal_unsure(members_, name_, block, instance);
}

// One pass over many values: the plan is looked up once, and each value runs as marshal()
// would run it. A value that hands over, or a form change met on the way, is handled by the
// ordinary call.
unsigned int TypeMarshal::marshalMany(const void* first, unsigned int stride, unsigned int count,
                                      Block& block) {
    const auto* at = static_cast<const unsigned char*>(first);
    unsigned int done = 0;
    if (const Plan* plan = checked_plan(members_)) {
        for (; done < count; ++done, at += stride) {
            if (marshal_planned(*plan, members_, name_, at, block) == 0) return done;
        }
        return done;
    }
    for (; done < count; ++done, at += stride) {
        if (marshal(at, block) == 0) return done;
    }
    return done;
}

unsigned int TypeMarshal::demarshalMany(Block& block, void* first, unsigned int stride,
                                        unsigned int count) {
    auto* at = static_cast<unsigned char*>(first);
    unsigned int done = 0;
    if (const Plan* plan = checked_plan(members_)) {
        for (; done < count; ++done, at += stride) {
            if (run_demarshal(*plan, members_, name_, block, at) == 0) return done;
        }
        return done;
    }
    for (; done < count; ++done, at += stride) {
        if (demarshal(block, at) == 0) return done;
    }
    return done;
}

}  // namespace marshaller
