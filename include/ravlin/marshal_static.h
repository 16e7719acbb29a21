// Marshalling described at compile time: the host describes a structure once, as a
// specialization of marshaller::fixed::Description, and the compiler writes its encoder and
// decoder in line, with every width and range a constant. The bytes, maxMarshalledSize(), the
// schema text and the fingerprint are exactly those of the same description made at run time
// with MarshalOp, so hosts of either kind exchange them freely.
//
//     struct Vec { float x, y; };
//     struct Player { int id; Vec pos; std::string name; std::uint32_t count; int scores[4]; };
//
//     namespace fx = marshaller::fixed;
//     template <> struct marshaller::fixed::Description<Vec> {
//         static constexpr const char* name = "Vec";
//         static constexpr auto members =
//             fx::members(fx::quantized("x", &Vec::x, -1000.0f, 1000.0f, 0.125f),
//                         fx::quantized("y", &Vec::y, -1000.0f, 1000.0f, 0.125f));
//     };
//     template <> struct marshaller::fixed::Description<Player> {
//         static constexpr const char* name = "Player";
//         static constexpr auto members = fx::members(
//             fx::integer("id", &Player::id, 0, 1000000), fx::nested("pos", &Player::pos),
//             fx::string("name", &Player::name, 16),
//             fx::array("scores", &Player::scores, &Player::count, fx::Int{0, 255}));
//     };
//
//     unsigned int n = fx::marshal(player, block);  // as TypeMarshal::marshal
//
// A declaration that could never marshal a value (an int range with min above max, a uint of
// other than 1 to 32 bits, a uint64 of other than 1 to 64, a float range that the run-time
// FloatMarshaller refuses) does not compile. marshal() and demarshal() run the success path
// in line; a value out of range, or a block with too little room or data, goes to the run-time
// description (fixed::description<T>()), which decides the result, the exception and its
// text and the block's state exactly as TypeMarshal does.
#ifndef RAVLIN_MARSHAL_STATIC_H
#define RAVLIN_MARSHAL_STATIC_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ravlin/marshal.h>

