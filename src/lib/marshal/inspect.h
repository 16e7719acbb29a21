// What a member marshaller is, for the code that prints schemas and compiles plans.
#ifndef RAVLIN_MARSHAL_INSPECT_H
#define RAVLIN_MARSHAL_INSPECT_H

#include <typeinfo>

#include "array_marshaller.h"
#include "ravlin/marshal.h"

namespace marshaller {

// Inspect::kind chooses the value, and the value tells the caller which as_ function fits the
// marshaller. Described stands for a nested description with members of its own, Other for a
// marshaller about which nothing more can be read here.
enum class Kind { Int, Uint, Uint64, Float, Double, Bool, String, Array, Described, Other };

// Reads the protected fields of the built-in marshallers and descriptions.
struct Inspect {
    // The built-in kinds are recognised by their exact class: a host's class derived from one
    // of them may marshal differently, so it counts as Other.
    static Kind kind(IMarshaller& m) {
        // Applied to a reference to a polymorphic class, typeid gives the class of the object
        // itself, not IMarshaller.
        const std::type_info& type = typeid(m);
        if (type == typeid(IntMarshaller)) return Kind::Int;
        if (type == typeid(UintMarshaller)) return Kind::Uint;
        if (type == typeid(Uint64Marshaller)) return Kind::Uint64;
        if (type == typeid(FloatMarshaller)) return Kind::Float;
        if (type == typeid(DoubleMarshaller)) return Kind::Double;
        if (type == typeid(BoolMarshaller)) return Kind::Bool;
        if (type == typeid(StringMarshaller)) return Kind::String;
        if (type == typeid(ArrayMarshaller)) return Kind::Array;
        // Descriptions are matched by base class rather than exact class, so a class derived from
        // TypeMarshal counts as Described too.
        if (dynamic_cast<TypeMarshal*>(&m) != nullptr) return Kind::Described;
        return Kind::Other;
    }

    // The static_cast checks nothing: call this only after kind has returned Int. The same holds
    // for the other as_ functions that use static_cast, each with its own kind.
    static const IntMarshaller& as_int(IMarshaller& m) { return static_cast<IntMarshaller&>(m); }
    static std::int32_t min(const IntMarshaller& m) { return m.min_; }
    static std::int32_t max(const IntMarshaller& m) { return m.max_; }
    // The width on the wire in bytes, as setRange worked it out from the range.
    static unsigned int bytes(const IntMarshaller& m) { return m.bytes_; }

    static const UintMarshaller& as_uint(IMarshaller& m) { return static_cast<UintMarshaller&>(m); }
    static std::int32_t bits(const UintMarshaller& m) { return m.bits_; }
    static unsigned int bytes(const UintMarshaller& m) { return m.bytes_; }

    static const Uint64Marshaller& as_uint64(IMarshaller& m) {
        return static_cast<Uint64Marshaller&>(m);
    }
    static std::int32_t bits(const Uint64Marshaller& m) { return m.bits_; }
    static unsigned int bytes(const Uint64Marshaller& m) { return m.bytes_; }

    static const FloatMarshaller& as_float(IMarshaller& m) {
        return static_cast<FloatMarshaller&>(m);
    }
    static float min(const FloatMarshaller& m) { return m.min_; }
    static float max(const FloatMarshaller& m) { return m.max_; }
    static float precision(const FloatMarshaller& m) { return m.precision_; }
    // Returned as an IntMarshaller, so the min, max and bytes readers above work on it as well.
    static const IntMarshaller& index(const FloatMarshaller& m) { return m.index_; }

    static const StringMarshaller& as_string(IMarshaller& m) {
        return static_cast<StringMarshaller&>(m);
    }
    static unsigned int max_length(const StringMarshaller& m) { return m.maxLen_; }
    // The length in front of the characters has an integer marshaller of its own, and its width is
    // the prefix width.
    static unsigned int prefix_bytes(const StringMarshaller& m) { return m.length_.bytes_; }

    // There are no field readers for arrays because ArrayMarshaller's fields are public.
    static ArrayMarshaller& as_array(IMarshaller& m) { return static_cast<ArrayMarshaller&>(m); }

    // Unlike the static casts, this one is checked: a marshaller that is not a TypeMarshal makes
    // it throw std::bad_cast.
    static TypeMarshal& as_described(IMarshaller& m) { return dynamic_cast<TypeMarshal&>(m); }
    // This is a reference to the description's own list, not a copy, so a change made through it
    // changes the description.
    static MemberDescVector& members(TypeMarshal& t) { return t.members_; }
};

}  // namespace marshaller

#endif