namespace marshaller {
namespace fixed {

/// The host specializes this for each structure it describes, with
/// `static constexpr const char* name` and `static constexpr auto members = members(...)`.
template <typename T>
struct Description;

/// The forms a member or an array element can take: those of MarshalOp's add operations.
struct Int {
    std::int32_t min, max;
};
struct Uint {
    int bits;
};
struct Uint64 {
    int bits;
};
struct Float {
    float min, max, precision;
};
struct Double {};
struct Bool {};
struct String {
    unsigned int maxLength;
};
/// A member or element of another described type.
template <typename N>
struct NestedType {
    using Type = N;
};

/// One member: its name, where it lies, and its form.
template <typename S, typename M, typename F>
struct Member {
    const char* name;
    M S::*pointer;
    F form;
};

/// A bounded array member: up to `maxCount` elements of form F in a C array, with the number
/// in use in an unsigned 32-bit member.
template <typename S, typename E, std::size_t Length, typename F>
struct ArrayMember {
    const char* name;
    E (S::*pointer)[Length];
    std::uint32_t S::*count;
    F element;
    unsigned int maxCount;
};

template <typename T>
TypeMarshal& description();

namespace detail {

// The checks of the run-time marshallers, and refusals of forms that no value fits; a throw
// in a constant expression stops the compilation there.
constexpr double ceiling(double v) {
    const auto t = static_cast<double>(static_cast<long long>(v));
    return t < v ? t + 1 : t;
}

// N, the float's step count: the index field runs from 0 to N, as FloatMarshaller counts it.
constexpr std::int32_t float_steps(const Float& f) {
    const double span = static_cast<double>(f.max) - static_cast<double>(f.min);
    if (span == 0) return 1;
    const double steps = ceiling(span / static_cast<double>(f.precision)) + 1.0;
    if (!(steps <= 2147483647.0)) throw std::invalid_argument("float of more than 31 bits");
    return static_cast<std::int32_t>(steps);
}

constexpr Int checked(Int f) {
    if (f.min > f.max) throw std::invalid_argument("int range with min above max");
    return f;
}
constexpr Uint checked(Uint f) {
    if (f.bits < 1 || f.bits > 32) throw std::invalid_argument("uint bits not 1 to 32");
    return f;
}
constexpr Uint64 checked(Uint64 f) {
    if (f.bits < 1 || f.bits > 64) throw std::invalid_argument("uint64 bits not 1 to 64");
    return f;
}
constexpr Float checked(Float f) {
    if (!(f.min <= f.max)) throw std::invalid_argument("float range with min above max");
    if (f.max > f.min && !(f.precision > 0 && f.precision <= 3.4028234e38f)) {
        throw std::invalid_argument("float precision not finite above 0");
    }
    float_steps(f);
    return f;
}
constexpr Double checked(Double f) {
    return f;
}
constexpr Bool checked(Bool f) {
    return f;
}
constexpr String checked(String f) {
    if (f.maxLength > 2147483647u) throw std::invalid_argument("string too long");
    return f;
}
template <typename N>
constexpr NestedType<N> checked(NestedType<N> f) {
    return f;
}

constexpr unsigned int span_bytes(std::uint32_t span) {
    return span < (1u << 8) ? 1 : span < (1u << 16) ? 2 : span < (1u << 24) ? 3 : 4;
}
constexpr unsigned int bytes_of(const Int& f) {
    return span_bytes(static_cast<std::uint32_t>(f.max) - static_cast<std::uint32_t>(f.min));
}
constexpr unsigned int bytes_of(const Uint& f) {
    return f.bits <= 8 ? 1 : f.bits <= 16 ? 2 : f.bits <= 24 ? 3 : 4;
}
constexpr unsigned int bytes_of(const Uint64& f) {
    return static_cast<unsigned int>(f.bits + 7) / 8;
}
constexpr unsigned int bytes_of(const Float& f) {
    return span_bytes(static_cast<std::uint32_t>(float_steps(f)));
}
constexpr unsigned int bytes_of(const String& f) {
    return span_bytes(f.maxLength);
}
constexpr std::uint64_t limit_of(int bits) {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}
constexpr double magnitude(float v) {
    return v < 0 ? -static_cast<double>(v) : static_cast<double>(v);
}

template <unsigned int W>
inline void store(unsigned char* out, std::uint64_t value) {
    for (unsigned int i = W; i > 0; --i, value >>= 8)
        out[i - 1] = static_cast<unsigned char>(value);
}
template <unsigned int W>
inline std::uint64_t load(const unsigned char* in) {
    std::uint64_t value = 0;
    for (unsigned int i = 0; i < W; ++i) value = value << 8 | in[i];
    return value;
}

inline float float_of_step(std::int32_t step, float min, float precision) {
    return static_cast<float>(step * static_cast<double>(precision) + static_cast<double>(min));
}

// The largest step up to `last` whose decoded value does not exceed `value`, found as the
// run-time FloatMarshaller finds it: from the quotient, checked against the decoder only
// where the quotient lies within `slack` of a whole step.
inline std::int32_t float_step(double quotient, float value, float min, float precision,
                               std::int32_t last, double slack) {
    const double high = quotient + slack;
    if (high < last) {
        const auto step = static_cast<std::int32_t>(high);
        if (static_cast<std::int32_t>(quotient - slack) == step) return step;
    }
    std::int32_t step = quotient < last ? static_cast<std::int32_t>(quotient) : last;
    while (step < last && float_of_step(step + 1, min, precision) <= value) ++step;
    while (step > 0 && float_of_step(step, min, precision) > value) --step;
    return step;
}

template <typename T>
constexpr std::size_t member_count =
    std::tuple_size_v<std::decay_t<decltype(Description<T>::members)>>;

template <typename M>
struct IsArray : std::false_type {};
template <typename S, typename E, std::size_t L, typename F>
struct IsArray<ArrayMember<S, E, L, F>> : std::true_type {};

template <typename T>
constexpr unsigned int most_of();
template <typename T>
constexpr bool clears_of();

// The most bytes one value of a form can take.
template <typename F>
constexpr unsigned int most(const F& form) {
    if constexpr (std::is_same_v<F, Int> || std::is_same_v<F, Uint> || std::is_same_v<F, Uint64> ||
                  std::is_same_v<F, Float>) {
        return bytes_of(form);
    } else if constexpr (std::is_same_v<F, Double>) {
        return 8;
    } else if constexpr (std::is_same_v<F, Bool>) {
        return 1;
    } else if constexpr (std::is_same_v<F, String>) {
        return bytes_of(form) + form.maxLength;
    } else {
        return most_of<typename F::Type>();
    }
}
template <typename M>
constexpr unsigned int most_member(const M& m) {
    if constexpr (IsArray<M>::value) {
        return span_bytes(m.maxCount) + m.maxCount * most(m.element);
    } else {
        return most(m.form);
    }
}

// Whether a member steps over a field through the block, which clears its end flag: every
// form does but a bool, which is written and read through Block::write and Block::read.
template <typename M>
constexpr bool clears_member(const M& m) {
    if constexpr (IsArray<M>::value) {
        return true;
    } else {
        using F = std::decay_t<decltype(m.form)>;
        if constexpr (std::is_same_v<F, Bool>) {
            return false;
        } else if constexpr (std::is_same_v<F, Int> || std::is_same_v<F, Uint> ||
                             std::is_same_v<F, Uint64> || std::is_same_v<F, Float> ||
                             std::is_same_v<F, Double> || std::is_same_v<F, String>) {
            return true;
        } else {
            return clears_of<typename F::Type>();
        }
    }
}

template <typename T, std::size_t... I>
constexpr unsigned int most_of(std::index_sequence<I...>) {
    return (0u + ... + most_member(std::get<I>(Description<T>::members)));
}
template <typename T>
constexpr unsigned int most_of() {
    return most_of<T>(std::make_index_sequence<member_count<T>>{});
}
template <typename T, std::size_t... I>
constexpr bool clears_of(std::index_sequence<I...>) {
    return (false || ... || clears_member(std::get<I>(Description<T>::members)));
}
template <typename T>
constexpr bool clears_of() {
    return clears_of<T>(std::make_index_sequence<member_count<T>>{});
}

// A form known at compile time: `Holder::form` is a constant of the form's type.
template <typename T, std::size_t I>
struct MemberForm {
    static constexpr auto form = std::get<I>(Description<T>::members).form;
};
template <typename T, std::size_t I>
struct ElementForm {
    static constexpr auto form = std::get<I>(Description<T>::members).element;
};

template <typename T, bool Checked>
inline bool put_all(const T& value, unsigned char*& p, const unsigned char* end);
template <typename T>
inline bool get_all(const unsigned char*& p, const unsigned char* end, T& value);

// One value of the form `H::form`; false, with nothing written, where the run-time
// marshaller would throw or find too little room. Without Checked the caller has made sure
// of the room.
template <typename H, bool Checked, typename V>
inline bool put(const V& v, unsigned char*& p, const unsigned char* end) {
    using F = std::decay_t<decltype(H::form)>;
    constexpr F form = H::form;
    if constexpr (std::is_same_v<F, Int>) {
        constexpr unsigned int w = bytes_of(form);
        if (v < form.min || v > form.max || (Checked && end - p < static_cast<std::ptrdiff_t>(w)))
            return false;
        store<w>(p, static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(form.min));
        p += w;
    } else if constexpr (std::is_same_v<F, Uint> || std::is_same_v<F, Uint64>) {
        constexpr unsigned int w = bytes_of(form);
        constexpr std::uint64_t limit = limit_of(form.bits);
        if (v > limit || (Checked && end - p < static_cast<std::ptrdiff_t>(w))) return false;
        store<w>(p, v);
        p += w;
    } else if constexpr (std::is_same_v<F, Float>) {
        constexpr unsigned int w = bytes_of(form);
        if (!(v >= form.min && v <= form.max) ||
            (Checked && end - p < static_cast<std::ptrdiff_t>(w)))
            return false;
        if constexpr (form.max > form.min) {
            // The last step sent is N - 1: step N decodes above max.
            constexpr std::int32_t last = float_steps(form) - 1;
            constexpr double inverse = 1.0 / static_cast<double>(form.precision);
            constexpr double largest = magnitude(form.min) > magnitude(form.max)
                                           ? magnitude(form.min)
                                           : magnitude(form.max);
            constexpr double slack =
                largest * (0x1p-22 + 0x1p-44) / static_cast<double>(form.precision);
            const double quotient =
                (static_cast<double>(v) - static_cast<double>(form.min)) * inverse;
            store<w>(p, static_cast<std::uint32_t>(
                            float_step(quotient, v, form.min, form.precision, last, slack)));
        } else {
            store<w>(p, 0);
        }
        p += w;
    } else if constexpr (std::is_same_v<F, Double>) {
        if (Checked && end - p < 8) return false;
        std::uint64_t raw;
        std::memcpy(&raw, &v, 8);
        store<8>(p, raw);
        p += 8;
    } else if constexpr (std::is_same_v<F, Bool>) {
        if (Checked && end - p < 1) return false;
        // The byte itself, as BoolMarshaller reads it: any byte but 0 is true.
        unsigned char byte;
        std::memcpy(&byte, &v, 1);
        *p++ = byte != 0 ? 1 : 0;
    } else if constexpr (std::is_same_v<F, String>) {
        constexpr unsigned int w = bytes_of(form);
        const std::size_t length = v.size();
        const auto room = static_cast<std::size_t>(end - p);
        if (length > form.maxLength || (Checked && (room < w || room - w < length))) return false;
        store<w>(p, length);
        std::memcpy(p + w, v.data(), length);
        p += w + length;
    } else {
        return put_all<typename F::Type, Checked>(v, p, end);
    }
    return true;
}

template <typename H, typename V>
inline bool get(const unsigned char*& p, const unsigned char* end, V& v) {
    using F = std::decay_t<decltype(H::form)>;
    constexpr F form = H::form;
    if constexpr (std::is_same_v<F, Int>) {
        constexpr unsigned int w = bytes_of(form);
        if (end - p < static_cast<std::ptrdiff_t>(w)) return false;
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(load<w>(p)) +
                                                     static_cast<std::uint32_t>(form.min));
        if (value < form.min || value > form.max) return false;
        v = value;
        p += w;
    } else if constexpr (std::is_same_v<F, Uint>) {
        constexpr unsigned int w = bytes_of(form);
        if (end - p < static_cast<std::ptrdiff_t>(w)) return false;
        const auto value = static_cast<std::uint32_t>(load<w>(p));
        if (value > limit_of(form.bits)) return false;
        v = value;
        p += w;
    } else if constexpr (std::is_same_v<F, Uint64>) {
        // As Uint64Marshaller: no range test, a field wider than the bits reads what it holds.
        constexpr unsigned int w = bytes_of(form);
        if (end - p < static_cast<std::ptrdiff_t>(w)) return false;
        v = load<w>(p);
        p += w;
    } else if constexpr (std::is_same_v<F, Float>) {
        constexpr unsigned int w = bytes_of(form);
        if (end - p < static_cast<std::ptrdiff_t>(w)) return false;
        const auto step = static_cast<std::int32_t>(load<w>(p));
        if (step < 0 || step > float_steps(form)) return false;
        if constexpr (form.max > form.min) {
            v = float_of_step(step, form.min, form.precision);
        } else {
            v = form.min;
        }
        p += w;
    } else if constexpr (std::is_same_v<F, Double>) {
        if (end - p < 8) return false;
        const std::uint64_t raw = load<8>(p);
        std::memcpy(&v, &raw, 8);
        p += 8;
    } else if constexpr (std::is_same_v<F, Bool>) {
        if (end - p < 1) return false;
        v = *p++ != 0;
    } else if constexpr (std::is_same_v<F, String>) {
        constexpr unsigned int w = bytes_of(form);
        const auto room = static_cast<std::size_t>(end - p);
        if (room < w) return false;
        const auto length = static_cast<std::int32_t>(load<w>(p));
        if (length < 0 || static_cast<std::uint32_t>(length) > form.maxLength ||
            room - w < static_cast<std::size_t>(length)) {
            return false;
        }
        v.assign(reinterpret_cast<const char*>(p + w), static_cast<std::size_t>(length));
        p += w + static_cast<std::size_t>(length);
    } else {
        return get_all<typename F::Type>(p, end, v);
    }
    return true;
}

template <typename T, std::size_t I, bool Checked>
inline bool put_member(const T& value, unsigned char*& p, const unsigned char* end) {
    constexpr const auto& m = std::get<I>(Description<T>::members);
    if constexpr (!IsArray<std::decay_t<decltype(m)>>::value) {
        return put<MemberForm<T, I>, Checked>(value.*m.pointer, p, end);
    } else {
        const std::uint32_t count = value.*m.count;
        constexpr unsigned int w = span_bytes(m.maxCount);
        if (count > m.maxCount || (Checked && end - p < static_cast<std::ptrdiff_t>(w)))
            return false;
        store<w>(p, count);
        p += w;
        const auto& elements = value.*m.pointer;
        for (std::uint32_t k = 0; k < count; ++k) {
            if (!put<ElementForm<T, I>, Checked>(elements[k], p, end)) return false;
        }
        return true;
    }
}

// The count member is written only once every element has been read.
template <typename T, std::size_t I>
inline bool get_member(const unsigned char*& p, const unsigned char* end, T& value) {
    constexpr const auto& m = std::get<I>(Description<T>::members);
    if constexpr (!IsArray<std::decay_t<decltype(m)>>::value) {
        return get<MemberForm<T, I>>(p, end, value.*m.pointer);
    } else {
        constexpr unsigned int w = span_bytes(m.maxCount);
        if (end - p < static_cast<std::ptrdiff_t>(w)) return false;
        const auto count = static_cast<std::uint32_t>(load<w>(p));
        if (count > m.maxCount) return false;
        p += w;
        auto& elements = value.*m.pointer;
        for (std::uint32_t k = 0; k < count; ++k) {
            if (!get<ElementForm<T, I>>(p, end, elements[k])) return false;
        }
        value.*m.count = count;
        return true;
    }
}

template <typename T, bool Checked, std::size_t... I>
inline bool put_members(const T& value, unsigned char*& p, const unsigned char* end,
                        std::index_sequence<I...>) {
    return (put_member<T, I, Checked>(value, p, end) && ...);
}
template <typename T, std::size_t... I>
inline bool get_members(const unsigned char*& p, const unsigned char* end, T& value,
                        std::index_sequence<I...>) {
    return (get_member<T, I>(p, end, value) && ...);
}

template <typename T, bool Checked>
inline bool put_all(const T& value, unsigned char*& p, const unsigned char* end) {
    return put_members<T, Checked>(value, p, end, std::make_index_sequence<member_count<T>>{});
}
template <typename T>
inline bool get_all(const unsigned char*& p, const unsigned char* end, T& value) {
    return get_members<T>(p, end, value, std::make_index_sequence<member_count<T>>{});
}

// The run-time description of the same form, member for member, resolved when made.
template <typename T>
class Runtime : public TypeMarshal {
  public:
    Runtime() : TypeMarshal(Description<T>::name) {
        const T probe{};
        add(probe, std::make_index_sequence<member_count<T>>{});
        resolve(nullptr);
    }
    void construct(void* instance) override { new (instance) T(); }
    void destruct(void* instance) override { static_cast<T*>(instance)->~T(); }

  private:
    // Element marshallers; IMarshaller's destructor is not public, the concrete ones are.
    std::vector<std::shared_ptr<void>> owned_;

    template <typename M, typename... Args>
    IMarshaller* own(Args... args) {
        auto m = std::make_shared<M>(args...);
        owned_.push_back(m);
        return m.get();
    }

    template <typename F>
    IMarshaller* element(const F& form) {
        if constexpr (std::is_same_v<F, Int>) {
            return own<IntMarshaller>(form.min, form.max);
        } else if constexpr (std::is_same_v<F, Uint>) {
            return own<UintMarshaller>(form.bits);
        } else if constexpr (std::is_same_v<F, Uint64>) {
            return own<Uint64Marshaller>(form.bits);
        } else if constexpr (std::is_same_v<F, Float>) {
            return own<FloatMarshaller>(form.min, form.max, form.precision);
        } else if constexpr (std::is_same_v<F, Double>) {
            return own<DoubleMarshaller>();
        } else if constexpr (std::is_same_v<F, Bool>) {
            return own<BoolMarshaller>();
        } else if constexpr (std::is_same_v<F, String>) {
            return own<StringMarshaller>(form.maxLength);
        } else {
            return &fixed::description<typename F::Type>();
        }
    }

    template <typename P>
    static unsigned int offset(const T& probe, P pointer) {
        return static_cast<unsigned int>(reinterpret_cast<const unsigned char*>(&(probe.*pointer)) -
                                         reinterpret_cast<const unsigned char*>(&probe));
    }

    template <std::size_t... I>
    void add(const T& probe, std::index_sequence<I...>) {
        (add_member(probe, std::get<I>(Description<T>::members)), ...);
    }

    template <typename M>
    void add_member(const T& probe, const M& m) {
        if constexpr (IsArray<M>::value) {
            using E = std::remove_extent_t<std::remove_reference_t<decltype(probe.*m.pointer)>>;
            description().addArrayOf(element(m.element), m.name, offset(probe, m.pointer),
                                     static_cast<unsigned int>(sizeof(E)), m.maxCount,
                                     offset(probe, m.count));
            return;
        } else {
            using F = std::decay_t<decltype(m.form)>;
            const unsigned int at = offset(probe, m.pointer);
            MarshalOp op = description();
            if constexpr (std::is_same_v<F, Int>) {
                op.addInt(m.name, at, m.form.min, m.form.max);
            } else if constexpr (std::is_same_v<F, Uint>) {
                op.addUint(m.name, at, m.form.bits);
            } else if constexpr (std::is_same_v<F, Uint64>) {
                op.addUint64(m.name, at, m.form.bits);
            } else if constexpr (std::is_same_v<F, Float>) {
                op.addFloat(m.name, at, m.form.min, m.form.max, m.form.precision);
            } else if constexpr (std::is_same_v<F, Double>) {
                op.addDouble(m.name, at);
            } else if constexpr (std::is_same_v<F, Bool>) {
                op.addBool(m.name, at);
            } else if constexpr (std::is_same_v<F, String>) {
                op.addString(m.name, at, m.form.maxLength);
            } else {
                using N = typename F::Type;
                members_.push_back({m.name, Description<N>::name, at, &fixed::description<N>()});
            }
        }
    }
};

}  // namespace detail

/// The members of a description, in marshalling order.
template <typename... M>
constexpr std::tuple<M...> members(M... m) {
    return std::tuple<M...>(m...);
}

/// A 32-bit signed member accepting min to max inclusive (MarshalOp::addInt).
template <typename S>
constexpr Member<S, std::int32_t, Int> integer(const char* name, std::int32_t S::*p,
                                               std::int32_t min, std::int32_t max) {
    return {name, p, detail::checked(Int{min, max})};
}
/// A 32-bit unsigned member of 1 to 32 significant bits (MarshalOp::addUint).
template <typename S>
constexpr Member<S, std::uint32_t, Uint> bits(const char* name, std::uint32_t S::*p, int count) {
    return {name, p, detail::checked(Uint{count})};
}
/// A 64-bit unsigned member of 1 to 64 significant bits (MarshalOp::addUint64).
template <typename S>
constexpr Member<S, std::uint64_t, Uint64> bits64(const char* name, std::uint64_t S::*p,
                                                  int count) {
    return {name, p, detail::checked(Uint64{count})};
}
/// A float member from min to max in steps of `precision` (MarshalOp::addFloat).
template <typename S>
constexpr Member<S, float, Float> quantized(const char* name, float S::*p, float min, float max,
                                            float precision) {
    return {name, p, detail::checked(Float{min, max, precision})};
}
/// A double member, sent exactly (MarshalOp::addDouble).
template <typename S>
constexpr Member<S, double, Double> real(const char* name, double S::*p) {
    return {name, p, Double{}};
}
/// A bool member (MarshalOp::addBool).
template <typename S>
constexpr Member<S, bool, Bool> boolean(const char* name, bool S::*p) {
    return {name, p, Bool{}};
}
/// A std::string member of at most maxLength bytes (MarshalOp::addString).
template <typename S>
constexpr Member<S, std::string, String> string(const char* name, std::string S::*p,
                                                unsigned int maxLength) {
    return {name, p, detail::checked(String{maxLength})};
}
/// A member of another described type (MarshalOp::addSomeType).
template <typename S, typename N>
constexpr Member<S, N, NestedType<N>> nested(const char* name, N S::*p) {
    return {name, p, NestedType<N>{}};
}
/// The element form of an array of another described type.
template <typename N>
constexpr NestedType<N> nested() {
    return {};
}
/// A bounded array member (MarshalOp::addArrayOf): up to `maxCount` elements (its length
/// when 0) of the form `element` (Int{0, 9}, Float{...}, nested<N>() and so on), with the
/// number in use in `count`.
template <typename S, typename E, std::size_t L, typename F>
constexpr ArrayMember<S, E, L, F> array(const char* name, E (S::*p)[L], std::uint32_t S::*count,
                                        F element, unsigned int maxCount = 0) {
    if (maxCount > L) throw std::invalid_argument("array maximum count above its length");
    return {name, p, count, detail::checked(element),
            maxCount == 0 ? static_cast<unsigned int>(L) : maxCount};
}

/// The run-time description of T's form: a resolved TypeMarshal, made on first use, that
/// marshals the same bytes; the inline code hands its failures to it. A host may register it
/// with the marshal manager under Description<T>::name.
template <typename T>
TypeMarshal& description() {
    static detail::Runtime<T> runtime;
    return runtime;
}

/// The largest number of bytes one value of T can take: its description's
/// maxMarshalledSize().
template <typename T>
constexpr unsigned int maxMarshalledSize() {
    return detail::most_of<T>();
}

/// Writes `value` at the block's position, with the bytes, the result and the block's state
/// of TypeMarshal::marshal() on the same description, exceptions included.
template <typename T>
inline unsigned int marshal(const T& value, Block& block) {
    constexpr unsigned int most = maxMarshalledSize<T>();
    unsigned char* const begin = block.data_ + block.pos_;
    unsigned char* p = begin;
    const unsigned char* const end = block.data_ + block.size_;
    const bool written = block.size_ - block.pos_ >= most ? detail::put_all<T, false>(value, p, end)
                                                          : detail::put_all<T, true>(value, p, end);
    if (!written) return description<T>().marshal(&value, block);
    const auto length = static_cast<unsigned int>(p - begin);
    block.pos_ += length;
    if constexpr (detail::clears_of<T>()) block.eof_ = false;
    return length;
}

/// Reads one value at the block's position into `value`, as TypeMarshal::demarshal() does.
template <typename T>
inline unsigned int demarshal(Block& block, T& value) {
    const unsigned char* const begin = block.data_ + block.pos_;
    const unsigned char* p = begin;
    if (!detail::get_all<T>(p, block.data_ + block.size_, value)) {
        return description<T>().demarshal(block, &value);
    }
    const auto length = static_cast<unsigned int>(p - begin);
    block.pos_ += length;
    if constexpr (detail::clears_of<T>()) block.eof_ = false;
    return length;
}

/// The schema text and the fingerprint of T's description (TypeMarshal::schemaText(),
/// TypeMarshal::fingerprint()).
template <typename T>
std::string schemaText() {
    return description<T>().schemaText();
}
template <typename T>
std::uint64_t fingerprint() {
    return description<T>().fingerprint();
}

}  // namespace fixed
}  // namespace marshaller

#endif
